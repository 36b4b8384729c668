// How the host's facts are encoded into the chip's persistent store.
#include "chips/csr/csr_command.h"

uint16_t csr_uart_speed_value(uint32_t speed)
{
    if (speed == 0)
        speed = 2400000;
    struct known_speed {
        uint32_t speed;
        uint16_t value;
    };
    // The chip's own values where the formula would be off by its rounding.
    static constexpr known_speed known[] = {{115200, 472}, {3000000, 0x3000}, {2400000, 9830}};
    for (const known_speed &k : known) {
        if (k.speed == speed)
            return k.value;
    }
    // speed x 0.004096 cut toward zero, exact in integers; only 16 bits go on the wire.
    return static_cast<uint16_t>((uint64_t{speed} * 4096u / 1000000u) & 0xFFFFu);
}

uint16_t csr_host_transport_value(int kind)
{
    static constexpr uint16_t by_kind[] = {2, 3, 7, 3, 6, 1};
    if (kind < 0 || kind >= static_cast<int>(sizeof by_kind / sizeof by_kind[0]))
        return 0;
    return by_kind[kind];
}

std::array<uint16_t, 4> csr_bdaddr_words(const uint8_t a[6])
{
    return {a[3], static_cast<uint16_t>(a[4] << 8 | a[5]), a[2], static_cast<uint16_t>(a[0] << 8 | a[1])};
}
