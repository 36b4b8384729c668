#pragma once
// HCD streams for tests and benchmarks: a made-up patch image in the
// catalogue's form (3-byte-header Write RAM records, then Launch RAM), and
// a splitter that reads either record form back.
#include "bcm_state.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// data_bytes of patch in Write RAM records of at most chunk bytes from
// address, the bytes a function of seed; a Launch RAM of 0xFFFFFFFF ends it.
std::vector<uint8_t> sim_hcd_make_image(size_t data_bytes, uint32_t seed, uint32_t address = 0x00210000,
                                        size_t chunk = 251);

// The records of a stream (H4 form where byte 0 is 0x01, else 3-byte
// header); nothing when the stream ends inside a record.
std::optional<std::vector<sim_bcm_record>> sim_hcd_split(std::span<const uint8_t> stream);
