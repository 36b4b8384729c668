/*
 * Parses --fault forms such as "cmd:0x1234=status:0x01*2" into sim_fault records, checks them
 * against a profile, prints the usage, and hands out matching faults while the simulator runs. Two
 * tables drive it all: the prefixes, which say what stands before "=", and the form rows, which
 * say which word and argument kind follow it. Parsing goes through split_counts, a prefix lookup,
 * parse_target, find_row and parse_arg, and each refusal names the choices that were known. The
 * sim_faults take methods walk the stored list in order and use up matches by their counts, so
 * list order decides which of two matching faults applies.
 */
#include "fault.h"

#include "driver_service.h"
#include "sim_profile.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Each prefix gives its name, what stands before "=", the head shown in the usage and a transport;
// -1 means any profile, while sim_fault_check refuses a transport prefix on a profile with another
// transport.
constexpr sim_fault_prefix cmd_prefix{"cmd", SIM_TARGET_OPCODE, "cmd:OPCODE=", -1};
constexpr sim_fault_prefix method_prefix{"method", SIM_TARGET_METHOD, "method:SERVICE:SELECTOR=", -1};
constexpr sim_fault_prefix late_prefix{"late", SIM_TARGET_SERVICE, "late:SERVICE=", -1};
constexpr sim_fault_prefix connect_prefix{"connect", SIM_TARGET_SERVICE, "connect:SERVICE=", -1};
constexpr sim_fault_prefix pipe_prefix{"pipe", SIM_TARGET_TRANSPORT, "pipe:", SIM_TRANSPORT_ORVEXBT};
constexpr sim_fault_prefix pcie_prefix{"pcie", SIM_TARGET_TRANSPORT, "pcie:", SIM_TRANSPORT_PCIE};
constexpr sim_fault_prefix uart_prefix{"uart", SIM_TARGET_TRANSPORT, "uart:", SIM_TRANSPORT_UART};

// In the usage's order.
constexpr const sim_fault_prefix *prefixes[] = {
    &cmd_prefix, &method_prefix, &late_prefix, &connect_prefix, &pipe_prefix, &pcie_prefix, &uart_prefix,
};

