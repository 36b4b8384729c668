#pragma once
// Option arguments of the chip commands: a "$NAME" argument stands for the
// value of the environment variable NAME.

struct command_argument {
    const char *text; // null when the variable is unset (or the argument is null)
    bool from_environment;
};

// The argument itself, or for "$NAME" the variable's value after the line
// "Overriding WHAT from environment variable: NAME = VALUE" on standard
// error ("(unset)" for a variable that is not set); what is the caller's
// own word for the value ("BDADDR", "baud rate", "hostname").
command_argument command_argument_resolve(const char *arg, const char *what);
