#pragma once
// Option parser of a test-mode command that the command table does not list.

// -h prints its options (0); otherwise "not implemented" and 5.
int strelkit_parse_test_mode_options(int argc, char **argv);
