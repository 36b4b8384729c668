#pragma once
// The wire form of user-client method calls on a driver service's socket
// (<root>/run/strelkit/registry/<service>/client, a Unix stream socket).
// Shared by the tool's registry client and the simulated drivers.
// All fields little-endian; one request, then one reply, per call.
//
//   client -> driver   uc_open_request                          (once, after connect)
//   driver -> client   uc_open_reply                            (status 0: open; else the driver closes)
//   client -> driver   uc_call_request, scalars_in[], struct_in  (per call)
//   driver -> client   uc_call_reply, scalars_out[], struct_out
//
// Every count and length is bounded by UC_MAX_SCALARS / UC_MAX_STRUCT, and a
// reply never exceeds the request's capacities; a side that receives anything
// else drops the connection. Descriptor structures that hold addresses in the
// caller's memory are served by the driver with process_vm_readv/writev on the
// peer's pid (SO_PEERCRED); the caller keeps that memory valid during the call.
#include <bit>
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

// Platform status codes (32-bit). Drivers return them in replies; the tool's
// side of the stand-in produces the ones marked "tool".
inline constexpr int32_t uc_status(uint32_t code) { return static_cast<int32_t>(code); }
inline constexpr int32_t UC_STATUS_SUCCESS = 0;
inline constexpr int32_t UC_STATUS_KERNEL_FAILURE = 5;
inline constexpr int32_t UC_STATUS_ERROR = uc_status(0xE00002BC);
inline constexpr int32_t UC_STATUS_NO_MEMORY = uc_status(0xE00002BD);
inline constexpr int32_t UC_STATUS_BAD_ARGUMENT = uc_status(0xE00002C2);    // tool: request over the bounds
inline constexpr int32_t UC_STATUS_UNSUPPORTED = uc_status(0xE00002C7);
inline constexpr int32_t UC_STATUS_IO_ERROR = uc_status(0xE00002CA);
inline constexpr int32_t UC_STATUS_NOT_OPEN = uc_status(0xE00002CD);        // tool: no connection
inline constexpr int32_t UC_STATUS_READ_NOT_SUPPORTED = uc_status(0xE00002CE);
inline constexpr int32_t UC_STATUS_WRITE_NOT_SUPPORTED = uc_status(0xE00002CF);
inline constexpr int32_t UC_STATUS_TIMEOUT = uc_status(0xE00002D6);         // tool: no reply by the call's deadline
inline constexpr int32_t UC_STATUS_OFFLINE = uc_status(0xE00002D7);
inline constexpr int32_t UC_STATUS_NO_SPACE = uc_status(0xE00002DB);
inline constexpr int32_t UC_STATUS_NOT_PERMITTED = uc_status(0xE00002E2);   // tool: peer check refused
inline constexpr int32_t UC_STATUS_DEVICE_ERROR = uc_status(0xE00002E9);
inline constexpr int32_t UC_STATUS_ABORTED = uc_status(0xE00002EB);
inline constexpr int32_t UC_STATUS_NOT_RESPONDING = uc_status(0xE00002ED); // tool: socket failed or reply broke the form
inline constexpr int32_t UC_STATUS_NOT_FOUND = uc_status(0xE00002F0);      // tool: no socket to connect to

// The structures are sent as they lie in memory: fixed sizes, no padding,
// and a little-endian host.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(uc_open_request) == 8 && sizeof(uc_open_reply) == 4);
static_assert(sizeof(uc_call_request) == 24 && sizeof(uc_call_reply) == 12);