// Each row ties a prefix and a word to an argument kind, its usage name and a fault kind; an empty
// word marks the prefix's default row, which takes the whole value, and the method "stall" row
// sets the stall flag that parse_rest copies into the fault.
constexpr sim_fault_form forms[] = {
    {&cmd_prefix, "status", SIM_ARG_BYTE, "CODE", true, true, SIM_FAULT_STATUS},
    {&cmd_prefix, "garbage", SIM_ARG_NONE, "", true, true, SIM_FAULT_GARBAGE},
    {&cmd_prefix, "short", SIM_ARG_NONE, "", true, true, SIM_FAULT_SHORT},
    {&cmd_prefix, "silent", SIM_ARG_NONE, "", true, true, SIM_FAULT_SILENT},
    {&cmd_prefix, "delay", SIM_ARG_MS, "MS", true, true, SIM_FAULT_DELAY},
    {&cmd_prefix, "hold", SIM_ARG_MS, "MS", true, true, SIM_FAULT_HOLD},
    {&cmd_prefix, "drop", SIM_ARG_NONE, "", true, true, SIM_FAULT_DROP},
    {&cmd_prefix, "reason", SIM_ARG_BYTE, "CODE", true, true, SIM_FAULT_REASON},
    {&cmd_prefix, "answer-as", SIM_ARG_OPCODE, "OPCODE", true, true, SIM_FAULT_ANSWER_AS},
    {&cmd_prefix, "event-first", SIM_ARG_NONE, "", true, true, SIM_FAULT_EVENT_FIRST},
    {&cmd_prefix, "inject", SIM_ARG_MS_HEX, "MS:HEX", true, true, SIM_FAULT_INJECT},
    {&method_prefix, "", SIM_ARG_STATUS, "STATUS", true, false, SIM_FAULT_METHOD},
    {&method_prefix, "stall", SIM_ARG_MS, "MS", true, false, SIM_FAULT_METHOD, true},
    {&late_prefix, "", SIM_ARG_MS, "MS", false, false, SIM_FAULT_LATE},
    {&connect_prefix, "", SIM_ARG_STATUS, "STATUS", true, false, SIM_FAULT_CONNECT},
    {&pipe_prefix, "write", SIM_ARG_NUMBER, "STATUS", true, false, SIM_FAULT_TRANSPORT},
    {&pipe_prefix, "empty", SIM_ARG_FLAG, "1", true, false, SIM_FAULT_TRANSPORT},
    {&pipe_prefix, "gap", SIM_ARG_NUMBER, "N", true, false, SIM_FAULT_TRANSPORT},
    {&pipe_prefix, "oversize", SIM_ARG_NUMBER, "LEN", true, false, SIM_FAULT_TRANSPORT},
    {&pipe_prefix, "read", SIM_ARG_NUMBER, "STATUS", true, false, SIM_FAULT_TRANSPORT},
    {&pipe_prefix, "cut", SIM_ARG_NUMBER, "LEN", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "running", SIM_ARG_FLAG, "1", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "bti", SIM_ARG_NUMBER, "STATUS", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "hci", SIM_ARG_NUMBER, "STATUS", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "image", SIM_ARG_NUMBER, "STATUS", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "write", SIM_ARG_NUMBER, "STATUS", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "short", SIM_ARG_NUMBER, "N", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "read", SIM_ARG_NUMBER, "STATUS", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "stall", SIM_ARG_MS, "MS", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "lost", SIM_ARG_FLAG, "1", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "late", SIM_ARG_MS, "MS", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "freeze", SIM_ARG_MS, "MS", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "reject", SIM_ARG_NUMBER, "STATUS", true, false, SIM_FAULT_TRANSPORT},
    {&pcie_prefix, "oversize", SIM_ARG_LENGTH, "N", true, false, SIM_FAULT_TRANSPORT},
    {&uart_prefix, "stall", SIM_ARG_MS, "MS", true, false, SIM_FAULT_TRANSPORT},
};

// The most matches that @K and *N count.
constexpr uint32_t most_matches = 1000000;

// The usage's width, and the indent of its continued lines.
constexpr size_t usage_width = 100;
// Continued lines are indented by this head's 13 characters.
constexpr std::string_view usage_head = "Fault FORMs: ";

// Inclusive range for a parsed argument.
struct arg_bounds {
    uint32_t least;
    uint32_t most;
};

// For example, STATUS starts at 1, so "0" is refused; for MS_HEX the range applies only to the
// milliseconds before the colon, and OPCODE's range goes unused because parse_arg sends opcodes to
// parse_opcode.
arg_bounds bounds_of(sim_fault_arg arg)
{
    switch (arg) {
    case SIM_ARG_FLAG: return {1, 1};
    case SIM_ARG_STATUS: return {1, 0xFFFFFFFF};
    case SIM_ARG_BYTE: return {0, 0xFF};
    case SIM_ARG_OPCODE: return {0, 0xFFFF};
    case SIM_ARG_MS:
    case SIM_ARG_MS_HEX: return {0, SIM_FAULT_MOST_MS};
    case SIM_ARG_LENGTH: return {0, uint32_t{SIM_FAULT_MOST_BYTES}};
    default: return {0, 0xFFFFFFFF};
    }
}

// The wording of each argument kind in refusals, which must keep to the limits in bounds_of.
std::string arg_text(sim_fault_arg arg)
{
    switch (arg) {
    case SIM_ARG_NONE: return "no value";
    case SIM_ARG_FLAG: return "1";
    case SIM_ARG_STATUS: return "a status other than 0";
    case SIM_ARG_BYTE: return "a number up to 0xFF";
    case SIM_ARG_OPCODE: return "an opcode in hex with \"0x\", 0x0000 to 0xFFFF";
    case SIM_ARG_MS: return "milliseconds up to " + std::to_string(SIM_FAULT_MOST_MS);
    case SIM_ARG_LENGTH: return "a length up to " + std::to_string(SIM_FAULT_MOST_BYTES);
    case SIM_ARG_MS_HEX:
        return "MS:HEX, an even count of hex digits (up to " + std::to_string(SIM_FAULT_MOST_BYTES) + " bytes)";
    default: return "a number";
    }
}

