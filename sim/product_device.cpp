/*
 * Reads a release's tab-separated product catalogue and turns one of its rows into a simulated
 * device. sim_product_rows parses products.tsv under the release's catalogue folder, and
 * sim_product_list groups those rows by product number. sim_product_build picks a chip, then a
 * row, copies the base profile for the row's transport, and rewrites its properties, device types,
 * Wi-Fi module service, UART identity and firmware list. The helpers fill the caller's
 * sim_product_device in a fixed order, and later steps read fields that earlier ones set
 * (hash_bytes, vendor_text, chipset), so that order matters.
 */
#include "product_device.h"

#include "platform/product_identity.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// Maps a row's vendor label to the text put in the WifiVendor property and to the letter used
// after V= in the module information; a label missing here leaves vendor_text empty.
struct vendor_row {
    std::string_view label, text, module_letter;
};
constexpr vendor_row vendors[] = {
    {"MUR", "Murata", "m"}, {"USI", "USI", "u"}, {"TY", "Taiyo", "y"}, {"TDK", "TDK", "t"}, {"STA", "STATS", "g"},
};

// The only releases sim_product_rows accepts; each names a folder r<release> under the catalogue
// directory.
constexpr std::string_view releases[] = {"146", "142", "136"};

// Empty fields between tabs are kept, so column positions stay fixed; getline drops a trailing
// empty field, e.g. "a\t\tb" gives three fields but "a\t" gives one.
std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

// Example: release "142" gives STRELKIT_CATALOGUE_DIR followed by "/r142".
std::string catalogue_dir(const std::string &release) { return std::string(STRELKIT_CATALOGUE_DIR) + "/r" + release; }

// Needs exactly 40 characters and decodes them two at a time with %2x into 20 bytes; returns false
// when a pair yields no hex value.
bool hex_bytes(const std::string &hex, std::string &bytes)
{
    if (hex.size() != 40)
        return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1)
            return false;
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

// Comma-separated in set order, so sorted; used in error messages that list the choices.
std::string join(const std::set<std::string> &words)
{
    std::string text;
    for (const auto &w : words)
        text += (text.empty() ? "" : ", ") + w;
    return text;
}

} // namespace

// The release is checked before any file access. Empty lines and lines starting with '#' are
// skipped; any other line with fewer than 17 tab fields fails the whole read, leaving rows with
// what was parsed so far.
bool sim_product_rows(const std::string &release, std::vector<sim_product_row> &rows, std::string &error)
{
    bool known = false;
    for (auto r : releases)
        known = known || r == release;
    if (!known) {
        error = "unknown release " + release + " (146, 142 or 136)";
        return false;
    }
    const std::string path = catalogue_dir(release) + "/products.tsv";
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    // Cleared only after the file opened, so a failed open leaves the caller's vector as it was.
    rows.clear();
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto f = split_tabs(line);
        if (f.size() < 17) {
            error = path + ": a row with " + std::to_string(f.size()) + " fields";
            return false;
        }
        sim_product_row row;
        // Column 0 is not read; atoi turns a non-numeric product column into 0.
        row.product = std::atoi(f[1].c_str());
        row.hash = f[2];
        row.chip = f[3];
        row.vendor = f[4];
        row.transport = f[5];
        row.kind = f[6];
        row.file = f[7];
        row.ptb_file = f[15];
        rows.push_back(std::move(row));
    }
    return true;
}

// A map keyed by product number gives ascending order, and each product's chips form a sorted set
// without duplicates. Example: rows (7, h, BCM4387C2), (3, g, X), (7, h, BCM4355C0) give
// "3\tg\tX\n7\th\tBCM4355C0,BCM4387C2\n".
bool sim_product_list(const std::string &release, std::string &text, std::string &error)
{
    std::vector<sim_product_row> rows;
    if (!sim_product_rows(release, rows, error))
        return false;
    std::map<int, std::pair<std::string, std::set<std::string>>> products;
    for (const auto &r : rows) {
        auto &p = products[r.product];
        // Each row overwrites the hash, so a product shows the hash of its last row.
        p.first = r.hash;
        p.second.insert(r.chip);
    }
    text.clear();
    for (const auto &[number, p] : products) {
        std::string chips;
        for (const auto &c : p.second)
            chips += (chips.empty() ? "" : ",") + c;
        text += std::to_string(number) + "\t" + p.first + "\t" + chips + "\n";
    }
    return true;
}

