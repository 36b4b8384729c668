#pragma once
// Sending a whole message on a simulator's socket to a peer that may be slow
// to read; a peer that takes nothing for a second is given up on.
#include <cstdint>
#include <span>

bool sim_send_all(int fd, std::span<const uint8_t> bytes);
