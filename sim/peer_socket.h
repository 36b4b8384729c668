#pragma once
// A simulator's socket to a peer: whole messages out to a peer that may be
// slow to read (one that takes nothing for a second is given up on), and
// what the peer sent gathered up to a bound.
#include <cstdint>
#include <span>
#include <vector>

bool sim_send_all(int fd, std::span<const uint8_t> bytes);

// Reads what the socket holds onto the end of input. 1 when bytes were added,
// 0 when there was nothing to read yet, -1 when the peer is gone, failed or
// would take input past most bytes: the connection is to be closed.
int sim_receive_bounded(int fd, std::vector<uint8_t> &input, size_t most);
