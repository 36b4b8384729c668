// Driver replies in the user-client wire form: the input chooses the room of
// a few method calls and is then the driver's side of the stream, which the
// tool must read without ever writing past the room it offered.
#include "fuzz_env.h"

#include "os/driver_registry.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int CALLS = 6;
constexpr uint64_t GUARD = 0xA5A5A5A5A5A5A5A5u;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    struct call_room {
        size_t scalars_in, struct_in, scalars_out, struct_out;
    };
    std::array<call_room, CALLS> rooms{};
    for (call_room &room : rooms) {
        room.scalars_in = input.ConsumeIntegralInRange<size_t>(0, UC_MAX_SCALARS + 1);
        room.struct_in = input.ConsumeIntegralInRange<size_t>(0, 64);
        room.scalars_out = input.ConsumeIntegralInRange<size_t>(0, UC_MAX_SCALARS + 2);
        room.struct_out = input.ConsumeBool() ? input.ConsumeIntegralInRange<size_t>(0, 300)
                                              : input.ConsumeIntegralInRange<size_t>(0, UC_MAX_STRUCT + 16);
    }
    const std::vector<uint8_t> replies = input.ConsumeRemainingBytes<uint8_t>();

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    os_unique_fd driver(pair[1]);
    // The driver's whole answer, then its end: a read past it finds the end,
    // never a wait. Requests pile up unread; they fit the socket's buffer.
    const int buffer = 1 << 20;
    setsockopt(driver.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    size_t sent = 0;
    fcntl(driver.get(), F_SETFL, O_NONBLOCK);
    while (sent < replies.size()) {
        const ssize_t n = send(driver.get(), replies.data() + sent, replies.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    shutdown(driver.get(), SHUT_WR);

    uc_connection connection;
    connection.socket.reset(pair[0]);
    for (const call_room &room : rooms) {
        std::vector<uint64_t> scalars_in(room.scalars_in, 7);
        std::vector<uint8_t> struct_in(room.struct_in, 0x5A);
        // One guard word past each room: the tool writes up to the room only.
        std::vector<uint64_t> scalars_out(room.scalars_out + 1, GUARD);
        std::vector<uint8_t> struct_out(room.struct_out + 8, 0xA5);
        uc_call_args args;
        args.scalar_in = scalars_in;
        args.struct_in = struct_in;
        args.scalar_out = std::span<uint64_t>(scalars_out.data(), room.scalars_out);
        args.struct_out = std::span<uint8_t>(struct_out.data(), room.struct_out);
        const int32_t status = uc_call_method(connection, 1, args);
        if (args.scalar_out_count > std::min<size_t>(room.scalars_out, UC_MAX_SCALARS) ||
            args.struct_out_length > std::min<size_t>(room.struct_out, UC_MAX_STRUCT))
            std::abort();
        if (scalars_out[room.scalars_out] != GUARD)
            std::abort();
        for (size_t i = room.struct_out; i < struct_out.size(); ++i) {
            if (struct_out[i] != 0xA5)
                std::abort();
        }
        if (!connection.is_open() && status != UC_STATUS_NOT_RESPONDING && status != UC_STATUS_NOT_OPEN)
            std::abort();
    }
    return 0;
}
