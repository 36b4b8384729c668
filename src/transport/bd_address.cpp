#include "transport/bd_address.h"

#include <cstring>

namespace {

int digit_or_zero(char c)
{
    const int d = hci_hex_digit(c);
    return d < 0 ? 0 : d;
}

} // namespace

int hci_parse_bd_address(const char *text, uint8_t out[6])
{
    if (text == nullptr || std::strlen(text) < 17)
        return -1;
    for (int pair = 0; pair < 6; ++pair) {
        const char *at = text + pair * 3;
        out[5 - pair] = static_cast<uint8_t>(digit_or_zero(at[0]) << 4 | digit_or_zero(at[1]));
    }
    return 0;
}