namespace {

// The product's chip: the one asked for, or its only one.
bool pick_chip(const sim_product_request &request, const std::vector<sim_product_row> &rows, std::string &chip,
               std::string &error)
{
    std::set<std::string> chips;
    for (const auto &r : rows)
        if (r.product == request.product)
            chips.insert(r.chip);
    // No row has the product at all: fail before looking at the requested chip.
    if (chips.empty()) {
        error = "release " + request.release + " has no product " + std::to_string(request.product) +
                " (see --list-products)";
        return false;
    }
    chip = request.chip;
    // An empty chip request is resolved only when the product has exactly one chip.
    if (chip.empty()) {
        if (chips.size() > 1) {
            error = "product " + std::to_string(request.product) + " has several chips; pick one with --chip: " +
                    join(chips);
            return false;
        }
        chip = *chips.begin();
    } else if (chips.count(chip) == 0) {
        error = "product " + std::to_string(request.product) + " has no chip " + chip + "; its chips: " + join(chips);
        return false;
    }
    return true;
}

// The chip's first row, or its first of the vendor asked for.
const sim_product_row *pick_row(const sim_product_request &request, const std::vector<sim_product_row> &rows,
                                const std::string &chip, std::string &error)
{
    // Keeps the first matching row in file order but scans on, so the error can list every vendor
    // of the chip.
    const sim_product_row *row = nullptr;
    std::set<std::string> vendor_labels;
    for (const auto &r : rows) {
        if (r.product != request.product || r.chip != chip)
            continue;
        vendor_labels.insert(r.vendor);
        if (row == nullptr && (request.vendor.empty() || r.vendor == request.vendor))
            row = &r;
    }
    if (row == nullptr)
        error = "product " + std::to_string(request.product) + " " + chip + " has no vendor " + request.vendor +
                "; its vendors: " + join(vendor_labels);
    return row;
}

// The base profile of the row's transport, named after the product.
const sim_profile *start_from_base(const sim_product_request &request, const sim_product_row &row,
                                   const std::string &chip, sim_product_device &out, std::string &error)
{
    // Transport "pcie" picks pcie-bcm, "orvexbt" picks orvexbt-zax, and anything else, "uart"
    // included, picks uart-bcm.
    const char *base_name = row.transport == "pcie" ? "pcie-bcm" : row.transport == "orvexbt" ? "orvexbt-zax" : "uart-bcm";
    const sim_profile *base = sim_profile_find(base_name);
    // The row's hash is decoded into out.hash_bytes here; a hash that is not 40 hex digits fails
    // the same way as a missing base.
    if (base == nullptr || !hex_bytes(row.hash, out.hash_bytes)) {
        error = "product " + std::to_string(request.product) + ": no base profile or a malformed hash";
        return nullptr;
    }
    // A copy of the base, so later edits touch only out.profile; its name and description are then
    // taken from out's own strings.
    out.profile = *base;
    // The chip's own address differs from the device tree's, so that what
    // the chip ends up with shows whether the tool set it.
    out.profile.chip.bd_addr = {0x00, 0x00, 0x00, 0x00, 0x1a, 0x00};
    // Example: release 146, product 7, chip BCM4387C2, vendor ALL on pcie gives "product-7" and
    // "release 146 product 7 BCM4387C2 ALL (pcie-bcm)".
    out.name = "product-" + std::to_string(request.product);
    out.description = "release " + request.release + " product " + std::to_string(request.product) + " " + chip + " " +
                      row.vendor + " (" + base_name + ")";
    out.profile.name = out.name;
    out.profile.description = out.description;
    return base;
}

// The row's Wi-Fi vendor text and module letter; the maker's own rows have none.
bool set_vendor(const sim_product_row &row, bool maker, sim_product_device &out, std::string_view &module_letter,
                std::string &error)
{
    // Defaults to "m", so an unlisted label keeps that letter.
    module_letter = "m";
    for (const auto &v : vendors)
        if (v.label == row.vendor) {
            out.vendor_text = v.text;
            module_letter = v.module_letter;
        }
    // Rows with vendor ALL may lack a vendor text; any other unlisted label fails the build.
    if (!maker && out.vendor_text.empty()) {
        error = "row vendor " + row.vendor + " names no Wi-Fi vendor";
        return false;
    }
    return true;
}

// The base's property answers with the row's product hash, Wi-Fi vendor and chipset.
void set_properties(const sim_profile &base, bool maker, bool broadcom, sim_product_device &out)
{
    // Walks the base's properties in order: ProductHash gets the decoded row hash, WifiVendor is
    // dropped for ALL rows, WifiChipset is dropped for chips not labelled BCM, and the rest are
    // copied unchanged.
    out.properties.clear();
    for (const auto &value : base.properties) {
        if (value.key == "ProductHash")
            out.properties.push_back({value.key, out.hash_bytes});
        else if (value.key == "WifiVendor") {
            if (!maker)
                out.properties.push_back({value.key, out.vendor_text, SIM_VALUE_TEXT});
        } else if (value.key == "WifiChipset") {
            if (broadcom)
                out.properties.push_back({value.key, out.chipset, SIM_VALUE_TEXT});
        } else
            out.properties.push_back(value);
    }
    out.profile.properties = out.properties;
}

// Rows with vendor ALL get only the first entry of ORVEX_DEVICE_TYPES_1; other rows keep the
// base's device types.
void set_device_types(const sim_profile &base, bool maker, sim_product_device &out)
{
    out.device_types.clear();
    if (maker)
        out.device_types.push_back(ORVEX_DEVICE_TYPES_1[0]);
    else
        out.device_types.assign(base.device_types.begin(), base.device_types.end());
    out.profile.device_types = out.device_types;
}

// The Wi-Fi driver's module information carries the revision.
void set_wlan_module(const sim_profile &base, std::string_view module_letter, const std::string &revision,
                     sim_product_device &out)
{
    // Example: letter "u", chipset "4387" and revision "C2" give "M=SIM V=u s=C2 P=4387".
    out.module_info = "M=SIM V=" + std::string(module_letter) + " s=" + revision + " P=" + out.chipset;
    out.wlan_properties = {{"ModuleInfo", out.module_info, SIM_VALUE_TEXT}};
    out.services.assign(base.services.begin(), base.services.end());
    // Only services named OrvexBCMWLANCore get the new properties; the others keep the base's.
    for (auto &service : out.services)
        if (service.name == "OrvexBCMWLANCore")
            service.properties = out.wlan_properties;
    out.profile.services = out.services;
}

// A UART chip answers with the LMP subversion the tool names it by (the
// tool's own table of UART chips); the local name "<label> UART" also holds
// the texts some labels need.
bool set_uart_identity(const std::string &chip, sim_product_device &out, std::string &error)
{
    // Scans all of BROADCOM_PARTS and keeps the last part whose label equals the chip.
    const broadcom_part *part = nullptr;
    for (const auto &p : BROADCOM_PARTS)
        if (p.label == chip)
            part = &p;
    if (part == nullptr) {
        error = "no LMP subversion names the UART chip " + chip;
        return false;
    }
    // Example: chip BCM4355C0 gets the local name "BCM4355C0 UART".
    out.local_name = chip + " UART";
    out.profile.chip.lmp_subversion = part->subversion;
    out.profile.chip.local_name = out.local_name;
    return true;
}

// The row's firmware and PTB files, from the release's generated firmware folder.
void set_firmware_files(const sim_product_request &request, const sim_product_row &row, sim_product_device &out)
{
    // Only rows of kind "file" name a firmware file, and a PTB column of "-" means no PTB file.
    const std::string folder = catalogue_dir(request.release) + "/firmware/";
    out.firmware_files.clear();
    if (row.kind == "file")
        out.firmware_files.push_back(folder + row.file);
    if (row.ptb_file != "-")
        out.firmware_files.push_back(folder + row.ptb_file);
}

} // namespace