// How a refusal names the form: "pcie:stall", "inject", "late".
std::string row_name(const sim_fault_form &row)
{
    // Gives "pcie:stall" for a transport row, "method" for the method default row and "status" for
    // the cmd status row.
    if (row.prefix->target == SIM_TARGET_TRANSPORT)
        return std::string(row.prefix->name) + ":" + std::string(row.word);
    return std::string(row.word.empty() ? row.prefix->name : row.word);
}

// How the usage shows the form after its prefix's head: "status:CODE", "write=STATUS".
std::string row_shown(const sim_fault_form &row)
{
    if (row.prefix->target == SIM_TARGET_TRANSPORT)
        return std::string(row.word) + "=" + std::string(row.arg_name);
    if (row.word.empty())
        return std::string(row.arg_name);
    return std::string(row.word) + (row.arg_name.empty() ? "" : ":" + std::string(row.arg_name));
}

// Adds a name to a list in the form "a, b, c".
void add_name(std::string &list, std::string_view name)
{
    list += (list.empty() ? "" : ", ") + std::string(name);
}

// strtoull with base 0 reads "0x10" as hex, "010" as octal and "10" as decimal; the *end check
// refuses trailing text such as "10ms", and the 20-character limit is enough for every unsigned
// 64-bit decimal.
bool parse_number(std::string_view text, uint32_t max, uint32_t &out)
{
    if (text.empty() || text.size() > 20)
        return false;
    std::string copy(text);
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(copy.c_str(), &end, 0);
    if (errno != 0 || end == copy.c_str() || *end != '\0' || value > max)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Opcodes are hex: "0x" first, so that 1001 is never read as decimal.
bool parse_opcode(std::string_view text, uint32_t &out)
{
    // parse_number still chooses the base, so the "0x" makes it hex, and the limit refuses
    // "0x10000".
    return (text.starts_with("0x") || text.starts_with("0X")) && parse_number(text, 0xFFFF, out);
}

bool parse_hex(std::string_view text, std::vector<uint8_t> &out)
{
    // Takes an even number of digits in either case, each pair one byte: "0a1B" gives 0x0A, 0x1B,
    // while "0a1" or more than SIM_FAULT_MOST_BYTES bytes is refused.
    if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > SIM_FAULT_MOST_BYTES)
        return false;
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

// The row's argument into out.value (and out.bytes for MS:HEX).
bool parse_arg(const sim_fault_form &row, std::string_view text, sim_fault &out)
{
    const arg_bounds bounds = bounds_of(row.arg);
    // Splits at the first colon, since hex digits hold none: "250:0a1b" gives value 250 and the
    // bytes 0x0A, 0x1B.
    if (row.arg == SIM_ARG_MS_HEX) {
        const size_t split = text.find(':');
        return split != std::string_view::npos && parse_number(text.substr(0, split), bounds.most, out.value) &&
               parse_hex(text.substr(split + 1), out.bytes);
    }
    if (row.arg == SIM_ARG_OPCODE)
        return parse_opcode(text, out.value);
    // The lower bound is checked after parsing, so a FLAG argument accepts only 1 and a STATUS
    // argument refuses 0.
    return parse_number(text, bounds.most, out.value) && out.value >= bounds.least;
}

const sim_fault_prefix *find_prefix(std::string_view name)
{
    for (const sim_fault_prefix *p : prefixes)
        if (p->name == name)
            return p;
    return nullptr;
}

// An empty word finds the prefix's default row, and the first matching row wins.
const sim_fault_form *find_form(const sim_fault_prefix &prefix, std::string_view word)
{
    for (const sim_fault_form &row : forms)
        if (row.prefix == &prefix && row.word == word)
            return &row;
    return nullptr;
}

// "*N" and "@K" at the end of the form come off body into out.
bool split_counts(std::string_view &body, sim_fault &out, bool &from_given, std::string &why)
{
    // "*N" is cut from the last '*' before "@K" is looked for, so "@K" must come first:
    // "=drop@3*2" gives pass 2 and remaining 2, while "=drop*2@3" fails because "2@3" is no
    // number.
    if (const size_t star = body.rfind('*'); star != std::string_view::npos) {
        uint32_t count = 0;
        if (!parse_number(body.substr(star + 1), most_matches, count) || count == 0) {
            why = "*N takes a count from 1 to " + std::to_string(most_matches);
            return false;
        }
        // Without *N, remaining keeps its default; parse_rest reads -1 as no count given, and
        // take_first and command_match never use up a negative count.
        out.remaining = static_cast<int>(count);
        body = body.substr(0, star);
    }
    if (const size_t at = body.rfind('@'); at != std::string_view::npos) {
        uint32_t from = 0;
        if (!parse_number(body.substr(at + 1), most_matches, from) || from == 0) {
            why = "@K takes a match from 1 to " + std::to_string(most_matches);
            return false;
        }
        // "@3" stores 2 passes, so the third match is the first that applies.
        out.pass = from - 1;
        from_given = true;
        body = body.substr(0, at);
    }
    return true;
}

// What stands between the prefix and "=": the opcode, the service and
// selector, the service, or a transport's action word.
bool parse_target(const sim_fault_prefix &prefix, std::string_view rest, sim_fault &out, std::string &why)
{
    uint32_t number = 0;
    switch (prefix.target) {
    case SIM_TARGET_OPCODE:
        if (!parse_opcode(rest, number)) {
            why = "cmd takes " + arg_text(SIM_ARG_OPCODE) + " (not \"" + std::string(rest) + "\")";
            return false;
        }
        out.opcode = static_cast<uint16_t>(number);
        return true;
    case SIM_TARGET_METHOD: {
        // Splitting at the last colon lets a service name hold colons: "a:b:7" gives service "a:b"
        // and selector 7, while ":7" is refused for its empty service.
        const size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !parse_number(rest.substr(colon + 1), 0xFFFFFFFF, out.selector)) {
            why = "method takes SERVICE:SELECTOR, a service and a method's number";
            return false;
        }
        out.service = std::string(rest.substr(0, colon));
        return true;
    }
    case SIM_TARGET_SERVICE:
        out.service = std::string(rest);
        if (out.service.empty())
            why = std::string(prefix.name) + " takes a service before \"=\"";
        return !out.service.empty();
    // For a transport the service is the prefix's own name and the action is the text before "=":
    // "pcie:stall=250" gives "pcie" and "stall"; find_row checks the action later.
    default:
        out.service = std::string(prefix.name);
        out.action = std::string(rest);
        return true;
    }
}

