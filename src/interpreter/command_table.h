#pragma once
// The command table: one row per command word; the scan ends at the row
// whose handler is empty.
#include <cstdint>

// Handler contract: argc counts the words, the command word included;
// reply is null or a slot for a malloc'd text that the slot's owner frees.
using command_handler = int (*)(int argc, char **argv, char **reply);

struct command_entry {
    const char *name;
    const char *help;
    command_handler handler;
};

inline constexpr int COMMAND_TABLE_ROWS = 15;
extern const command_entry command_table[COMMAND_TABLE_ROWS + 1];

// The row named exactly by word, or null.
const command_entry *command_table_find(const char *word);

int strelkit_command_help(int argc, char **argv, char **reply);
int strelkit_command_autobaud(int argc, char **argv, char **reply);
int strelkit_command_device(int argc, char **argv, char **reply);
int strelkit_command_hci(int argc, char **argv, char **reply);
int strelkit_command_zax(int argc, char **argv, char **reply);
int strelkit_command_bcm(int argc, char **argv, char **reply);
int strelkit_command_msleep(int argc, char **argv, char **reply);
// msleep's milliseconds: the word's number with base detection (0x
// hexadecimal, a leading 0 octal, else decimal), its low 32 bits.
uint32_t msleep_milliseconds(const char *word);
int strelkit_command_spam(int argc, char **argv, char **reply);
int strelkit_command_if(int argc, char **argv, char **reply);
int strelkit_command_true(int argc, char **argv, char **reply);
int strelkit_command_false(int argc, char **argv, char **reply);
int strelkit_command_echo(int argc, char **argv, char **reply);
int strelkit_command_power(int argc, char **argv, char **reply);
int strelkit_command_reset(int argc, char **argv, char **reply);
int strelkit_command_wake(int argc, char **argv, char **reply);
