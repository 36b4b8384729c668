#pragma once
// HCD records: commands back to back, each in H4 form (01, opcode, n,
// parameters) or with a 3-byte header (opcode, n, parameters). The Broadcom
// and the zax downloads read them through hcd_read_record, each from its own
// source of bytes and with its own checks and log texts.
//
// The look-ahead: a header is read as 4 bytes, the size of the H4 form's. A
// 3-byte-header record without parameters has its fourth byte taken from the
// next record; the stream holds that byte back and delivers it first with the
// next read. Such a record may also be the last of the stream, when the
// header read delivers only its 3 bytes.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

// One record in H4 form: indicator, opcode, length, up to 255 parameters.
inline constexpr size_t HCD_RECORD_MAX = 259;

// Reads up to `length` bytes: the count delivered (0 at the end), or
// negative on failure (errno tells).
using hcd_byte_source = long (*)(uint8_t *destination, uint32_t length);

struct hcd_record_stream {
    hcd_byte_source source;
    bool held;    // a byte of the next record, taken by the last header read
    uint8_t byte; // that byte
};

// A new download starts with nothing held back.
inline void hcd_record_stream_restart(hcd_record_stream &stream) { stream.held = false; }

// What a chip family says about its records.
struct hcd_record_rules {
    // Logs a header cut short: the bytes that came, or the failed read's result.
    void (*header_cut)(long got);
    // Refuses a header (in H4 form) before its parameters are read: false,
    // with errno set and logged. Null: every header passes.
    bool (*header_accepted)(const uint8_t *record);
};

// Reads the next record into `record` (HCD_RECORD_MAX bytes), in H4 form:
// its length, 0 at the end of the stream, or -1 on failure (errno EBADMSG
// for a record cut short, the source's own errno when a read failed;
// "Packet read FAILED" when its parameters are cut).
int hcd_read_record(hcd_record_stream &stream, const hcd_record_rules &rules, uint8_t *record);

// A firmware file must give the bytes it held when its download began: one
// rewritten in place, or that shrank or grew meanwhile, could end at a record
// boundary and pass for whole, or send a patch that is neither the old file
// nor the new. What it was then, when it is a regular file: its identity,
// size and change times. Other descriptors (a pipe, a socket) have none to
// keep to.
struct hcd_file_identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    long long bytes = 0;
    timespec modified{}, changed{};
};
hcd_file_identity hcd_file_identity_now(int fd);

// Reads as os_read_all does, but never past the size the file had: a part
// that grew since is never read.
long hcd_file_read(int fd, const hcd_file_identity &opened, uint8_t *destination, size_t length);

// True when the file is still what it was; else false, errno EBADMSG, and an
// error record naming `path`: "Firmware file PATH ended after N of its M
// bytes: it changed while it was read" (N what it holds now), "... went on
// past its M bytes: ...", or "... kept its M bytes but not its change times:
// ...".
bool hcd_file_unchanged(int fd, const hcd_file_identity &opened, const char *path);

// A record read from the file may go: anything but a Launch RAM, or a Launch
// RAM of a file that is still what it was (hcd_file_unchanged).
bool hcd_file_record_may_go(int fd, const hcd_file_identity &opened, const char *path, const uint8_t *record);

// Once the file's reader is at its end (or has read the size whole): true
// when it gave that size whole and is still what it was; else false, errno
// EBADMSG, and the record of hcd_file_unchanged (N where its reading ended,
// when it ended short).
bool hcd_file_read_as_opened(int fd, const hcd_file_identity &opened, const char *path);
