// Reads the data files and makes the stand-in bytes they describe.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "catalogue_data.h"
#include "os/little_endian.h"
#include "transport/hci_opcodes.h"

namespace catgen {

// Linear search in load order; the first release with that number wins, and nullptr comes back
// when none matches. After load_data the releases 146, 142 and 136 are always present, because it
// pushes each one even when its files fail to read.
release_data *catalogue_data::find(int release)
{
    for (auto &r : releases)
        if (r.release == release)
            return &r;
    return nullptr;
}

// The const twin of the lookup above, with the same first-match and nullptr rules.
const release_data *catalogue_data::find(int release) const
{
    for (const auto &r : releases)
        if (r.release == release)
            return &r;
    return nullptr;
}

// Errors pile up here and are never cleared. load_data reports success only when this list is
// empty, so an error logged before it runs also makes it fail.
void check_log::fail(const std::string &where, const std::string &what)
{
    errors.push_back(where + ": " + what);
}

namespace {

// Splits on every separator and keeps empty cells: "a\t\tb" gives a, "", b. Empty text gives no
// cells at all, not one empty cell.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(text);
    while (std::getline(in, cell, sep))
        out.push_back(cell);
    // getline yields nothing after a trailing separator, so the final empty cell is added by hand:
    // "a\tb\t" gives a, b, "".
    if (!text.empty() && text.back() == sep)
        out.emplace_back();
    return out;
}

// Accepts only an optional leading '-' and then decimal digits, so "+5", " 5" and "" are rejected.
// value is written only on success.
bool parse_int(const std::string &text, int64_t &value)
{
    // With at most 12 characters, the largest input is 999999999999, so std::stoll can never
    // overflow or throw here.
    if (text.empty() || text.size() > 12)
        return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    value = std::stoll(text);
    return true;
}

// Lines of a data file without its comment lines; the first line must say
// that its values stand in for a real release's.
bool read_table(const std::string &path, size_t columns, std::vector<std::pair<int, std::vector<std::string>>> &out,
                check_log &log)
{
    // Returns false only when the file cannot be opened. Rows with the wrong column count are
    // logged and skipped, and true is still returned, so callers must check the log as well.
    std::ifstream in(path);
    if (!in) {
        log.fail(path, "cannot be read");
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (number == 1 && line.rfind("# Stand-in values", 0) != 0)
            log.fail(path + ":1", "the first line must say that the stand-in values stand in until a real "
                                  "release's data replaces them");
        if (line.empty() || line[0] == '#')
            continue;
        auto cells = split(line, '\t');
        // Each kept row is stored with its 1-based line number so that later checks can point back
        // at the file.
        if (cells.size() != columns) {
            log.fail(path + ":" + std::to_string(number),
                     "has " + std::to_string(cells.size()) + " columns, not " + std::to_string(columns));
            continue;
        }
        out.emplace_back(number, std::move(cells));
    }
    return true;
}

// 64-bit FNV-1a: each byte is xored in and then multiplied by the prime, so the same name always
// gives the same seed.
uint64_t fnv1a(const std::string &text)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Deterministic stand-in bytes: a splitmix64 stream seeded by a name.
struct byte_source {
    // The splitmix64 counter. It moves by a fixed step for each 64-bit word.
    uint64_t state;
    uint64_t word = 0;
    // The number of unread bytes left in word. At 0 the next call draws a fresh word.
    int left = 0;
    explicit byte_source(const std::string &seed) : state(fnv1a(seed)) {}
    uint8_t next()
    {
        if (left == 0) {
            uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
            left = 8;
        }
        // Bytes leave the word low byte first, so eight calls use up one draw.
        uint8_t b = static_cast<uint8_t>(word);
        word >>= 8;
        --left;
        return b;
    }
};

// An opcode as the checks' messages show it: 0x and four upper-case hex digits.
std::string opcode_text(uint16_t opcode)
{
    // "0x" plus four digits plus the terminator need 7 bytes, so 8 is enough.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", opcode);
    return text;
}

// A Broadcom patch image of exactly `size` bytes: Write RAM records (3-byte
// header, BCM_OP_WRITE_RAM, address, data) and one Launch RAM record last.
bytes hcd_image(const std::string &seed, int64_t size)
{
    bytes out;
    // The smallest image is one 8-byte Write RAM record (n = 5) plus the 7-byte Launch RAM record.
    // Below 15 bytes an empty image is returned.
    if (size < 15)
        return out;
    std::vector<int64_t> lengths;
    // The 7 Launch bytes are taken off, and the rest is cut into 258-byte records (header 3, n =
    // 255). For example, size 1000 gives body 993, q 3, rem 219, so the records are 219, 258, 258
    // and 258 bytes long.
    int64_t body = size - 7, q = body / 258, rem = body % 258;
    if (rem >= 8)
        lengths.push_back(rem);
    else if (rem > 0) {
        int64_t a = 258 + rem;
        lengths.push_back(a / 2);
        lengths.push_back(a - a / 2);
        --q;
    }
    lengths.insert(lengths.end(), static_cast<size_t>(q), 258);
    byte_source src(seed);
    uint32_t address = 0x00218000;
    out.reserve(static_cast<size_t>(size));
    for (int64_t len : lengths) {
        int64_t n = len - 3;
        out.insert(out.end(), {BCM_OP_WRITE_RAM & 0xFF, BCM_OP_WRITE_RAM >> 8, static_cast<uint8_t>(n)});
        le_append32(out, address);
        // n counts the 4 address bytes, so only n - 4 data bytes follow them.
        for (int64_t i = 4; i < n; ++i)
            out.push_back(src.next());
        // Each record's address starts right after the previous record's data, so the writes cover
        // one contiguous range.
        address += static_cast<uint32_t>(n - 4);
    }
    // The last record has 4 bytes of 0xff as its launch address, which matches hcd_stream_error's
    // Launch RAM check of n == 4.
    out.insert(out.end(), {BCM_OP_LAUNCH_RAM & 0xFF, BCM_OP_LAUNCH_RAM >> 8, 0x04, 0xff, 0xff, 0xff, 0xff});
    return out;
}

// An H4 command record: 0x01, the opcode low byte first, a length byte, then n seeded bytes, for 4
// + n bytes in all.
void h4_record(bytes &out, uint16_t opcode, int n, byte_source &src)
{
    out.push_back(0x01);
    le_append16(out, opcode);
    out.push_back(static_cast<uint8_t>(n));
    for (int i = 0; i < n; ++i)
        out.push_back(src.next());
}

// The maker's init image: two Write RAM records and a Launch RAM, H4 form, 52 bytes.
bytes zax_image(const std::string &seed)
{
    bytes out;
    byte_source src(seed);
    // Sizes: 4 header + 4 address + 16 data = 24, then 4 + 4 + 12 = 20, then the 8-byte launch,
    // for 52. The length bytes 20 and 16 include the address.
    out.insert(out.end(), {0x01, BCM_OP_WRITE_RAM & 0xFF, BCM_OP_WRITE_RAM >> 8, 20});
    le_append32(out, 0x00200000);
    for (int i = 0; i < 16; ++i)
        out.push_back(src.next());
    out.insert(out.end(), {0x01, BCM_OP_WRITE_RAM & 0xFF, BCM_OP_WRITE_RAM >> 8, 16});
    le_append32(out, 0x00200010);
    for (int i = 0; i < 12; ++i)
        out.push_back(src.next());
    out.insert(out.end(), {0x01, BCM_OP_LAUNCH_RAM & 0xFF, BCM_OP_LAUNCH_RAM >> 8, 4, 0xff, 0xff, 0xff, 0xff});
    return out;
}

// Ten power-table records: one header (18 bytes), six entries (17), three limits (9).
bytes zax_power_table(const std::string &seed)
{
    bytes out;
    byte_source src(seed);
    // 22 + 6 × 21 + 3 × 13 = 187 bytes, which is exactly what zax_power_table_error demands.
    h4_record(out, ZAX_OP_POWER_TABLE_HEADER, 18, src);
    for (int i = 0; i < 6; ++i)
        h4_record(out, ZAX_OP_POWER_TABLE_ENTRY, 17, src);
    for (int i = 0; i < 3; ++i)
        h4_record(out, ZAX_OP_POWER_TABLE_LIMIT, 9, src);
    return out;
}

bytes plain_bytes(const std::string &seed, int64_t size)
{
    bytes out;
    byte_source src(seed);
    // A zero or negative size gives an empty result, and the reserve is clamped so that it never
    // receives a negative count.
    out.reserve(static_cast<size_t>(std::max<int64_t>(size, 0)));
    for (int64_t i = 0; i < size; ++i)
        out.push_back(src.next());
    return out;
}

// "derive BASE OFFSETS": changes the bytes at OFFSETS (negative ones count
// from the end); returns false on a malformed form or an offset out of range.
bool apply_offsets(bytes &data, const std::string &offsets)
{
    // Offsets are applied one at a time. On a bad cell the function returns false with the earlier
    // changes kept. An empty list changes nothing and returns true, while a trailing comma yields
    // an empty cell and fails. For example, with 100 bytes, "0,-1" changes bytes 0 and 99.
    for (const auto &cell : split(offsets, ',')) {
        int64_t off = 0;
        if (!parse_int(cell, off))
            return false;
        if (off < 0)
            off += static_cast<int64_t>(data.size());
        if (off < 0 || off >= static_cast<int64_t>(data.size()))
            return false;
        // An xor, so the same offset listed twice puts the byte back as it was.
        data[static_cast<size_t>(off)] ^= 0x5a;
    }
    return true;
}

} // namespace

