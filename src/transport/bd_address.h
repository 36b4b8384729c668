#pragma once
// Device addresses as users and command files write them.
#include <cstdint>

// The value of one hexadecimal digit, or -1 when c is none.
constexpr int hci_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "XX:XX:XX:XX:XX:XX" into the chip's byte order (the last pair first). Only
// the pairs' places are read: the separators may be anything, and a character
// that is no hex digit counts as 0. -1 when text is null or shorter than 17.
int hci_parse_bd_address(const char *text, uint8_t out[6]);
