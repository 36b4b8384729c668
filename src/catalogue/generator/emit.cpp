// Writes one release's registration code, images, stand-in files and product list.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "catalogue_data.h"

namespace catgen {
namespace fs = std::filesystem;

namespace {

bool write_file(const fs::path &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

bool write_text(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Data texts hold letters, digits and a few marks; anything else is escaped.
std::string c_string(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '?')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c > 0x7e) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string asm_path(const fs::path &path)
{
    std::string out;
    for (char c : path.string()) {
        if (c == '"' || c == '\\')
            out += "\\\\";
        out += c;
    }
    return out;
}

} // namespace

bool emit_release(const catalogue_data &data, const release_data &rel, const std::string &out_root,
                  std::string &error)
{
    const std::string tag = "r" + std::to_string(rel.release);
    const fs::path dir = fs::absolute(fs::path(out_root) / tag);
    std::error_code ec;
    for (const char *sub : {"images", "blobs", "firmware"})
        fs::create_directories(dir / sub, ec);
    if (ec) {
        error = dir.string() + ": " + ec.message();
        return false;
    }

    // Images and blobs on disk; the program takes them in with .incbin.
    std::set<std::string> written;
    for (const auto &r : rel.rows) {
        if (!written.insert(r.file).second)
            continue;
        if (!write_file(dir / (r.embedded ? "images" : "firmware") / r.file, r.image)) {
            error = "cannot write " + r.file;
            return false;
        }
        if (uses_ptb_file(r)) {
            const std::string name = ptb_file_name(r);
            if (written.insert(name).second) {
                // Stand-in table bytes, made from the file name like the images.
                bytes table(static_cast<size_t>(ptb_file_size(r)));
                uint64_t h = 1469598103934665603ull;
                for (unsigned char c : name)
                    h = (h ^ c) * 1099511628211ull;
                for (auto &b : table) {
                    h ^= h << 13, h ^= h >> 7, h ^= h << 17;
                    b = static_cast<uint8_t>(h);
                }
                if (!write_file(dir / "firmware" / name, table)) {
                    error = "cannot write " + name;
                    return false;
                }
            }
        }
    }
    for (const auto &[id, b] : rel.blobs)
        if (!write_file(dir / "blobs" / (id + ".bin"), b.data)) {
            error = "cannot write blob " + id;
            return false;
        }

    // The registration code.
    std::ostringstream s;
    s << "// Generated from the release-" << rel.release << " catalogue data; do not edit.\n"
      << "#include <cstdint>\n\n#include \"catalogue/builtin_sequences.h\"\n#include \"firmware/catalogue.h\"\n"
      << "#include \"firmware/regulatory.h\"\n\n";
    s << "// Images and blobs: read-only data taken from the files as they are.\n"
      << "asm(\".pushsection .rodata.strelkit_catalogue,\\\"a\\\",@progbits\\n\"\n";
    int image = 0;
    for (const auto &r : rel.rows)
        if (r.embedded) {
            const std::string sym = "strelkit_" + tag + "_image_" + std::to_string(image++);
            s << "    \".globl " << sym << "\\n.hidden " << sym << "\\n.type " << sym << ", @object\\n" << sym
              << ":\\n.incbin \\\"" << asm_path(dir / "images" / r.file) << "\\\"\\n.size " << sym << ", .-" << sym
              << "\\n\"\n";
        }
    int blob = 0;
    for (const auto &r : rel.rows)
        if (!r.blob.empty()) {
            const std::string sym = "strelkit_" + tag + "_blob_" + std::to_string(blob++);
            s << "    \".globl " << sym << "\\n.hidden " << sym << "\\n.type " << sym << ", @object\\n" << sym
              << ":\\n.incbin \\\"" << asm_path(dir / "blobs" / (r.blob + ".bin")) << "\\\"\\n.size " << sym
              << ", .-" << sym << "\\n\"\n";
        }
    s << "    \".popsection\\n\");\n\n";
    s << "extern \"C\" {\n";
    for (int i = 0; i < image; ++i)
        s << "extern const uint8_t strelkit_" << tag << "_image_" << i << "[];\n";
    for (int i = 0; i < blob; ++i)
        s << "extern const uint8_t strelkit_" << tag << "_blob_" << i << "[];\n";
    s << "}\n\nnamespace {\n\n// Each row's own three sequences.\n";
    for (size_t i = 0; i < rel.rows.size(); ++i) {
        const auto &r = rel.rows[i];
        s << "int row_" << i << "_boot(int) { return builtin_sequence_run(" << r.boot << "); }\n"
          << "int row_" << i << "_init(int) { return builtin_sequence_run(" << r.init << "); }\n"
          << "int row_" << i << "_deepsleep(int) { return builtin_sequence_run(" << r.deepsleep << "); }\n";
    }
    s << "\n// One registration a row or blob; each makes exactly one call.\n";
    std::vector<std::string> order;
    image = 0;
    blob = 0;
    for (size_t i = 0; i < rel.rows.size(); ++i) {
        const auto &r = rel.rows[i];
        const std::string &hash = data.hashes.at(r.product);
        const std::string fn = "fw_catalogue_row_initialiser_" + std::to_string(order.size());
        order.push_back(fn);
        s << "void " << fn << "()\n{\n    fw_catalogue_add(" << c_string(hash) << ", " << c_string(r.chip) << ", "
          << c_string(r.vendor) << ", row_" << i << "_boot, row_" << i << "_init, row_" << i << "_deepsleep,\n"
          << "                     " << c_string(r.file) << ", "
          << (r.ptb_present ? c_string(r.ptb_pattern) : std::string("nullptr")) << ", " << r.size << ", "
          << (r.embedded ? "strelkit_" + tag + "_image_" + std::to_string(image++) : std::string("nullptr"))
          << ", " << (r.embedded ? std::string("nullptr") : c_string(r.sha256)) << ");\n}\n";
        if (!r.blob.empty()) {
            const std::string rf = "fw_catalogue_row_initialiser_" + std::to_string(order.size());
            order.push_back(rf);
            s << "void " << rf << "()\n{\n    regulatory_data_add(" << c_string(hash) << ", strelkit_" << tag
              << "_blob_" << blob++ << ", " << rel.blobs.at(r.blob).length << ");\n}\n";
        }
    }
    s << "\n} // namespace\n\n"
      << "// Run by the start-up code before main, first to last: the entries of one\n"
      << "// array in .init_array keep their order, which is the data's order. The\n"
      << "// array keeps a pointer's alignment: padding there would be run as a null entry.\n"
      << "[[gnu::used, gnu::section(\".init_array\")]] alignas(void (*)()) void (*const\n"
      << "    strelkit_catalogue_registrations[])() = {\n";
    for (const auto &fn : order)
        s << "    " << fn << ",\n";
    s << "};\n";
    if (!write_text(dir / "catalogue_rows.cpp", s.str())) {
        error = "cannot write catalogue_rows.cpp";
        return false;
    }

    // The product list that the simulator and the tests read.
    std::ostringstream p;
    p << "# Release " << rel.release << " catalogue rows in registration order (generated).\n"
      << "#index\tproduct\thash\tchip\tvendor\ttransport\tkind\tfile\tptb_pattern\tsize\tsha256\tboot\tinit\t"
         "deepsleep\tregulatory_length\tptb_file\tptb_size\tregulatory_blob\n";
    for (size_t i = 0; i < rel.rows.size(); ++i) {
        const auto &r = rel.rows[i];
        p << i << '\t' << r.product << '\t' << data.hashes.at(r.product) << '\t' << r.chip << '\t' << r.vendor
          << '\t' << transport_of(r.chip) << '\t' << (r.embedded ? "embedded" : "file") << '\t' << r.file << '\t'
          << (r.ptb_present ? (r.ptb_pattern.empty() ? std::string("\"\"") : r.ptb_pattern) : std::string("-"))
          << '\t' << r.size << '\t' << (r.embedded ? "-" : r.sha256) << '\t' << r.boot << '\t' << r.init << '\t'
          << r.deepsleep << '\t' << (r.blob.empty() ? 0 : rel.blobs.at(r.blob).length) << '\t'
          << (uses_ptb_file(r) ? ptb_file_name(r) : "-") << '\t' << (uses_ptb_file(r) ? ptb_file_size(r) : 0)
          << '\t' << (r.blob.empty() ? std::string("-") : "blobs/" + r.blob + ".bin") << '\n';
    }
    if (!write_text(dir / "products.tsv", p.str())) {
        error = "cannot write products.tsv";
        return false;
    }
    return true;
}

} // namespace catgen