// Returns 64 lower-case hex digits, or an empty string if the digest call fails.
std::string sha256_hex(const bytes &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

bool load_data(const std::string &source, catalogue_data &data, check_log &log)
{
    std::vector<std::pair<int, std::vector<std::string>>> table;
    const std::string products = source + "/data/products.tsv";
    // Without the product list nothing else is read. Its two columns are the product number and
    // its hash.
    if (!read_table(products, 2, table, log))
        return false;
    for (auto &[line, cells] : table) {
        int64_t n = 0;
        if (!parse_int(cells[0], n)) {
            log.fail(products + ":" + std::to_string(line), "product number \"" + cells[0] + "\" is no number");
            continue;
        }
        // On a duplicate number the first hash is kept and the second is only logged.
        if (!data.hashes.emplace(static_cast<int>(n), cells[1]).second)
            log.fail(products + ":" + std::to_string(line), "product " + cells[0] + " is listed twice");
    }
    // The order here is the order of data.releases, and so the order in which the releases are
    // emitted.
    const std::pair<int, const char *> dirs[] = {{146, "/data"}, {142, "/r142/data"}, {136, "/r136/data"}};
    for (auto [number, dir] : dirs) {
        release_data rel;
        rel.release = number;
        rel.dir = source + dir;
        table.clear();
        // A missing rows or blobs file is logged inside read_table, and the release is still added
        // with whatever was read.
        read_table(rel.dir + "/rows.tsv", 14, table, log);
        for (auto &[line, c] : table) {
            data_row r;
            r.line = line;
            int64_t product = 0;
            const std::string where = rel.dir + "/rows.tsv:" + std::to_string(line);
            if (!parse_int(c[0], product))
                log.fail(where, "product \"" + c[0] + "\" is no number");
            // A row whose product cell failed to parse is still kept, with product 0, so later
            // steps see it too.
            r.product = static_cast<int>(product);
            r.chip = c[1];
            r.vendor = c[2];
            // "-" marks an empty optional cell.
            r.version = c[3] == "-" ? "" : c[3];
            r.board = c[4] == "-" ? "" : c[4];
            r.file = c[5];
            r.ptb_present = c[6] != "-";
            // "-" means no PTB pattern, and "\"\"" means a present but empty one. The products
            // list writes these two forms back the same way.
            r.ptb_pattern = c[6] == "\"\"" ? "" : c[6];
            if (!parse_int(c[7], r.size))
                log.fail(where, "size \"" + c[7] + "\" is no number");
            if (c[8] != "embedded" && c[8] != "file")
                log.fail(where, "kind \"" + c[8] + "\" is neither embedded nor file");
            r.embedded = c[8] == "embedded";
            r.boot = c[9];
            r.init = c[10];
            r.deepsleep = c[11];
            r.blob = c[12] == "-" ? "" : c[12];
            r.content = c[13];
            rel.rows.push_back(std::move(r));
        }
        table.clear();
        read_table(rel.dir + "/blobs.tsv", 4, table, log);
        for (auto &[line, c] : table) {
            data_blob b;
            b.line = line;
            b.id = c[0];
            b.kind = c[1];
            if (!parse_int(c[2], b.length))
                log.fail(rel.dir + "/blobs.tsv:" + std::to_string(line), "length \"" + c[2] + "\" is no number");
            b.content = c[3];
            // emplace keeps the first blob of an id. A later duplicate is only logged.
            if (!rel.blobs.emplace(b.id, b).second)
                log.fail(rel.dir + "/blobs.tsv:" + std::to_string(line), "blob " + b.id + " is listed twice");
        }
        data.releases.push_back(std::move(rel));
    }
    // Looks at the whole log, so a bad line anywhere, even in a row that was kept, makes loading
    // fail.
    return log.errors.empty();
}

void make_bytes(catalogue_data &data, check_log &log)
{
    // The current release first: the older ones derive images from it.
    for (int number : {146, 142, 136}) {
        // Dereferences without a null check. It relies on load_data having pushed all three
        // releases.
        release_data &rel = *data.find(number);
        for (auto &[id, b] : rel.blobs) {
            const std::string where = rel.dir + "/blobs.tsv:" + std::to_string(b.line);
            auto words = split(b.content, ' ');
            std::string seed = id;
            // "derive ID OFFSETS" seeds from another id's name, so with the same kind and length
            // it starts from that blob's bytes, and the offsets then change them.
            if (words.size() == 3 && words[0] == "derive")
                seed = words[1];
            else if (b.content != "stand-in")
                log.fail(where, "content \"" + b.content + "\" is neither stand-in nor derive ID OFFSETS");
            // zax blobs are always the 187-byte table, and their length column is not used. bcm
            // blobs are seeded bytes of the listed length. An unknown kind leaves data empty.
            if (b.kind == "zax")
                b.data = zax_power_table(seed);
            else if (b.kind == "bcm")
                b.data = plain_bytes(seed, b.length);
            else
                log.fail(where, "kind \"" + b.kind + "\" is neither bcm nor zax");
            if (words.size() == 3 && !apply_offsets(b.data, words[2]))
                log.fail(where, "offsets \"" + words[2] + "\" are malformed or out of range");
        }
        for (auto &r : rel.rows) {
            const std::string where = rel.dir + "/rows.tsv:" + std::to_string(r.line);
            auto words = split(r.content, ' ');
            if (words.size() == 3 && words[0] == "derive") {
                int64_t base_release = 0;
                const data_row *base = nullptr;
                // Only release 146 can be a base, and only for the older releases. Rows match on
                // product, chip and vendor, and if several match, the last one wins.
                if (parse_int(words[1], base_release) && base_release == 146 && number != 146)
                    for (const auto &b : data.find(146)->rows)
                        if (b.product == r.product && b.chip == r.chip && b.vendor == r.vendor)
                            base = &b;
                if (!base) {
                    log.fail(where, "derives from no row of the same key in release " + words[1]);
                    // Skips the sha256 step below as well, so this row keeps no hash.
                    continue;
                }
                // Release 146 was filled first, so its images already exist when the older
                // releases copy them.
                r.image = base->image;
                if (!apply_offsets(r.image, words[2]))
                    log.fail(where, "offsets \"" + words[2] + "\" are malformed or out of range");
            } else if (r.content != "stand-in") {
                log.fail(where, "content \"" + r.content + "\" is neither stand-in nor derive R OFFSETS");
            } else if (r.chip == "ORVEX_VS2") {
                r.image = zax_image(r.file);
            } else if (r.embedded) {
                r.image = hcd_image(r.file, r.size);
            } else if (r.size > 0 && r.size < (1 << 24)) {
                r.image = plain_bytes(r.file, r.size);
            }
            // Only file-kind rows carry a hash. For an empty image this is the hash of no bytes.
            if (!r.embedded)
                r.sha256 = sha256_hex(r.image);
        }
    }
}

// Returns "" for a well-formed patch stream, otherwise the first problem found. It walks 3-byte
// headers whose length byte counts the bytes after the header.
std::string hcd_stream_error(const bytes &image)
{
    size_t pos = 0;
    while (pos < image.size()) {
        if (image.size() - pos < 3)
            return "ends inside a record header at byte " + std::to_string(pos);
        // A leading 0x01 is checked before the opcode is read, so an image in H4 form is caught
        // here.
        if (image[pos] == 0x01)
            return "has a record starting with 0x01 at byte " + std::to_string(pos);
        uint16_t opcode = le_get16(image, pos);
        size_t n = image[pos + 2];
        if (pos + 3 + n > image.size())
            return "ends inside the record at byte " + std::to_string(pos);
        bool last = pos + 3 + n == image.size();
        if (last) {
            if (opcode != BCM_OP_LAUNCH_RAM || n != 4)
                return "does not end with a Launch RAM record (" + opcode_text(BCM_OP_LAUNCH_RAM) + ", 4 bytes)";
        } else if (opcode != BCM_OP_WRITE_RAM || n < 5) {
            return "has a record other than Write RAM (" + opcode_text(BCM_OP_WRITE_RAM) +
                   " with address and data) at byte " + std::to_string(pos);
        }
        pos += 3 + n;
    }
    return image.empty() ? "is empty" : "";
}

// Only the H4 framing and the count of exactly three records are checked here; the opcodes are
// not.
std::string zax_records_error(const bytes &image)
{
    size_t pos = 0;
    int records = 0;
    while (pos < image.size()) {
        if (image.size() - pos < 4 || image[pos] != 0x01)
            return "has no H4 command record at byte " + std::to_string(pos);
        // pos can jump past the end when the last length byte claims more than remains, which the
        // check below reports.
        pos += 4 + image[pos + 3];
        ++records;
    }
    if (pos != image.size())
        return "ends inside a record";
    if (records != 3)
        return "has " + std::to_string(records) + " records, not 3";
    return "";
}

std::string zax_power_table_error(const bytes &blob)
{
    constexpr uint16_t HEADER = ZAX_OP_POWER_TABLE_HEADER, ENTRY = ZAX_OP_POWER_TABLE_ENTRY,
                       LIMIT = ZAX_OP_POWER_TABLE_LIMIT;
    static const std::pair<uint16_t, int> expected[10] = {{HEADER, 18}, {ENTRY, 17}, {ENTRY, 17}, {ENTRY, 17},
                                                          {ENTRY, 17},  {ENTRY, 17}, {ENTRY, 17}, {LIMIT, 9},
                                                          {LIMIT, 9},   {LIMIT, 9}};
    size_t pos = 0;
    for (const auto &[opcode, n] : expected) {
        if (blob.size() < pos + 4 || blob[pos] != 0x01 ||
            le_get16(blob, pos + 1) != opcode || blob[pos + 3] != n)
            return "is not the ten power-table records at byte " + std::to_string(pos);
        pos += 4 + static_cast<size_t>(n);
    }
    // After the loop pos is always 187, so this fails on trailing bytes after the tenth record.
    return pos == blob.size() && pos == 187 ? "" : "is not 187 bytes of power-table records";
}

// "STA" becomes "STATS", and every other label passes through unchanged.
std::string vendor_word(const std::string &label) { return label == "STA" ? "STATS" : label; }

// BCM4377B2, BCM4378B1 and any chip starting with "BCM4387" use "pcie", and ORVEX_VS2 uses
// "orvexbt". Every other chip, even an empty name, falls back to "uart".
std::string transport_of(const std::string &chip)
{
    if (chip == "ORVEX_VS2")
        return "orvexbt";
    if (chip == "BCM4377B2" || chip == "BCM4378B1" || chip.rfind("BCM4387", 0) == 0)
        return "pcie";
    return "uart";
}

// Only these four chips get a PTB file, so other BCM4387 revisions are pcie without one.
bool uses_ptb_file(const data_row &row)
{
    return row.ptb_present && (row.chip == "BCM4377B2" || row.chip == "BCM4378B1" || row.chip == "BCM4387C0" ||
                               row.chip == "BCM4387C2");
}

// The default ("R") PTB file of a row's pattern: every "*" of the pattern
// filled with "ptb" except the last, left empty.
std::string ptb_file_name(const data_row &row)
{
    std::string name;
    // For example, "a*b*c*" has 3 stars and gives "aptbbptbc" and then "K_R_1.ptb". A pattern
    // without stars is just the pattern plus that suffix.
    size_t stars = std::count(row.ptb_pattern.begin(), row.ptb_pattern.end(), '*'), seen = 0;
    for (char c : row.ptb_pattern) {
        if (c != '*')
            name.push_back(c);
        else if (++seen < stars)
            name += "ptb";
    }
    return name + "K_R_1.ptb";
}

// The size is chosen by chip, and for two chips also by a word in the file name. Any other chip,
// BCM4387C2 included, gets 520.
int64_t ptb_file_size(const data_row &row)
{
    if (row.chip == "BCM4377B2") {
        for (const char *word : {"Brantle", "Quillet", "SorrelB"})
            if (row.file.find(word) != std::string::npos)
                return 378;
        return 250;
    }
    if (row.chip == "BCM4378B1")
        return row.file.find("Gavotte") != std::string::npos ? 786 : 520;
    if (row.chip == "BCM4387C0")
        return 260;
    return 520;
}

} // namespace catgen
