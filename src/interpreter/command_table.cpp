/*
 * Defines the fixed table that both dispatchers search for a command's first word, together with
 * the linear lookup over it. The help command lists the rows in this order.
 */
#include "interpreter/command_table.h"

#include <cstring>

// The array's size is COMMAND_TABLE_ROWS plus the all-null terminator. Adding a row without
// raising that count fails to compile.
constinit const command_entry command_table[COMMAND_TABLE_ROWS + 1] = {
    {"?", "Print out all commands and some help.", strelkit_command_help},
    {"autobaud", "Run automatic baud rate on the selected device.", strelkit_command_autobaud},
    {"device", "Select the device to communicate over.", strelkit_command_device},
    {"hci", "Send an HCI command to the Bluetooth device.", strelkit_command_hci},
    {"zax", "ZAX specific operations.", strelkit_command_zax},
    {"bcm", "Broadcom specific operations.", strelkit_command_bcm},
    {"msleep", "Sleep the caller for the given number of milliseconds", strelkit_command_msleep},
    {"spam", "Spam data to the UART", strelkit_command_spam},
    {"if", "if <test> ? a : b", strelkit_command_if},
    {"true", "true", strelkit_command_true},
    {"false", "false", strelkit_command_false},
    {"echo", "echo", strelkit_command_echo},
    {"power", "Power on/off the Bluetooth device.", strelkit_command_power},
    {"reset", "Reset on/off/pulse the Bluetooth device.", strelkit_command_reset},
    {"wake", "Wake on/off/pulse the Bluetooth device.", strelkit_command_wake},
    {nullptr, nullptr, nullptr},
};

const command_entry *command_table_find(const char *word)
{
    // Names match only whole and with the same letter case, so "Device" or "dev" finds nothing.
    // The word must not be null.
    for (const command_entry *row = command_table; row->handler != nullptr; ++row) {
        if (std::strcmp(row->name, word) == 0)
            return row;
    }
    return nullptr;
}