std::string known_prefixes()
{
    std::string names;
    for (const sim_fault_prefix *p : prefixes)
        add_name(names, p->name);
    return names;
}

// The known actions of a prefix, for a refusal: "running, bti, ...".
std::string known_actions(const sim_fault_prefix &prefix)
{
    std::string names;
    for (const sim_fault_form &row : forms)
        if (row.prefix == &prefix && !row.word.empty())
            add_name(names, row.word);
    return names;
}

// The row the form names, and the argument text it takes; null with a reason.
const sim_fault_form *find_row(const sim_fault_prefix &prefix, const sim_fault &out, std::string_view value,
                               std::string_view &arg, bool &has_arg, std::string &why)
{
    // A transport row is chosen by its action and takes the whole value as its argument; other
    // prefixes take the word from the value up to its first colon: "delay:50" gives word "delay"
    // and argument "50".
    std::string_view word = out.action;
    arg = value;
    has_arg = true;
    if (prefix.target != SIM_TARGET_TRANSPORT) {
        const size_t colon = value.find(':');
        word = value.substr(0, colon);
        has_arg = colon != std::string_view::npos;
        arg = has_arg ? value.substr(colon + 1) : std::string_view();
    }
    if (const sim_fault_form *row = word.empty() ? nullptr : find_form(prefix, word))
        return row;
    // A word with no row of its own, such as "5" in "method:svc:3=5", falls back to the default
    // row with the whole value as its argument; transports have no default row and fail here.
    if (prefix.target != SIM_TARGET_TRANSPORT) {
        // A row without a word takes the whole value.
        arg = value;
        has_arg = true;
        if (const sim_fault_form *row = find_form(prefix, ""))
            return row;
    }
    why = std::string(prefix.name) +
          (word.empty() ? " names no action" : " has no action \"" + std::string(word) + "\"") +
          " (known: " + known_actions(prefix) + ")";
    return nullptr;
}

