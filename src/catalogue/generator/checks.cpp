// What the three releases' catalogues must be: counts, forms, ranges, totals,
// invariants and the relations between the releases. Any breach fails the build.
#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "catalogue_data.h"

namespace catgen {
namespace {

// The 13 chip labels a row may carry; check_row_identity rejects any other label.
const char *const chip_labels[] = {"BCM4350C5", "BCM43452A2", "BCM4355C0", "BCM4357B1", "BCM4377B2",
                                   "BCM4378B1", "BCM4387B0",  "BCM4387C0", "BCM4387C2", "BCM4355C1",
                                   "BCM4350C2", "BCM4355B3",  "ORVEX_VS2"};
const char *const vendor_labels[] = {"MUR", "USI", "TDK", "TY", "STA", "ALL"};

// One allowed combination of boot, init and deep-sleep sequence, and how many rows of each release
// boot with it.
struct sequence_triple {
    const char *boot, *init, *deepsleep;
    int rows146, rows142, rows136;
};
// check_row_sequences picks a triple by boot name alone, and each boot name appears here once. The
// counts add up to each release's rows: 98+32+28+19+18+2+2+0 = 199 for 146, 183 for 142 and 143
// for 136.
constexpr sequence_triple triples[] = {
    {"bcm_pcie_boot_script", "quit_script", "bcm_pcie_deepsleep_script", 98, 82, 46},
    {"bcm_uart_boot_1500000_regulatory_nopulse_script", "quit_script", "bcm_uart_deepsleep_nopulse_script", 32, 32,
     32},
    {"bcm_uart_boot_regulatory_pulsed_script", "quit_script", "bcm_uart_deepsleep_pulsed_script", 28, 28, 24},
    {"bcm_uart_boot_reset_pulsed_script", "quit_script", "bcm_uart_deepsleep_pulsed_script", 19, 19, 19},
    {"bcm_uart_boot_pulsed_script", "quit_script", "bcm_uart_deepsleep_pulsed_script", 18, 18, 18},
    {"bcm_uart_boot_regulatory_nopulse_script", "quit_script", "bcm_uart_deepsleep_pulsed_script", 2, 2, 2},
    {"quit_script", "zax_init_script", "zax_deepsleep_script", 2, 2, 1},
    {"empty_boot_script", "empty_init_script", "empty_deepsleep_script", 0, 0, 1},
};

// The values index forms[] in both release_counts and release_tally, in this order.
enum ptb_form { PTB_ABSENT, PTB_EMPTY, PTB_FORM1, PTB_FORM2, PTB_FORM3 };

struct release_counts {
    int release, rows, products, registrations, keys, embedded_rows;
    int64_t embedded_bytes;
    int embedded_files, external_files;
    int forms[5]; // absent, empty, form 1, form 2, form 3
};
// The totals check_totals demands. The five PTB form counts add up to the rows (146: 93+16+54+32+4
// = 199). The absent count equals the embedded rows, because embedded rows may carry no pattern.
constexpr release_counts counts[] = {
    {146, 199, 85, 56, 29, 93, 8861725, 72, 68, {93, 16, 54, 32, 4}},
    {142, 183, 77, 56, 29, 93, 8835697, 72, 60, {93, 16, 54, 16, 4}},
    {136, 143, 69, 52, 27, 89, 8488196, 68, 36, {89, 0, 54, 0, 0}},
};

// The current release's row groups.
struct row_group {
    // products is a list such as "1-4" or "40,41,44,45", read by product_set.
    const char *chip, *products;
    int rows;
    const char *vendors;
    bool embedded;
    // Inclusive size bounds. check_groups needs every member inside them and the smallest and
    // largest member exactly on them.
    int64_t lo, hi;
    ptb_form form;
    const char *boot;
    // Only zero against non-zero is checked: non-zero means each row of the group registers a
    // blob.
    int regulatory;
};
// The row counts add up to 199, the current release's rows. group_of takes the first group whose
// chip and product match, and no two groups of one chip share a product.
constexpr row_group groups146[] = {
    {"BCM4350C5", "1-4", 8, "MUR,USI", true, 80990, 80991, PTB_ABSENT, "bcm_uart_boot_pulsed_script", 0},
    {"BCM4350C5", "40,41,44,45", 10, "MUR,TY,USI", true, 53758, 69032, PTB_ABSENT,
     "bcm_uart_boot_reset_pulsed_script", 0},
    {"BCM43452A2", "5,6,29", 9, "MUR,TDK,USI", true, 71017, 73962, PTB_ABSENT, "bcm_uart_boot_reset_pulsed_script",
     0},
    {"BCM4350C2", "42,43", 6, "MUR,TY,USI", true, 72355, 72360, PTB_ABSENT, "bcm_uart_boot_pulsed_script", 0},
    {"BCM4355B3", "46,47", 4, "MUR,USI", true, 96335, 96387, PTB_ABSENT, "bcm_uart_boot_pulsed_script", 0},
    {"BCM4355C0", "7-10", 8, "MUR,USI", true, 90908, 92591, PTB_ABSENT,
     "bcm_uart_boot_1500000_regulatory_nopulse_script", 210},
    {"BCM4355C0", "30,31,33,34,48-51", 16, "MUR,USI", true, 92813, 93087, PTB_ABSENT,
     "bcm_uart_boot_regulatory_pulsed_script", 210},
    {"BCM4355C1", "32,35-39", 12, "MUR,USI", true, 74050, 74052, PTB_ABSENT, "bcm_uart_boot_regulatory_pulsed_script",
     210},
    {"BCM4357B1", "11-16,78,79", 16, "MUR,USI", true, 161421, 170685, PTB_ABSENT,
     "bcm_uart_boot_1500000_regulatory_nopulse_script", 210},
    {"BCM4357B1", "20", 2, "MUR,USI", true, 172006, 172009, PTB_ABSENT, "bcm_uart_boot_regulatory_nopulse_script",
     210},
    {"BCM4377B2", "17-19,52-63", 30, "MUR,USI", false, 224763, 232619, PTB_FORM1, "bcm_pcie_boot_script", 0},
    {"BCM4377B2", "80-83", 8, "MUR,USI", false, 231622, 232619, PTB_FORM1,
     "bcm_uart_boot_1500000_regulatory_nopulse_script", 0},
    {"BCM4378B1", "21-24,64-67", 16, "MUR,USI", false, 360749, 372400, PTB_FORM1, "bcm_pcie_boot_script", 0},
    {"BCM4387B0", "25-28,68,69", 12, "USI,STA", false, 166209, 166211, PTB_EMPTY, "bcm_pcie_boot_script", 0},
    {"BCM4387C0", "25-28", 8, "USI,STA", false, 452583, 452980, PTB_FORM2, "bcm_pcie_boot_script", 0},
    {"BCM4387C0", "68,69", 4, "USI,STA", false, 438543, 438697, PTB_EMPTY, "bcm_pcie_boot_script", 0},
    {"BCM4387C2", "25-28,70-77", 24, "USI,STA", false, 446948, 449254, PTB_FORM2, "bcm_pcie_boot_script", 0},
    {"BCM4387C2", "68,69", 4, "USI,STA", false, 448125, 448319, PTB_FORM3, "bcm_pcie_boot_script", 0},
    {"ORVEX_VS2", "84,85", 2, "ALL", true, 52, 52, PTB_ABSENT, "quit_script", 187},
};

// Firmware lines: which line (first three version numbers) and date each
// chip's rows carry; for the older releases also their rows and sizes.
struct firmware_line {
    // Release-146 entries carry only a line and a date, with rows and sizes 0, since
    // check_own_lines runs only for 142 and 136. line_of still falls back to them for every
    // release.
    int release;
    const char *chip, *products, *line, *date;
    int rows;
    int64_t lo, hi;
};
// Own-line rows add up to each older release's own rows: 18+38+16+12+12 = 96 for 142, and 141 for
// 136, which is every row there but the two ORVEX_VS2 rows.
constexpr firmware_line lines[] = {
    {146, "BCM4350C5", "1-85", "18.1.235", "20200727", 0, 0, 0},
    {146, "BCM43452A2", "1-85", "18.1.139", "20200320", 0, 0, 0},
    {146, "BCM4355C0", "7-10,30,31,33,34", "18.1.203", "20200320", 0, 0, 0},
    {146, "BCM4355C0", "48-51", "17.1.199", "20190827", 0, 0, 0},
    {146, "BCM4357B1", "1-85", "18.5.280", "20210127", 0, 0, 0},
    {146, "BCM4355C1", "1-85", "18.5.154", "20210127", 0, 0, 0},
    {146, "BCM4350C2", "1-85", "18.1.452", "20200320", 0, 0, 0},
    {146, "BCM4355B3", "1-85", "16.1.131", "20180420", 0, 0, 0},
    {146, "BCM4377B2", "1-85", "18.5.229", "20210127", 0, 0, 0},
    {146, "BCM4378B1", "1-85", "18.6.417", "20210412", 0, 0, 0},
    {146, "BCM4387B0", "1-85", "18.1.100", "20200131", 0, 0, 0},
    {146, "BCM4387C0", "25-28", "18.1.117", "20200619", 0, 0, 0},
    {146, "BCM4387C0", "68,69", "18.1.112", "20200515", 0, 0, 0},
    {146, "BCM4387C2", "25-28", "18.5.282", "20210219", 0, 0, 0},
    {146, "BCM4387C2", "68-77", "18.5.294", "20210312", 0, 0, 0},
    {142, "BCM4357B1", "11-16,20,78,79", "18.3.278", "20201022", 18, 160482, 171054},
    {142, "BCM4377B2", "17-19,52-63,80-83", "18.3.225", "20201022", 38, 223723, 231579},
    {142, "BCM4378B1", "21-24,64-67", "18.3.377", "20201203", 16, 356515, 365512},
    {142, "BCM4387C2", "25-28,68,69", "18.3.236", "20201112", 12, 415623, 416974},
    {142, "BCM4355C1", "32,35-39", "18.1.151", "20200814", 12, 73300, 73302},
    {136, "BCM4350C5", "1-4,40,41,44,45", "17.6.235", "20200422", 18, 53758, 80991},
    {136, "BCM43452A2", "5,6,29", "17.6.141", "20200422", 9, 70902, 73807},
    {136, "BCM4355C0", "7-10,30,31,33,34", "17.6.205", "20200422", 16, 90717, 92614},
    {136, "BCM4355C0", "48-51", "17.5.201", "20200227", 8, 93133, 93142},
    {136, "BCM4357B1", "11-16,20,78,79", "17.6.272", "20200421", 18, 158421, 168997},
    {136, "BCM4377B2", "17-19", "17.6.220", "20200421", 6, 222756, 222758},
    {136, "BCM4377B2", "52-63,80-83", "17.6.219", "20200408", 32, 223919, 230168},
    {136, "BCM4378B1", "21-24", "17.6.312", "20200421", 8, 337177, 346234},
    {136, "BCM4378B1", "64-67", "17.6.308", "20200408", 8, 338733, 341117},
    {136, "BCM4355C1", "32,35-37", "17.5.143", "20200227", 8, 71381, 71381},
    {136, "BCM4350C2", "42,43", "17.5.450", "20200228", 6, 72347, 72352},
    {136, "BCM4355B3", "46,47", "17.5.137", "20200227", 4, 96861, 96913},
};

// Reads comma-separated numbers and inclusive ranges, so "7-10,30" gives {7, 8, 9, 10, 30}. A part
// without a dash is a single product.
std::set<int> product_set(const char *text)
{
    std::set<int> out;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        auto dash = part.find('-');
        int a = std::stoi(part.substr(0, dash)), b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
        for (int p = a; p <= b; ++p)
            out.insert(p);
    }
    return out;
}

// The list text is parsed anew on every call.
bool in_set(const char *products, int product) { return product_set(products).count(product) != 0; }

bool one_of(const std::string &text, const char *const *list, size_t n)
{
    return std::any_of(list, list + n, [&](const char *s) { return text == s; });
}

// A message location of the form "<dir>/rows.tsv:<line>".
std::string where(const release_data &rel, const data_row &r)
{
    return rel.dir + "/rows.tsv:" + std::to_string(r.line);
}

// Product, chip and vendor joined by blanks, as in "25 BCM4387C2 USI". A release may hold only one
// row per key, and the cross-release checks pair rows by it.
std::string row_key(const data_row &r) { return std::to_string(r.product) + " " + r.chip + " " + r.vendor; }

const row_group *group_of(const data_row &r)
{
    for (const auto &g : groups146)
        if (r.chip == g.chip && in_set(g.products, r.product))
            return &g;
    return nullptr;
}

const firmware_line *line_of(int release, const data_row &r)
{
    std::string line = r.version.substr(0, r.version.rfind('.'));
    // The row's own release is searched before 146. An older row can therefore match the current
    // release's line when its own release lists none for that chip and product.
    for (int rel : {release, 146})
        for (const auto &l : lines)
            if (l.release == rel && r.chip == l.chip && in_set(l.products, r.product) && line == l.line)
                return &l;
    return nullptr;
}

bool version_form(const std::string &v)
{
    int parts = 0;
    size_t i = 0;
    while (i < v.size()) {
        size_t start = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9')
            ++i;
        if (i == start)
            return false;
        ++parts;
        if (i < v.size() && v[i++] != '.')
            return false;
        if (i == v.size() && v.back() == '.')
            return false;
    }
    return parts == 4;
}

// Splits on dots. check_own_row compares the vectors lexicographically, so 17.6.272.x counts as
// older than 18.5.280.y.
std::vector<int> version_numbers(const std::string &v)
{
    std::vector<int> out;
    std::istringstream in(v);
    std::string part;
    while (std::getline(in, part, '.'))
        out.push_back(std::stoi(part));
    return out;
}

// Strips one trailing A, B or 2, then needs one capital followed by at least one lowercase letter.
// "BrantleB" and "Brantle2" pass; "Brantle2B" keeps "Brantle2" and fails, and "X" fails.
bool board_form(const std::string &b)
{
    std::string w = b;
    if (!w.empty() && (w.back() == 'A' || w.back() == 'B' || w.back() == '2'))
        w.pop_back();
    if (w.size() < 2 || w[0] < 'A' || w[0] > 'Z')
        return false;
    return std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// These products take the _3ANT_ file name and a board word; 60, 62 and 63 are left out.
bool is_3ant(const data_row &r)
{
    return r.chip == "BCM4377B2" && in_set("52-59,61,80-83", r.product);
}

// The file name the row must have, from its chip, version, board, vendor and
// the date of its firmware line.
std::string expected_file(const data_row &r, const std::string &date)
{
    // Cases are tried in order and the first match wins. The final return covers BCM4387C2, and
    // BCM4387C0 outside products 68 and 69.
    const std::string &c = r.chip, &b = r.board;
    const std::string v = vendor_word(r.vendor), head = c + "_" + r.version;
    const int p = r.product;
    if (c == "ORVEX_VS2")
        return "zax_velspar2_init.hcd";
    if (c == "BCM43452A2" || c == "BCM4357B1")
        return head + "_" + b + "_OS_" + v + "_" + date + ".hcd";
    if (c == "BCM4350C5" && p <= 4)
        return head + "_" + b + "_OS_" + v + "_BM_MCC_" + date + ".hcd";
    // For BCM4350C2, the STC and ST suffixes apply to products 42 and 43 only when the vendor is
    // not TY. TY rows fall through to the plain BCM4350C2 form below.
    if ((c == "BCM4350C5" && (p == 40 || p == 44)) || (c == "BCM4350C2" && p == 42 && r.vendor != "TY"))
        return head + "_" + b + "_OS_" + v + "_STC_" + date + ".hcd";
    if ((c == "BCM4350C5" && (p == 41 || p == 45)) || (c == "BCM4350C2" && p == 43 && r.vendor != "TY"))
        return head + "_" + b + "_OS_" + v + "_ST_" + date + ".hcd";
    if (c == "BCM4350C2")
        return head + "_" + b + "_OS_" + v + "_" + date + ".hcd";
    if (c == "BCM4355C0" || c == "BCM4355C1")
        return head + "_" + b + "_OS_" + v + "_MCC_TRS_" + date + ".hcd";
    if (c == "BCM4355B3")
        return head + "_" + b + "_OS_" + v + "_MCC_ES_" + date + ".hcd";
    if (c == "BCM4377B2" && is_3ant(r))
        return head + "_PCIE_" + b + "_OS_" + v + "_3ANT_" + date + ".bin";
    if (c == "BCM4377B2" || c == "BCM4378B1")
        return head + "_PCIE_" + b + "_OS_" + v + "_" + date + ".bin";
    if (c == "BCM4387B0")
        return head + "_PCIE_" + b + "_rFEM_MFG_BX_" + v + "_" + date + ".bin";
    if (c == "BCM4387C0" && (p == 68 || p == 69))
        return head + "_PCIE_" + b + "_rFEM_MFG_" + v + "_" + date + ".bin";
    return head + "_PCIE_" + b + "_CLPC_OS_" + v + "_" + date + ".bin";
}

// The three forms differ only in what surrounds the board: form 2 allows any text after the board,
// and form 3 fixes PCIE before it and CLPC after it.
std::string expected_pattern(const data_row &r, ptb_form form)
{
    const std::string v = vendor_word(r.vendor);
    switch (form) {
    case PTB_FORM1: return r.chip + "_*_" + r.board + "_OS_" + v + "_*";
    case PTB_FORM2: return r.chip + "_*_" + r.board + "_*_OS_" + v + "_*";
    case PTB_FORM3: return r.chip + "_*_PCIE_" + r.board + "_CLPC_OS_" + v + "_*";
    default: return "";
    }
}

// A pattern matching none of the three forms comes back as PTB_ABSENT. It is then counted with the
// absent patterns, while check_row_ptb_pattern reports it separately.
ptb_form form_of(const data_row &r)
{
    if (!r.ptb_present)
        return PTB_ABSENT;
    if (r.ptb_pattern.empty())
        return PTB_EMPTY;
    for (ptb_form f : {PTB_FORM1, PTB_FORM2, PTB_FORM3})
        if (r.ptb_pattern == expected_pattern(r, f))
            return f;
    return PTB_ABSENT; // no form: reported by the caller
}

// Returns -1 when the lengths differ, else the number of differing positions, with first and last
// getting the lowest and highest. Buffers differing at 3 and 9 give 2, first 3 and last 9.
int differing_bytes(const bytes &a, const bytes &b, size_t *first = nullptr, size_t *last = nullptr)
{
    if (a.size() != b.size())
        return -1;
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            if (n == 0 && first)
                *first = i;
            if (last)
                *last = i;
            ++n;
        }
    return n;
}

// What the checks of one release count over its rows, for its totals.
struct release_tally {
    std::set<std::string> keys;
    std::map<int, std::set<std::string>> chips_of;
    // Rows per product; its size is the release's number of products.
    std::map<int, int> rows_of;
    // Products in the order of their first row, for check_products.
    std::vector<int> first_order;
    std::map<std::string, const data_row *> by_file;
    std::map<std::string, std::string> file_of_version;
    // Keyed by product hash, so each product must register the same blob bytes on every row.
    std::map<std::string, const bytes *> key_blob;
    std::set<std::string> embedded_files, external_files;
    std::set<bytes> distinct_blobs;
    int embedded_rows = 0, registrations = 0, forms[5] = {};
    int64_t embedded_bytes = 0;
    // Rows per triple, keyed by boot name.
    std::map<std::string, int> triple_rows;
};

// Product, labels, key and size.
void check_row_identity(const catalogue_data &data, const data_row &r, const std::string &at, release_tally &t,
                        check_log &log)
{
    if (!data.hashes.count(r.product))
        log.fail(at, "product " + std::to_string(r.product) + " has no product hash");
    if (!one_of(r.chip, chip_labels, std::size(chip_labels)))
        log.fail(at, "chip label \"" + r.chip + "\" is not one of the catalogue's 13 labels");
    if (!one_of(r.vendor, vendor_labels, std::size(vendor_labels)))
        log.fail(at, "vendor label \"" + r.vendor + "\" is not one of MUR, USI, TDK, TY, STA, ALL");
    // A second row with the same product, chip and vendor fails, but it still counts in the
    // tallies that follow.
    if (!t.keys.insert(row_key(r)).second)
        log.fail(at, "a second row for product, chip and vendor " + row_key(r));
    // A product is recorded in first_order only at its first row.
    if (!t.rows_of.count(r.product))
        t.first_order.push_back(r.product);
    ++t.rows_of[r.product];
    t.chips_of[r.product].insert(r.chip);
    if (r.vendor == "ALL" && r.chip != "ORVEX_VS2")
        log.fail(at, "vendor label ALL on a row of " + r.chip);
    // The size must be a positive value that fits a 32-bit signed integer.
    if (r.size < 1 || r.size > INT32_MAX)
        log.fail(at, "size " + std::to_string(r.size) + " is no positive 32-bit number");
}

void check_row_sequences(const data_row &r, const std::string &at, release_tally &t, check_log &log)
{
    const sequence_triple *triple = nullptr;
    for (const auto &s : triples)
        if (r.boot == s.boot)
            triple = &s;
    // A boot name found in no triple fails the same way as a wrong init or deep-sleep sequence.
    if (!triple || r.init != triple->init || r.deepsleep != triple->deepsleep)
        log.fail(at, "sequences " + r.boot + ", " + r.init + ", " + r.deepsleep + " are no catalogue triple");
    else
        ++t.triple_rows[triple->boot];
}

// Kind, image and file.
void check_row_image(const data_row &r, const std::string &at, release_tally &t, check_log &log)
{
    // UART chips and ORVEX_VS2 must embed their image; every other chip takes a .bin file.
    const bool uart = transport_of(r.chip) == "uart" || r.chip == "ORVEX_VS2";
    if (r.embedded != uart)
        log.fail(at, r.chip + " rows must be " + (uart ? "embedded" : "file") + " rows");
    if (r.embedded) {
        ++t.embedded_rows;
        t.embedded_bytes += static_cast<int64_t>(r.image.size());
        t.embedded_files.insert(r.file);
        if (static_cast<int64_t>(r.image.size()) != r.size)
            log.fail(at, "image is " + std::to_string(r.image.size()) + " bytes, size says " +
                             std::to_string(r.size));
        if (r.file.size() < 4 || r.file.compare(r.file.size() - 4, 4, ".hcd") != 0)
            log.fail(at, "embedded file name does not end \".hcd\"");
        if (r.ptb_present)
            log.fail(at, "an embedded row has a PTB pattern");
        // ORVEX_VS2 images are checked as H4 records, the others as an HCD stream.
        std::string e = r.chip == "ORVEX_VS2" ? zax_records_error(r.image) : hcd_stream_error(r.image);
        if (!e.empty())
            log.fail(at, "image " + e);
    } else {
        t.external_files.insert(r.file);
        if (r.file.size() < 4 || r.file.compare(r.file.size() - 4, 4, ".bin") != 0)
            log.fail(at, "file name does not end \".bin\"");
        if (static_cast<int64_t>(r.image.size()) != r.size || r.sha256.size() != 64)
            log.fail(at, "the stand-in file is not of the row's size");
    }
    // The first row that names a file is kept. Later rows with the same name must match its size
    // and bytes.
    auto [it, fresh] = t.by_file.emplace(r.file, &r);
    if (!fresh && (it->second->size != r.size || it->second->image != r.image))
        log.fail(at, "names the file of line " + std::to_string(it->second->line) +
                         " with other bytes or another size");
    if (!r.version.empty()) {
        // A chip and version pair must name one file throughout the release.
        auto [v, new_version] = t.file_of_version.emplace(r.chip + " " + r.version, r.file);
        if (!new_version && v->second != r.file)
            log.fail(at, "firmware " + r.chip + " " + r.version + " names two files");
    }
}

// Firmware line, version, board and file name.
void check_row_firmware_line(const release_data &rel, const data_row &r, const std::string &at, check_log &log)
{
    if (r.chip == "ORVEX_VS2") {
        if (!r.version.empty() || !r.board.empty())
            log.fail(at, "ORVEX_VS2 rows carry no version and no board");
        if (r.file != "zax_velspar2_init.hcd")
            log.fail(at, "ORVEX_VS2 rows name \"zax_velspar2_init.hcd\"");
    } else {
        if (!version_form(r.version))
            log.fail(at, "version \"" + r.version + "\" is not four numbers joined by dots");
        if (!board_form(r.board))
            log.fail(at, "board \"" + r.board + "\" is not a word with at most a variant A, B or 2");
        // A malformed version skips the lookup and is also reported as on no line, so it yields
        // two messages.
        const firmware_line *l = version_form(r.version) ? line_of(rel.release, r) : nullptr;
        if (!l)
            log.fail(at, "version " + r.version + " is on no firmware line of " + r.chip + " for product " +
                             std::to_string(r.product));
        else if (r.file != expected_file(r, l->date))
            log.fail(at, "file name " + r.file + " is not of the form " + expected_file(r, l->date));
    }
    // These board words may appear only in names that hold _3ANT_.
    for (const char *word : {"Brantle", "Quillet", "SorrelB"}) {
        bool has = r.file.find(word) != std::string::npos;
        if (has && r.file.find("_3ANT_") == std::string::npos)
            log.fail(at, std::string("board word ") + word + " in a name without _3ANT");
    }
    if (is_3ant(r)) {
        // Products 52-55, 82 and 83 need Brantle, 61 needs SorrelB, and the remaining is_3ant
        // products (56-59, 80 and 81) need Quillet.
        const char *word = in_set("52-55,82,83", r.product) ? "Brantle"
                           : r.product == 61                ? "SorrelB"
                                                            : "Quillet";
        if (r.file.find(word) == std::string::npos)
            log.fail(at, std::string("the file name lacks the board word ") + word);
    }
    if (r.file.find("Gavotte") != std::string::npos)
        log.fail(at, "no file name holds the board word Gavotte");
}

void check_row_ptb_pattern(const data_row &r, const std::string &at, release_tally &t, check_log &log)
{
    ptb_form f = form_of(r);
    if (r.ptb_present && !r.ptb_pattern.empty() && f == PTB_ABSENT)
        log.fail(at, "PTB pattern \"" + r.ptb_pattern + "\" is of no form");
    // An empty pattern is exempt from the vendor word check.
    if (r.ptb_present && r.ptb_pattern.find(vendor_word(r.vendor)) == std::string::npos && !r.ptb_pattern.empty())
        log.fail(at, "PTB pattern lacks the vendor word " + vendor_word(r.vendor));
    // The count follows form_of's result, so an unmatched pattern adds to the absent total.
    ++t.forms[f];
}

// The regulatory registration after the row.
void check_row_regulatory(const catalogue_data &data, const release_data &rel, const data_row &r,
                          const std::string &at, release_tally &t, check_log &log)
{
    // Rows of these four chips always register a blob after them; rows of all other chips never
    // do.
    const bool wants_blob =
        r.chip == "BCM4355C0" || r.chip == "BCM4357B1" || r.chip == "BCM4355C1" || r.chip == "ORVEX_VS2";
    if (wants_blob != !r.blob.empty())
        log.fail(at, wants_blob ? "a row of " + r.chip + " is followed by a regulatory registration"
                                : "only rows of BCM4355C0, BCM4357B1, BCM4355C1 and ORVEX_VS2 register a blob");
    if (r.blob.empty())
        return;
    ++t.registrations;
    auto b = rel.blobs.find(r.blob);
    if (b == rel.blobs.end()) {
        log.fail(at, "blob " + r.blob + " is not in blobs.tsv");
        return;
    }
    const data_blob &blob = b->second;
    const bool zax = r.chip == "ORVEX_VS2";
    // bcm blobs must be 210 bytes and zax blobs 187. Both the stored length and the data's size
    // must match.
    if (blob.kind != (zax ? "zax" : "bcm") || blob.length != (zax ? 187 : 210) ||
        static_cast<int64_t>(blob.data.size()) != blob.length)
        log.fail(at, "blob " + r.blob + " must be " + (zax ? "187 bytes of zax" : "210 bytes of bcm") +
                         " power table");
    if (zax && !zax_power_table_error(blob.data).empty())
        log.fail(at, "blob " + r.blob + " " + zax_power_table_error(blob.data));
    const std::string hash = data.hashes.count(r.product) ? data.hashes.at(r.product) : "";
    // The first registration for a hash keeps a pointer into the release's blob map. Later ones
    // for the same hash must have equal bytes.
    auto [k, first] = t.key_blob.emplace(hash, &blob.data);
    if (!first && *k->second != blob.data)
        log.fail(at, "product " + std::to_string(r.product) + " registers two different blobs");
    // The distinct blob contents, which must number 18 for release 146.
    t.distinct_blobs.insert(blob.data);
}

// Products: numbered by first registration, one chip each but the named ones.
void check_products(const release_data &rel, release_tally &t, check_log &log)
{
    const std::string rows_file = rel.dir + "/rows.tsv";
    // First appearances must strictly ascend: rows of products 1, 1, 2, 5, 3 fail at product 3.
    for (size_t i = 1; i < t.first_order.size(); ++i)
        if (t.first_order[i] <= t.first_order[i - 1])
            log.fail(rows_file, "product " + std::to_string(t.first_order[i]) +
                                    " is first registered after product " + std::to_string(t.first_order[i - 1]));
    for (const auto &[product, chips] : t.chips_of) {
        // Products 25-28, 68 and 69 need rows of exactly the three BCM4387 chips; every other
        // product needs exactly one chip.
        bool several = in_set("25-28,68,69", product);
        std::set<std::string> bcm4387 = {"BCM4387B0", "BCM4387C0", "BCM4387C2"};
        if (several ? chips != bcm4387 : chips.size() != 1)
            log.fail(rows_file, "product " + std::to_string(product) +
                                    (several ? " must have rows of BCM4387B0, BCM4387C0 and BCM4387C2"
                                             : " has rows of several chips"));
    }
    // An ALL row must be its product's only row.
    for (const auto &r : rel.rows)
        if (r.vendor == "ALL" && t.rows_of[r.product] != 1)
            log.fail(where(rel, r), "a product with an ALL row has other rows");
    for (const auto &r : rel.rows)
        if (r.vendor == "ALL" && r.product != 84 && r.product != 85)
            log.fail(where(rel, r), "only products 84 and 85 have ALL rows");
}

// The release's totals against its counts.
void check_totals(const release_data &rel, release_tally &t, check_log &log)
{
    const release_counts *want = nullptr;
    for (const auto &c : counts)
        if (c.release == rel.release)
            want = &c;
    const std::string rows_file = rel.dir + "/rows.tsv";
    auto expect = [&](const std::string &what, int64_t have, int64_t should) {
        if (have != should)
            log.fail(rows_file, what + " is " + std::to_string(have) + ", not " + std::to_string(should));
    };
    expect("the number of rows", static_cast<int64_t>(rel.rows.size()), want->rows);
    expect("the number of products", static_cast<int64_t>(t.rows_of.size()), want->products);
    expect("the number of regulatory registrations", t.registrations, want->registrations);
    expect("the number of regulatory keys", static_cast<int64_t>(t.key_blob.size()), want->keys);
    expect("the number of embedded rows", t.embedded_rows, want->embedded_rows);
    expect("the bytes of all embedded images", t.embedded_bytes, want->embedded_bytes);
    expect("the number of distinct embedded files", static_cast<int64_t>(t.embedded_files.size()),
           want->embedded_files);
    expect("the number of distinct external files", static_cast<int64_t>(t.external_files.size()),
           want->external_files);
    const char *form_names[5] = {"absent PTB patterns", "empty PTB patterns", "form-1 PTB patterns",
                                 "form-2 PTB patterns", "form-3 PTB patterns"};
    for (int f = 0; f < 5; ++f)
        expect(std::string("the number of ") + form_names[f], t.forms[f], want->forms[f]);
    // triple_rows is read with operator[], so a triple no row booted with counts as 0 and is still
    // checked.
    for (const auto &triple : triples)
        expect(std::string("the number of rows booting with ") + triple.boot, t.triple_rows[triple.boot],
               rel.release == 146 ? triple.rows146 : rel.release == 142 ? triple.rows142 : triple.rows136);
    // Only release 146 has a required number of distinct blobs.
    if (rel.release == 146)
        expect("the number of distinct regulatory blobs", static_cast<int64_t>(t.distinct_blobs.size()), 18);
}

// The checks that hold for every release: each row, in order, then its
// products and totals.
void check_release(const catalogue_data &data, const release_data &rel, check_log &log)
{
    // One tally per release, filled row by row. Products and totals are checked only after the
    // last row, because they read the complete tally.
    release_tally tally;
    for (const data_row &r : rel.rows) {
        const std::string at = where(rel, r);
        check_row_identity(data, r, at, tally, log);
        check_row_sequences(r, at, tally, log);
        check_row_image(r, at, tally, log);
        check_row_firmware_line(rel, r, at, log);
        check_row_ptb_pattern(r, at, tally, log);
        check_row_regulatory(data, rel, r, at, tally, log);
    }
    check_products(rel, tally, log);
    check_totals(rel, tally, log);
}

// The current release's row groups: rows, vendors, sizes, patterns, sequences, blobs.
void check_groups(const release_data &rel, check_log &log)
{
    // Rows are collected under the group they fell into, so each group's count and span can be
    // checked afterwards.
    std::map<const row_group *, std::vector<const data_row *>> members;
    for (const auto &r : rel.rows) {
        const row_group *g = group_of(r);
        if (!g) {
            log.fail(where(rel, r), "product " + std::to_string(r.product) + " has no " + r.chip + " rows");
            continue;
        }
        members[g].push_back(&r);
        const std::string at = where(rel, r);
        if (r.embedded != g->embedded)
            log.fail(at, "wrong kind of firmware for its group");
        if (std::string(g->vendors).find(r.vendor) == std::string::npos)
            log.fail(at, "vendor " + r.vendor + " is not one of its group's " + g->vendors);
        if (r.size < g->lo || r.size > g->hi)
            log.fail(at, "size " + std::to_string(r.size) + " is outside " + std::to_string(g->lo) + "-" +
                             std::to_string(g->hi));
        // Beyond the form, a form 1-3 group needs the exact pattern built from this row's chip,
        // board and vendor.
        if (form_of(r) != g->form || (g->form >= PTB_FORM1 && r.ptb_pattern != expected_pattern(r, g->form)))
            log.fail(at, "PTB pattern \"" + r.ptb_pattern + "\" is not its group's form");
        if (r.boot != g->boot)
            log.fail(at, "boot sequence " + r.boot + " is not its group's " + g->boot);
        if ((g->regulatory != 0) != !r.blob.empty())
            log.fail(at, "regulatory registration does not match its group");
    }
    // A group with no members gets an empty list here and fails on its row count.
    for (const auto &g : groups146) {
        const auto &m = members[&g];
        int64_t lo = INT64_MAX, hi = 0;
        for (const auto *r : m) {
            lo = std::min(lo, r->size);
            hi = std::max(hi, r->size);
        }
        const std::string name = std::string(g.chip) + " " + g.products;
        // The span is compared only when the count is right, so one wrong group gives one message.
        if (static_cast<int>(m.size()) != g.rows)
            log.fail(rel.dir + "/rows.tsv", "group " + name + " has " + std::to_string(m.size()) + " rows, not " +
                                                std::to_string(g.rows));
        else if (lo != g.lo || hi != g.hi)
            log.fail(rel.dir + "/rows.tsv", "group " + name + " spans " + std::to_string(lo) + "-" +
                                                std::to_string(hi) + ", not " + std::to_string(g.lo) + "-" +
                                                std::to_string(g.hi));
    }
}

// An older release's own rows: the firmware lines' rows, sizes and dates.
void check_own_lines(const release_data &rel, check_log &log)
{
    // Only lines of the given release count. Each line counts its rows, takes their smallest and
    // largest size, and needs the line's prefix on every version.
    for (const auto &l : lines) {
        if (l.release != rel.release)
            continue;
        int rows = 0;
        int64_t lo = INT64_MAX, hi = 0;
        for (const auto &r : rel.rows)
            if (r.chip == l.chip && in_set(l.products, r.product)) {
                ++rows;
                lo = std::min(lo, r.size);
                hi = std::max(hi, r.size);
                // The prefix includes the trailing dot, so "18.3.2780.1" does not pass as line
                // "18.3.278".
                if (r.version.rfind(std::string(l.line) + ".", 0) != 0)
                    log.fail(where(rel, r), "version " + r.version + " is not on the release's line " + l.line);
            }
        const std::string name = std::string(l.chip) + " " + l.line;
        if (rows != l.rows)
            log.fail(rel.dir + "/rows.tsv", "firmware line " + name + " has " + std::to_string(rows) +
                                                " rows, not " + std::to_string(l.rows));
        else if (lo != l.lo || hi != l.hi)
            log.fail(rel.dir + "/rows.tsv", "firmware line " + name + " spans " + std::to_string(lo) + "-" +
                                                std::to_string(hi) + ", not " + std::to_string(l.lo) + "-" +
                                                std::to_string(l.hi));
    }
}

// A row is its release's own row when a line of that release covers its chip and product, whatever
// its version.
bool own_row(int release, const data_row &r)
{
    for (const auto &l : lines)
        if (l.release == release && r.chip == l.chip && in_set(l.products, r.product))
            return true;
    return false;
}

// What an own row keeps of the current release's row with its key, and what it changes.
void check_own_row(const release_data &rel, const data_row &r, const data_row &cur, check_log &log)
{
    // Each own row is compared with the current release's row of the same key.
    const std::string at = where(rel, r);
    if (r.boot != cur.boot || r.init != cur.init || r.deepsleep != cur.deepsleep)
        log.fail(at, "an own row keeps the current release's sequences");
    if (r.ptb_present != cur.ptb_present || r.ptb_pattern != cur.ptb_pattern)
        log.fail(at, "an own row keeps the current release's PTB pattern");
    if (r.board != cur.board)
        log.fail(at, "an own row keeps the current release's board word " + cur.board);
    // Both the file name and the version must differ from the current row.
    if (r.file == cur.file || r.version == cur.version)
        log.fail(at, "an own row has another firmware version and file name");
    if (r.image == cur.image)
        log.fail(at, "an own row has other firmware bytes");
    auto a = version_numbers(r.version), b = version_numbers(cur.version);
    // Release 136 rows of products 46-51 must carry a newer version than 146, and every other own
    // row an older one. 17.6.272.x against 18.5.280.y counts as older.
    const bool newer = rel.release == 136 && r.product >= 46 && r.product <= 51;
    if (newer ? !(a > b) : !(a < b))
        log.fail(at, std::string("version ") + r.version + " must be " + (newer ? "newer" : "older") +
                         " than the current release's " + cur.version);
}

void check_release_142(const catalogue_data &data, const release_data &rel, check_log &log)
{
    // Release 142 must be 146 without the BCM4387C2 rows of products 70-77, that is 199 - 16 = 183
    // rows in the same order.
    const release_data &cur = *data.find(146);
    std::vector<const data_row *> expected;
    for (const auto &r : cur.rows)
        if (!(r.chip == "BCM4387C2" && r.product >= 70 && r.product <= 77))
            expected.push_back(&r);
    if (expected.size() != rel.rows.size()) {
        log.fail(rel.dir + "/rows.tsv", "holds other rows than the current release's without products 70-77");
        return;
    }
    int equal = 0, changed_byte = 0, own = 0;
    for (size_t i = 0; i < rel.rows.size(); ++i) {
        const data_row &r = rel.rows[i], &c = *expected[i];
        const std::string at = where(rel, r);
        // A row under a different key skips every other check for that row.
        if (row_key(r) != row_key(c)) {
            log.fail(at, "row " + row_key(r) + " stands where the current release has " + row_key(c));
            continue;
        }
        // Own rows must also differ in size from the current row.
        if (own_row(142, r)) {
            ++own;
            check_own_row(rel, r, c, log);
            if (r.size == c.size)
                log.fail(at, "an own row has another size");
            continue;
        }
        const bool same_values = r.file == c.file && r.size == c.size && r.boot == c.boot &&
                                 r.ptb_present == c.ptb_present && r.ptb_pattern == c.ptb_pattern &&
                                 r.version == c.version && r.blob == c.blob;
        // BCM4355C0 products 7-10 keep every value but differ in exactly one image byte, 678 bytes
        // before the end, and must still parse as an HCD stream. For a 90908-byte image that byte
        // is at position 90230.
        if (r.chip == "BCM4355C0" && r.product >= 7 && r.product <= 10) {
            size_t first = 0;
            if (!same_values || differing_bytes(r.image, c.image, &first) != 1 ||
                first != r.image.size() - 678 || !hcd_stream_error(r.image).empty())
                log.fail(at, "must be the current row with one image byte changed, 678 bytes before the end");
            else
                ++changed_byte;
        } else if (!same_values || r.image != c.image) {
            log.fail(at, "must equal the current release's row in every value");
        } else {
            ++equal;
        }
    }
    // The three kinds add up to every row: 79 + 8 + 96 = 183.
    if (equal != 79 || changed_byte != 8 || own != 96)
        log.fail(rel.dir + "/rows.tsv", "has " + std::to_string(equal) + " equal, " + std::to_string(changed_byte) +
                                            " one-byte and " + std::to_string(own) +
                                            " own rows, not 79, 8 and 96");
    // Regulatory registrations: the current release's, byte for byte.
    std::vector<bytes> a, b;
    // Blobs are compared in row order, so the same blobs registered in another order also fail.
    for (const auto &r : rel.rows)
        if (!r.blob.empty() && rel.blobs.count(r.blob))
            a.push_back(rel.blobs.at(r.blob).data);
    for (const auto &r : cur.rows)
        if (!r.blob.empty() && cur.blobs.count(r.blob))
            b.push_back(cur.blobs.at(r.blob).data);
    if (a != b)
        log.fail(rel.dir + "/blobs.tsv", "the regulatory registrations differ from the current release's");
}

void check_release_136(const catalogue_data &data, const release_data &rel, check_log &log)
{
    const release_data &cur = *data.find(146);
    // Release 136 keeps these products and drops every BCM4387 row, including the kept products'
    // BCM4387 rows.
    const auto kept = product_set("1-24,29-37,40-67,78-85");
    std::vector<const data_row *> expected;
    for (const auto &r : cur.rows)
        if (kept.count(r.product) && r.chip.rfind("BCM4387", 0) != 0)
            expected.push_back(&r);
    if (expected.size() != rel.rows.size()) {
        log.fail(rel.dir + "/rows.tsv", "holds other rows than the current release's products it keeps");
        return;
    }
    int equal_blobs = 0;
    for (size_t i = 0; i < rel.rows.size(); ++i) {
        const data_row &r = rel.rows[i], &c = *expected[i];
        const std::string at = where(rel, r);
        if (row_key(r) != row_key(c)) {
            log.fail(at, "row " + row_key(r) + " stands where the current release has " + row_key(c));
            continue;
        }
        if (r.vendor == "STA")
            log.fail(at, "release 136 has no STA rows");
        if (r.chip == "ORVEX_VS2") {
            // Product 85 keeps the image but runs the three empty sequences; product 84 must equal
            // the current row.
            const bool empty = r.product == 85;
            if (r.file != c.file || r.size != c.size || r.image != c.image || r.vendor != "ALL" ||
                r.boot != (empty ? "empty_boot_script" : c.boot) ||
                r.init != (empty ? "empty_init_script" : c.init) ||
                r.deepsleep != (empty ? "empty_deepsleep_script" : c.deepsleep))
                log.fail(at, empty ? "product 85 keeps its row but runs the three empty sequences"
                                   : "product 84's row equals the current release's");
        } else {
            check_own_row(rel, r, c, log);
            // BCM4350C5 is the one chip whose own rows keep the image size. Its bytes differ in
            // one or two positions, all below 750. A size change gives -1 from differing_bytes,
            // which n < 1 also catches.
            if (r.chip == "BCM4350C5") {
                size_t first = 0, last = 0;
                int n = differing_bytes(r.image, c.image, &first, &last);
                if (r.size != c.size || n < 1 || n > 2 || last >= 750)
                    log.fail(at, "a BCM4350C5 image keeps its size and differs in one or two of its first 750 bytes");
            } else if (r.size == c.size) {
                log.fail(at, "an own row has another size");
            }
        }
        // Only rows where both releases register a known blob are compared.
        if (!r.blob.empty() && rel.blobs.count(r.blob) && !c.blob.empty() && cur.blobs.count(c.blob)) {
            const bytes &mine = rel.blobs.at(r.blob).data, &theirs = cur.blobs.at(c.blob).data;
            // The blob of products 36 and 37 must differ from the current release's in 14 or 15
            // bytes.
            if (r.product == 36 || r.product == 37) {
                int n = differing_bytes(mine, theirs);
                if (n != 14 && n != 15)
                    log.fail(at, "the own blob of products 36 and 37 differs in 14 or 15 bytes");
            } else if (mine == theirs) {
                ++equal_blobs;
            } else {
                log.fail(at, "the blob equals the current release's");
            }
        }
    }
    // Release 136 registers 52 blobs. The four rows of products 36 and 37 are left out, which
    // leaves 48.
    if (equal_blobs != 48)
        log.fail(rel.dir + "/blobs.tsv",
                 std::to_string(equal_blobs) + " regulatory registrations equal the current release's, not 48");
}

} // namespace

