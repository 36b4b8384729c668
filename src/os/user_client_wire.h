#pragma once
// The wire form of user-client method calls on a driver service's socket
// (<root>/run/strelkit/registry/<service>/client, a Unix stream socket).
// Shared by the tool's registry client and the simulated drivers.
// All fields little-endian; one request, then one reply, per call.
#include <cstdint>

inline constexpr uint32_t UC_MAGIC = 0x43555453;      // "STUC"
inline constexpr uint32_t UC_MAX_SCALARS = 16;
inline constexpr uint32_t UC_MAX_STRUCT = 64 * 1024;

// Sent once right after connecting: opens a user-client connection of a type.
struct uc_open_request {
    uint32_t magic;
    uint32_t type;
};
struct uc_open_reply {
    int32_t status; // 0 when the connection is open
};

// Followed by scalar_in_count uint64 values, then struct_in_length bytes.
struct uc_call_request {
    uint32_t magic;
    uint32_t selector;
    uint32_t scalar_in_count;     // at most UC_MAX_SCALARS
    uint32_t struct_in_length;    // at most UC_MAX_STRUCT
    uint32_t scalar_out_capacity; // at most UC_MAX_SCALARS
    uint32_t struct_out_capacity; // at most UC_MAX_STRUCT
};

// Followed by scalar_out_count uint64 values, then struct_out_length bytes;
// both never exceed the request's capacities.
struct uc_call_reply {
    int32_t status; // the platform's status code, 0 for success
    uint32_t scalar_out_count;
    uint32_t struct_out_length;
};

inline constexpr int32_t UC_STATUS_SUCCESS = 0;