// Why the row's argument is refused: what it takes, and for a row without a
// word the prefix's words beside it.
std::string arg_refusal(const sim_fault_form &row)
{
    // For example, "method takes a status other than 0, or stall:MS".
    std::string why = row_name(row) + " takes " + arg_text(row.arg);
    if (row.word.empty())
        for (const sim_fault_form &other : forms)
            if (other.prefix == row.prefix && !other.word.empty())
                why += ", or " + row_shown(other);
    return why;
}

// The form after its prefix: the row, its counts and its argument.
bool parse_rest(const sim_fault_prefix &prefix, std::string_view target, std::string_view value, bool from_given,
                sim_fault &out, std::string &why)
{
    if (!parse_target(prefix, target, out, why))
        return false;
    std::string_view arg;
    bool has_arg = false;
    const sim_fault_form *row = find_row(prefix, out, value, arg, has_arg, why);
    if (row == nullptr)
        return false;
    // The checks run in order and only the first failure gives the reason; why is still empty here
    // because the earlier steps set it only when they fail.
    if (out.remaining != -1 && !row->counted)
        why = row_name(*row) + " takes no count (*N)";
    else if (from_given && !row->from_match)
        why = row_name(*row) + " takes no @K: only a command fault starts at a later match";
    else if (row->arg == SIM_ARG_NONE && has_arg)
        why = row_name(*row) + " takes no value";
    else if (row->arg != SIM_ARG_NONE && (!has_arg || !parse_arg(*row, arg, out)))
        why = arg_refusal(*row);
    if (!why.empty())
        return false;
    // row is set only on success, and the take methods skip faults whose row is null.
    out.row = row;
    out.kind = row->kind;
    out.stall = row->stall;
    return true;
}

// The first fault that matches and is not used up; the match uses it up by one.
template <typename Match> const sim_fault *take_first(std::vector<sim_fault> &faults, Match match)
{
    // Faults are tried in list order, and one with a negative count is never used up. The pointer
    // returned points into faults, so it stays valid only while that vector is not resized.
    for (auto &f : faults) {
        if (f.row == nullptr || f.remaining == 0 || !match(f))
            continue;
        if (f.remaining > 0)
            --f.remaining;
        return &f;
    }
    return nullptr;
}

// Inject faults go to take_side rather than take_command, so a single command can get one main
// fault and any number of injections.
bool is_side(const sim_fault &f) { return f.kind == SIM_FAULT_INJECT; }

// A command fault's match: passes over its first matches, then counts down.
bool command_match(sim_fault &f, uint16_t opcode)
{
    // A pass is used up on each match of the opcode before the fault applies, and only then does
    // remaining count down.
    if (f.row == nullptr || f.row->prefix->target != SIM_TARGET_OPCODE || f.opcode != opcode || f.remaining == 0)
        return false;
    if (f.pass > 0) {
        --f.pass;
        return false;
    }
    if (f.remaining > 0)
        --f.remaining;
    return true;
}