void check_data(catalogue_data &data, check_log &log)
{
    // seen holds the hashes met so far, so two products sharing a hash fail.
    std::set<std::string> seen;
    // Products 1 to 85 each need a hash of 40 lowercase hex digits.
    for (int p = 1; p <= 85; ++p) {
        auto it = data.hashes.find(p);
        if (it == data.hashes.end()) {
            log.fail("products.tsv", "product " + std::to_string(p) + " has no hash");
            continue;
        }
        const std::string &h = it->second;
        if (h.size() != 40 || !std::all_of(h.begin(), h.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            log.fail("products.tsv", "hash of product " + std::to_string(p) + " is not 40 lowercase hex digits");
        if (!seen.insert(h).second)
            log.fail("products.tsv", "hash of product " + std::to_string(p) + " is another product's");
    }
    // This catches products listed beyond 1-85, which the loop above never visits.
    if (data.hashes.size() != 85)
        log.fail("products.tsv", "lists " + std::to_string(data.hashes.size()) + " products, not 85");
    // Per-release checks run first, then the cross-release ones, all logging into the same list.
    for (const auto &rel : data.releases)
        check_release(data, rel, log);
    // Group checks apply only to release 146, and own-line checks only to 142 and 136.
    check_groups(*data.find(146), log);
    check_own_lines(*data.find(142), log);
    check_own_lines(*data.find(136), log);
    // The older releases are compared with 146 row by row and blob by blob.
    check_release_142(data, *data.find(142), log);
    check_release_136(data, *data.find(136), log);
}

} // namespace catgen
