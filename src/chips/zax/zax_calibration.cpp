// Radio calibration (MSF) data, sent in chunks of 240 bytes with the chunk
// command of the chip's generation.
#include "chips/calibration_failures.h"
#include "chips/zax/zax.h"
#include "chips/zax/zax_input_file.h"
#include "chips/zax/zax_link.h"
#include "chips/zax/zax_services.h"
#include "os/clock.h"
#include "os/fd_io.h"
#include "os/log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The type numbers of the two VS2 passes: zax_download_msf sends BCAL first, then WBCL, and
// vs2_header puts the number in the first byte of every chunk of that pass.
constexpr int MSF_TYPE_BCAL = 7;
constexpr int MSF_TYPE_WBCL = 6;
// This is 65535, the largest size the uint16_t size of read_msf_file can hold, so a file of 65536
// bytes or more is refused.
constexpr off_t MSF_MAX_SIZE = UINT16_MAX;

// read_msf_file allocates with std::malloc, so the holder frees with std::free rather than delete.
struct malloc_free {
    void operator()(uint8_t *data) const { std::free(data); }
};
using msf_data = std::unique_ptr<uint8_t, malloc_free>;

// Rounds up: a size of 500 gives (500 + 239) / 240 = 3 chunks of 240, 240 and 20 bytes; a size of
// 0 gives no chunks.
unsigned chunk_count(uint16_t size) { return (size + ZAX_MSF_CHUNK - 1u) / ZAX_MSF_CHUNK; }

// Writes the header fields of one chunk's parameters and returns their size.
using chunk_header = size_t (*)(uint8_t *params, int type, uint16_t offset, uint8_t length, uint8_t last);

// Four header bytes: the offset little-endian in bytes 0 and 1, then the length, then the
// last-chunk flag; the type is ignored.
size_t vs1_header(uint8_t *params, int, uint16_t offset, uint8_t length, uint8_t last)
{
    le_put16(params, offset);
    params[2] = length;
    params[3] = last;
    return 4;
}

// Seven header bytes: the type, two zero bytes, the offset little-endian in bytes 3 and 4, then
// the length and the last-chunk flag.
size_t vs2_header(uint8_t *params, int type, uint16_t offset, uint8_t length, uint8_t last)
{
    params[0] = static_cast<uint8_t>(type);
    params[1] = 0;
    params[2] = 0;
    le_put16(params + 3, offset);
    params[5] = length;
    params[6] = last;
    return 7;
}