// Any failing step returns false with error set and leaves out partly filled.
bool sim_product_build(const sim_product_request &request, sim_product_device &out, std::string &error)
{
    std::vector<sim_product_row> rows;
    if (!sim_product_rows(request.release, rows, error))
        return false;
    std::string chip;
    if (!pick_chip(request, rows, chip, error))
        return false;
    const sim_product_row *row = pick_row(request, rows, chip, error);
    if (row == nullptr)
        return false;
    // pick_row points into the local rows, so the row is copied into out and the helpers read
    // out.row.
    out.row = *row;
    const sim_profile *base = start_from_base(request, out.row, chip, out, error);
    if (base == nullptr)
        return false;

    // Vendor label ALL marks the maker's own rows.
    const bool maker = out.row.vendor == "ALL";
    const bool broadcom = chip.starts_with("BCM");
    std::string_view module_letter;
    if (!set_vendor(out.row, maker, out, module_letter, error))
        return false;
    // A Broadcom label is "BCM", the chipset digits, then the two-character revision.
    std::string revision;
    // Example: "BCM4355C0" has 9 characters, so chipset is substr(3, 4) = "4355" and revision
    // "C0"; a label of 5 or fewer characters leaves both empty.
    if (broadcom && chip.size() > 5) {
        out.chipset = chip.substr(3, chip.size() - 5);
        revision = chip.substr(chip.size() - 2);
    }
    set_properties(*base, maker, broadcom, out);
    set_device_types(*base, maker, out);
    // Chips not labelled BCM keep the base's services in out.profile.
    if (broadcom)
        set_wlan_module(*base, module_letter, revision, out);
    // Set only for transport "uart"; a pcie or orvexbt row skips it even with a BCM chip.
    if (out.row.transport == "uart" && !set_uart_identity(chip, out, error))
        return false;
    set_firmware_files(request, out.row, out);
    return true;
}
