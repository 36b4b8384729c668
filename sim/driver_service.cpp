// The wire form of user-client calls, and the caller's memory.
#include "driver_service.h"

#include "os/little_endian.h"
#include "os/user_client_wire.h"

#include <cstring>
#include <sys/uio.h>

namespace {

// Joins two 32-bit reads into one value, the word at p as the low half and the word at p + 4 as
// the high half, so p must have 8 readable bytes.
uint64_t get64(const uint8_t *p)
{
    return static_cast<uint64_t>(le_get32(p)) | (static_cast<uint64_t>(le_get32(p + 4)) << 32);
}

} // namespace

long sim_wire_parse_request(std::span<const uint8_t> buffer, sim_wire_request &out)
{
    // The header holds six 32-bit words: magic at 0, selector at 4, scalar count at 8, structure
    // byte count at 12, scalar capacity at 16 and structure capacity at 20.
    constexpr size_t header = sizeof(uc_call_request);
    static_assert(header == 24);
    if (buffer.size() < header)
        return 0;
    const uint8_t *p = buffer.data();
    if (le_get32(p) != UC_MAGIC)
        return -1;
    const uint32_t scalars = le_get32(p + 8), struct_in = le_get32(p + 12);
    const uint32_t scalar_cap = le_get32(p + 16), struct_cap = le_get32(p + 20);
    // Counts are capped before total is formed, so a large count in the header gives -1 instead of
    // a huge length to wait for.
    if (scalars > UC_MAX_SCALARS || struct_in > UC_MAX_STRUCT || scalar_cap > UC_MAX_SCALARS || struct_cap > UC_MAX_STRUCT)
        return -1;
    // For example, 2 scalars and 5 structure bytes need 24 + 16 + 5 = 45 bytes, and the next
    // request starts at that offset.
    const size_t total = header + scalars * 8ULL + struct_in;
    if (buffer.size() < total)
        return 0;
    out.selector = le_get32(p + 4);
    // out may hold an earlier request, so its scalars are emptied before the new ones are
    // appended.
    out.scalars.clear();
    for (uint32_t i = 0; i < scalars; ++i)
        out.scalars.push_back(get64(p + header + 8 * i));
    const uint8_t *s = p + header + 8ULL * scalars;
    out.structure.assign(s, s + struct_in);
    out.scalar_out_capacity = scalar_cap;
    out.struct_out_capacity = struct_cap;
    return static_cast<long>(total);
}

std::vector<uint8_t> sim_wire_encode_reply(int32_t status, std::span<const uint64_t> scalars,
                                           std::span<const uint8_t> structure)
{
    std::vector<uint8_t> out;
    // The reply is the status, scalar count and structure size as 32-bit words, then each scalar
    // as its low word and then its high word, then the structure bytes.
    le_append32(out, static_cast<uint32_t>(status));
    le_append32(out, static_cast<uint32_t>(scalars.size()));
    le_append32(out, static_cast<uint32_t>(structure.size()));
    for (const uint64_t v : scalars) {
        le_append32(out, static_cast<uint32_t>(v));
        le_append32(out, static_cast<uint32_t>(v >> 32));
    }
    out.insert(out.end(), structure.begin(), structure.end());
    return out;
}

bool sim_peer_read(pid_t pid, uint64_t address, std::span<uint8_t> out)
{
    iovec local{out.data(), out.size()};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), out.size()};
    // Only a full transfer counts: a partial read and the -1 error result both give false.
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(out.size());
}

bool sim_peer_write(pid_t pid, uint64_t address, std::span<const uint8_t> data)
{
    // iovec takes a non-const pointer, but process_vm_writev only reads the local buffer.
    iovec local{const_cast<uint8_t *>(data.data()), data.size()};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), data.size()};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(data.size());
}