// Sends every chunk once; a chunk that the chip calls bad is reported and the
// next one follows. The reason is the first return parameter, after the status.
// Gives the chunks that got no answer or were refused.
template <typename Report>
calibration_failures send_chunks(uint16_t opcode, chunk_header header, int type, const uint8_t *data, uint16_t size,
                                 Report report)
{
    // Chunk indexes are recorded here; no chunk is retried.
    calibration_failures failures;
    const unsigned chunks = chunk_count(size);
    for (unsigned i = 0; i < chunks; ++i) {
        // i is below chunk_count(size), so offset is always below size and fits the 16-bit offset
        // field; for example, 65535 bytes end with offset 65520.
        const uint32_t offset = ZAX_MSF_CHUNK * i;
        // rest is at least 1 for every chunk, so no chunk is empty.
        const uint32_t rest = size - offset;
        // For example, with a size of 500 the third chunk has offset 480, a rest of 20 and a
        // length of 20.
        const uint8_t length = static_cast<uint8_t>(rest < ZAX_MSF_CHUNK ? rest : ZAX_MSF_CHUNK);
        // This is sized for the longer VS2 header plus a full chunk, so both header kinds fit.
        uint8_t params[7 + ZAX_MSF_CHUNK] = {};
        // The flag is 1 only when the rest fits in this chunk: with 480 bytes, chunk 1 has a rest
        // of 240 and is flagged, and it is the last of two.
        const size_t head = header(params, type, static_cast<uint16_t>(offset), length, rest <= ZAX_MSF_CHUNK);
        std::memcpy(params + head, data + offset, length);
        hci_event answer;
        // The branches below are tested in order, so HCI_NOT_SENT is told apart before the general
        // negative cases.
        const int status = hci_command_status(opcode, std::span<const uint8_t>(params, head + length), answer);
        // A chunk the chip refused, or whose answer came cut, is no good chunk
        // either, though the download goes on.
        const std::span<const uint8_t> returned = answer.return_parameters();
        // A reason is looked at only when the status is 0 and at least one return parameter came.
        const bool bad_reason = status == 0 && !returned.empty() && returned[0] != 0;
        if (status == HCI_NOT_SENT && hci_last_send_may_have_reached())
            os_log(strelkit_log, OS_LOG_ERROR, "MSF chunk %u may have reached the chip; its answer is owed", i);
        else if (status == HCI_NOT_SENT)
            os_log(strelkit_log, OS_LOG_ERROR, "MSF chunk %u was not sent", i);
        else if (status < 0 && answer.code() == HCI_EVENT_COMMAND_COMPLETE)
            os_log(strelkit_log, OS_LOG_ERROR, "MSF chunk %u: answer cut before its status", i);
        else if (status < 0)
            os_log(strelkit_log, OS_LOG_ERROR, "MSF chunk %u: no answer", i);
        else if (status != 0)
            os_log(strelkit_log, OS_LOG_ERROR, "MSF chunk %u refused: status 0x%02x", i, status);
        else if (bad_reason)
            report(returned[0]);
        // Any nonzero status or bad reason marks the chunk, and the loop goes on to the next one.
        if (status != 0 || bad_reason)
            calibration_failure_add(failures, i);
    }
    return failures;
}

} // namespace

// Once the buffer is allocated, *data is set even when the open or the read fails, so the caller
// frees it on every result.
int read_msf_file(const char *path, uint8_t **data, uint16_t *size)
{
    std::fprintf(stderr, "read_msf_file: MSF File %s.\n", path);
    struct stat st {};
    const int stat_result = ::stat(path, &st);
    // errno is kept before the fprintf below, which may change it before strerror reads it.
    const int saved = errno;
    std::fprintf(stderr, "read_msf_file: stat_result=%d file path=%s\n", stat_result, path);
    off_t file_size = 0;
    // A failed stat is logged but not returned: file_size stays 0, a 1-byte buffer is allocated,
    // and the open below decides the result.
    if (stat_result != 0) {
        std::fprintf(stderr, "stat : %s\n", std::strerror(saved));
    } else {
        file_size = st.st_size;
        std::fprintf(stderr, "read_msf_file: MSF File last changed:%s File size=%lld Bytes\n",
                     os_calendar_text(st.st_mtime).c_str(), static_cast<long long>(file_size));
    }
    // The size is a 16-bit quantity everywhere: a larger file is refused, not cut.
    if (file_size > MSF_MAX_SIZE) {
        std::fprintf(stderr, "MSF file too large (%lld bytes, at most %lld), file path=%s\n",
                     static_cast<long long>(file_size), static_cast<long long>(MSF_MAX_SIZE), path);
        return -1;
    }
    *size = static_cast<uint16_t>(file_size);
    *data = static_cast<uint8_t *>(std::malloc(file_size > 0 ? static_cast<size_t>(file_size) : 1));
    if (*data == nullptr)
        return -1;

    std::fputs("read_msf_file: Open MSF File\n", stderr);
    const zax_input_file_slot slot(os_unique_fd(::open(path, O_RDONLY | O_CLOEXEC)));
    if (!slot.file) {
        std::fprintf(stderr, "Unable to open MSF, file path=%s\n", path);
        return -1;
    }
    std::fputs("read_msf_file: Read MSF File to buffer\n", stderr);
    // A negative count is a read error; a count below *size means the file ended early.
    const ssize_t got = os_read_all(zax_input_file, *data, *size);
    const bool failed = got < 0;
    const size_t done = failed ? 0 : static_cast<size_t>(got);
    std::fprintf(stderr, "read_msf_file: Read MSF File to buffer. read_result %zu.\n", done);
    int result = 0;
    if (failed) {
        std::perror("Error reading msf file");
        result = -1;
    } else if (done < *size) {
        // Sending the unread rest would send bytes the file never held.
        std::fprintf(stderr, "MSF EOF found, file path=%s\n", path);
        result = -1;
    } else {
        std::fputs("read_msf_file: Close MSF File\n", stderr);
    }
    return result;
}