std::string transport_name(int transport)
{
    switch (transport) {
    case SIM_TRANSPORT_UART: return "the UART";
    case SIM_TRANSPORT_ORVEXBT: return "the kernel HCI pipes";
    // Every value that is neither UART nor the kernel pipes is named PCIe.
    default: return "PCIe";
    }
}

// Why the profile cannot serve a fault on that service (and selector); empty when it can.
std::string service_refusal(const sim_fault &fault, const sim_profile &profile)
{
    // Collects every service name for the refusal while it searches; when names repeat, the last
    // match is the one used.
    const sim_service *service = nullptr;
    std::string names;
    for (const sim_service &s : profile.services) {
        add_name(names, s.name);
        if (s.name == fault.service)
            service = &s;
    }
    const std::string quoted = "\"" + fault.service + "\"";
    if (service == nullptr)
        return "profile " + std::string(profile.name) + " has no service " + quoted + " (known: " +
               (names.empty() ? "none" : names) + ")";
    // Service faults need only the service to exist, but method faults also need the selector in
    // that driver's method table.
    if (fault.row->prefix->target != SIM_TARGET_METHOD)
        return {};
    if (service->driver == nullptr)
        return "service " + quoted + " has no methods";
    std::string selectors;
    for (const sim_method_row &method : service->driver->methods) {
        if (method.selector == fault.selector)
            return {};
        add_name(selectors, std::to_string(method.selector));
    }
    return "service " + quoted + " has no method " + std::to_string(fault.selector) + " (known: " + selectors + ")";
}

} // namespace

// The span covers the static table, so rows and the pointers taken to them live as long as the
// program.
std::span<const sim_fault_form> sim_fault_forms()
{
    return forms;
}

std::string sim_fault_usage()
{
    // Builds each prefix's group from its rows; every prefix must have at least one row, because
    // pieces.back() is read below.
    const std::string indent(usage_head.size(), ' ');
    std::string text(usage_head);
    size_t line = text.size();
    // A line breaks after a separator ("|" within a group, ", " between
    // groups), and before a group that does not fit whole.
    const auto add = [&](const std::string &piece, size_t room) {
        // The first piece is measured with the room of its whole group, so a group that does not
        // fit starts a new line; later pieces break on their own length. Trailing spaces go before
        // the newline, and an empty line is never broken.
        if (line + room > usage_width && line > indent.size()) {
            while (text.back() == ' ')
                text.pop_back();
            text += "\n" + indent;
            line = indent.size();
        }
        text += piece;
        line += piece.size();
    };
    for (const sim_fault_prefix *prefix : prefixes) {
        std::vector<std::string> pieces;
        for (const sim_fault_form &row : forms)
            if (row.prefix == prefix)
                pieces.push_back((pieces.empty() ? std::string(prefix->shown) : "") + row_shown(row) + "|");
        // Turns the group's last "|" into ", ", or into ";" after the last prefix.
        pieces.back().replace(pieces.back().size() - 1, 1, prefix == prefixes[std::size(prefixes) - 1] ? ";" : ", ");
        size_t group = 0;
        for (const std::string &piece : pieces)
            group += piece.size();
        for (const std::string &piece : pieces)
            add(piece, &piece == &pieces.front() ? group : piece.size());
    }
    return text + "\n";
}

bool sim_fault_parse(std::string_view form, sim_fault &out, std::string &error)
{
    // out is reset so reused records start from defaults; the form text is kept for
    // sim_fault_check's messages.
    out = {};
    out.form = std::string(form);
    error = "invalid --fault " + std::string(form) + ": ";
    std::string why;
    std::string_view body = form;
    bool from_given = false;
    if (!split_counts(body, out, from_given, why)) {
        error += why;
        return false;
    }
    const size_t eq = body.find('=');
    const size_t colon = body.find(':');
    // Uses the first "=" and the first ":" and needs the colon first: "late:svc=5" passes, while
    // "late=5" or "late=a:b" is refused.
    if (eq == std::string_view::npos || colon == std::string_view::npos || colon > eq) {
        error += "a form is PREFIX:...=VALUE (known: " + known_prefixes() + ")";
        return false;
    }
    const sim_fault_prefix *prefix = find_prefix(body.substr(0, colon));
    if (prefix == nullptr) {
        error += "no form begins \"" + std::string(body.substr(0, colon + 1)) + "\" (known: " + known_prefixes() + ")";
        return false;
    }
    // The target is the text between the first colon and "=", and the value is what follows "=":
    // "pcie:stall=250" gives "stall" and "250".
    if (!parse_rest(*prefix, body.substr(colon + 1, eq - colon - 1), body.substr(eq + 1), from_given, out, why)) {
        error += why;
        return false;
    }
    // Cleared on success so that a caller sees no error text.
    error.clear();
    return true;
}

