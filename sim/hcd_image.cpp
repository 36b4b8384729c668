#include "hcd_image.h"

#include "os/little_endian.h"
#include "transport/hci_opcodes.h"

#include <algorithm>

std::vector<uint8_t> sim_hcd_make_image(size_t data_bytes, uint32_t seed, uint32_t address, size_t chunk)
{
    // 4 address bytes plus 251 data bytes is 255, the most a length byte holds.
    chunk = std::clamp<size_t>(chunk, 1, 251);
    std::vector<uint8_t> image;
    // Seed 0 still starts at 1; each data byte is bits 16 to 23 of the next state.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t done = 0; done < data_bytes;) {
        const size_t n = std::min(chunk, data_bytes - done);
        const uint32_t at = address + static_cast<uint32_t>(done);
        // Example: 600 bytes in chunks of 251 give records of 251, 251 and 98 bytes at address,
        // +251 and +502.
        image.insert(image.end(), {BCM_OP_WRITE_RAM & 0xFF, BCM_OP_WRITE_RAM >> 8, static_cast<uint8_t>(4 + n)});
        le_append32(image, at);
        for (size_t i = 0; i < n; ++i) {
            state = state * 1103515245u + 12345u;
            image.push_back(static_cast<uint8_t>(state >> 16));
        }
        done += n;
    }
    image.insert(image.end(), {BCM_OP_LAUNCH_RAM & 0xFF, BCM_OP_LAUNCH_RAM >> 8, 0x04, 0xFF, 0xFF, 0xFF, 0xFF});
    return image;
}

std::optional<std::vector<sim_bcm_record>> sim_hcd_split(std::span<const uint8_t> stream)
{
    std::vector<sim_bcm_record> records;
    size_t at = 0;
    while (at < stream.size()) {
        // Each record is judged alone: a leading 0x01 means an H4 indicator before opcode and
        // length. An empty stream gives no records.
        const size_t header = stream[at] == 0x01 ? 4 : 3;
        if (at + header > stream.size())
            return std::nullopt;
        const size_t op = at + header - 3;
        const size_t n = stream[op + 2];
        if (at + header + n > stream.size())
            return std::nullopt;
        const auto params = stream.subspan(at + header, n);
        records.push_back({le_get16(stream, op),
                           std::vector<uint8_t>(params.begin(), params.end())});
        at += header + n;
    }
    return records;
}