void zax_download_msf_vs2(const char *path, int type)
{
    uint8_t *raw = nullptr;
    uint16_t size = 0;
    // With no path, the calibration of the given type comes from zax_svc instead of a file.
    const int result = path != nullptr ? read_msf_file(path, &raw, &size)
                                       : zax_svc.zax_calibration_by_type(&raw, &size, type);
    // The buffer is wrapped before the result is checked, so it is freed on the failure path too.
    msf_data data(raw);
    std::fprintf(stderr, "MSF-VS2: type %d. file 0x%x. size %d.\n", type,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(raw)), size);
    if (result != 0) {
        std::fprintf(stderr, "No MSF-VS2 type %d cal data in lattis.\n", type);
        return;
    }
    const calibration_failures failures =
        send_chunks(ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, vs2_header, type, data.get(), size, [type](uint8_t reason) {
            os_log(strelkit_log, OS_LOG_ERROR, "MSF-VS2 type %d Error in Cal data. reason %d", type, reason);
        });
    // With any failed chunk the failures are reported and the finished message is not printed.
    if (failures.count != 0) {
        char what[32];
        std::snprintf(what, sizeof what, "MSF-VS2: type %d", type);
        calibration_failures_report(failures, what);
        return;
    }
    std::fprintf(stderr, "MSF-VS2: Finished sending MSF type %d file to device\n", type);
}

void zax_download_msf(const char *path)
{
    const char *label = platform_svc.chip_name();
    if (label == nullptr) {
        std::fprintf(stderr, "No MSF supported for chip %s\n", "UNKNOWN");
        return;
    }
    // Both VS2 passes read the file or the service anew, and a failure in the BCAL pass does not
    // stop the WBCL pass.
    if (std::strcmp(label, "ORVEX_VS2") == 0 || std::strcmp(label, "ORVEX_VS2_5") == 0) {
        zax_download_msf_vs2(path, MSF_TYPE_BCAL);
        zax_download_msf_vs2(path, MSF_TYPE_WBCL);
        return;
    }
    // Only ORVEX_VS1 takes the four-byte VS1 header; every other name is refused here.
    if (std::strcmp(label, "ORVEX_VS1") != 0) {
        std::fprintf(stderr, "No MSF supported for chip %s\n", label);
        return;
    }
    uint8_t *raw = nullptr;
    uint16_t size = 0;
    const int result = path != nullptr ? read_msf_file(path, &raw, &size) : zax_svc.zax_calibration(&raw, &size);
    msf_data data(raw);
    if (result != 0) {
        std::fputs("No MSF cal data in lattis.\n", stderr);
        return;
    }
    std::fprintf(stderr, "MSF: size %d. numberOfChunks %d. chunkSize %d.\n", size, chunk_count(size), ZAX_MSF_CHUNK);
    const calibration_failures failures =
        send_chunks(ZAX_OP_CALIBRATION_CHUNK, vs1_header, 0, data.get(), size, [](uint8_t reason) {
            os_log(strelkit_log, OS_LOG_ERROR, "MSF Error in Cal data. reason %d", reason);
        });
    if (failures.count != 0) {
        calibration_failures_report(failures, "MSF");
        return;
    }
    std::fputs("MSF: Finished sending MSF file to device\n", stderr);
}