bool sim_fault_check(const sim_fault &fault, const sim_profile &profile, std::string &error)
{
    // A fault without a row passes unchecked; a transport mismatch is reported before any service
    // check.
    if (fault.row == nullptr)
        return true;
    const sim_fault_prefix &prefix = *fault.row->prefix;
    std::string why;
    if (prefix.transport >= 0 && profile.transport != prefix.transport)
        why = "profile " + std::string(profile.name) + " is on " + transport_name(profile.transport) + ", not on " +
              transport_name(prefix.transport);
    else if (prefix.target == SIM_TARGET_METHOD || prefix.target == SIM_TARGET_SERVICE)
        why = service_refusal(fault, profile);
    if (why.empty())
        return true;
    error = "invalid --fault " + fault.form + ": " + why;
    return false;
}

bool sim_fault_parse_for(const sim_profile &profile, std::span<const std::string> forms_given,
                         std::vector<sim_fault> &out, std::string &error)
{
    // Stops at the first refused form, leaving the faults parsed before it already appended to
    // out.
    for (const std::string &form : forms_given) {
        sim_fault fault;
        if (!sim_fault_parse(form, fault, error) || !sim_fault_check(fault, profile, error))
            return false;
        out.push_back(fault);
    }
    return true;
}

// Returns at most one fault: the first non-inject fault in the list that matches the opcode.
const sim_fault *sim_faults::take_command(uint16_t opcode)
{
    for (auto &f : faults_)
        if (!is_side(f) && command_match(f, opcode))
            return &f;
    return nullptr;
}

// Every inject fault that matches applies, and each one is used up by one.
std::vector<const sim_fault *> sim_faults::take_side(uint16_t opcode)
{
    std::vector<const sim_fault *> taken;
    for (auto &f : faults_)
        if (is_side(f) && command_match(f, opcode))
            taken.push_back(&f);
    return taken;
}

const sim_fault *sim_faults::take_method(std::string_view service, uint32_t selector)
{
    return take_first(faults_, [&](const sim_fault &f) {
        // take_first has already skipped faults without a row, so row can be read here.
        return f.row->kind == SIM_FAULT_METHOD && f.service == service && f.selector == selector;
    });
}

const sim_fault *sim_faults::take_connect(std::string_view service)
{
    return take_first(faults_,
                      [&](const sim_fault &f) { return f.row->kind == SIM_FAULT_CONNECT && f.service == service; });
}

const sim_fault *sim_faults::take_transport(std::string_view where, std::string_view action)
{
    // The row is found from the prefix name and the action, such as "pcie" and "stall"; transport
    // faults share one kind, so they match by row, and an unknown pair gives a null row that
    // matches nothing.
    const sim_fault_prefix *prefix = find_prefix(where);
    const sim_fault_form *row = prefix != nullptr ? find_form(*prefix, action) : nullptr;
    return take_first(faults_, [row](const sim_fault &f) { return row != nullptr && f.row == row; });
}

std::optional<uint32_t> sim_faults::late(std::string_view service) const
{
    // A late fault is never used up: the first one for the service gives its milliseconds on every
    // call.
    for (const auto &f : faults_)
        if (f.row != nullptr && f.row->kind == SIM_FAULT_LATE && f.service == service)
            return f.value;
    return std::nullopt;
}
