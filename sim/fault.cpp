#include "fault.h"

#include <cerrno>
#include <cstdlib>
#include <span>

namespace {

// What the value of a transport fault is.
enum transport_value {
    VALUE_FLAG,   // 1
    VALUE_NUMBER, // a status, count or length
    VALUE_MS,     // milliseconds, up to SIM_FAULT_MOST_MS
    VALUE_BYTES,  // a length, up to SIM_FAULT_MOST_BYTES
};

struct transport_action {
    std::string_view name;
    transport_value value;
};

constexpr transport_action pipe_actions[] = {
    {"write", VALUE_NUMBER}, {"empty", VALUE_FLAG}, {"gap", VALUE_NUMBER},
    {"oversize", VALUE_NUMBER}, {"read", VALUE_NUMBER}, {"cut", VALUE_NUMBER},
};
constexpr transport_action pcie_actions[] = {
    {"running", VALUE_FLAG}, {"bti", VALUE_NUMBER},   {"hci", VALUE_NUMBER},  {"image", VALUE_NUMBER},
    {"write", VALUE_NUMBER}, {"short", VALUE_NUMBER}, {"read", VALUE_NUMBER}, {"stall", VALUE_MS},
    {"lost", VALUE_FLAG},    {"late", VALUE_MS},      {"freeze", VALUE_MS},   {"reject", VALUE_NUMBER},
    {"oversize", VALUE_BYTES},
};
constexpr transport_action uart_actions[] = {
    {"stall", VALUE_MS},
};

struct transport_row {
    std::string_view transport;
    std::span<const transport_action> actions;
};

constexpr transport_row transports[] = {
    {"pipe", pipe_actions},
    {"pcie", pcie_actions},
    {"uart", uart_actions},
};

std::string value_text(transport_value value)
{
    switch (value) {
    case VALUE_FLAG: return "1";
    case VALUE_MS: return "milliseconds up to " + std::to_string(SIM_FAULT_MOST_MS);
    case VALUE_BYTES: return "a length up to " + std::to_string(SIM_FAULT_MOST_BYTES);
    default: return "a number";
    }
}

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

bool parse_hex(std::string_view text, std::vector<uint8_t> &out)
{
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

bool is_side(const sim_fault &f) { return f.kind == SIM_FAULT_INJECT; }

// A command fault's match: passes over its first matches, then counts down.
bool command_match(sim_fault &f, uint16_t opcode)
{
    if (f.kind == SIM_FAULT_METHOD || f.kind == SIM_FAULT_LATE || f.kind == SIM_FAULT_CONNECT ||
        f.kind == SIM_FAULT_TRANSPORT || f.opcode != opcode || f.remaining == 0)
        return false;
    if (f.pass > 0) {
        --f.pass;
        return false;
    }
    if (f.remaining > 0)
        --f.remaining;
    return true;
}

// The first fault of a driver or transport that matches and is not used up;
// the match uses it up by one. What a kind does not name is 0 or empty.
const sim_fault *take_first(std::vector<sim_fault> &faults, sim_fault_kind kind, std::string_view service,
                            uint32_t selector, std::string_view action)
{
    for (auto &f : faults) {
        if (f.kind != kind || f.service != service || f.selector != selector || f.action != action ||
            f.remaining == 0)
            continue;
        if (f.remaining > 0)
            --f.remaining;
        return &f;
    }
    return nullptr;
}

} // namespace

bool sim_fault_parse(std::string_view form, sim_fault &out, std::string &error)
{
    out = {};
    out.form = std::string(form);
    error = "invalid --fault " + std::string(form);

    std::string_view body = form;
    const size_t star = body.rfind('*');
    if (star != std::string_view::npos) {
        uint32_t count = 0;
        if (!parse_number(body.substr(star + 1), 1000000, count) || count == 0)
            return false;
        out.remaining = static_cast<int>(count);
        body = body.substr(0, star);
    }
    const size_t at = body.rfind('@');
    if (at != std::string_view::npos) {
        uint32_t from = 0;
        if (!body.starts_with("cmd:") || !parse_number(body.substr(at + 1), 1000000, from) || from == 0)
            return false;
        out.pass = from - 1;
        body = body.substr(0, at);
    }
    const size_t eq = body.find('=');
    if (eq == std::string_view::npos)
        return false;
    std::string_view target = body.substr(0, eq);
    std::string_view action = body.substr(eq + 1);

    if (target.starts_with("cmd:")) {
        uint32_t opcode = 0;
        if (!parse_number(target.substr(4), 0xFFFF, opcode))
            return false;
        out.opcode = static_cast<uint16_t>(opcode);
        const size_t colon = action.find(':');
        const std::string_view what = action.substr(0, colon);
        const std::string_view arg = colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
        const bool has_arg = colon != std::string_view::npos;
        if (what == "status" && has_arg) {
            out.kind = SIM_FAULT_STATUS;
            return parse_number(arg, 0xFF, out.value);
        }
        if (what == "reason" && has_arg) {
            out.kind = SIM_FAULT_REASON;
            return parse_number(arg, 0xFF, out.value);
        }
        if (what == "answer-as" && has_arg) {
            out.kind = SIM_FAULT_ANSWER_AS;
            return parse_number(arg, 0xFFFF, out.value);
        }
        if (what == "inject" && has_arg) {
            out.kind = SIM_FAULT_INJECT;
            const size_t split = arg.find(':');
            if (split == std::string_view::npos ||
                !parse_number(arg.substr(0, split), SIM_FAULT_MOST_MS, out.value) ||
                !parse_hex(arg.substr(split + 1), out.bytes)) {
                error += ": inject takes MS:HEX, an even count of hex digits (up to " +
                         std::to_string(SIM_FAULT_MOST_BYTES) + " bytes)";
                return false;
            }
            return true;
        }
        if ((what == "delay" || what == "hold") && has_arg) {
            out.kind = what == "delay" ? SIM_FAULT_DELAY : SIM_FAULT_HOLD;
            return parse_number(arg, SIM_FAULT_MOST_MS, out.value);
        }
        if (has_arg)
            return false;
        if (what == "garbage")
            out.kind = SIM_FAULT_GARBAGE;
        else if (what == "short")
            out.kind = SIM_FAULT_SHORT;
        else if (what == "silent")
            out.kind = SIM_FAULT_SILENT;
        else if (what == "drop")
            out.kind = SIM_FAULT_DROP;
        else if (what == "event-first")
            out.kind = SIM_FAULT_EVENT_FIRST;
        else
            return false;
        return true;
    }
    if (target.starts_with("method:")) {
        std::string_view rest = target.substr(7);
        const size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        out.kind = SIM_FAULT_METHOD;
        out.service = std::string(rest.substr(0, colon));
        if (!parse_number(rest.substr(colon + 1), 0xFFFFFFFF, out.selector))
            return false;
        if (action.starts_with("stall:")) {
            out.stall = true;
            return parse_number(action.substr(6), SIM_FAULT_MOST_MS, out.value);
        }
        return parse_number(action, 0xFFFFFFFF, out.value) && out.value != 0;
    }
    for (const transport_row &row : transports) {
        if (target.size() <= row.transport.size() || !target.starts_with(row.transport) ||
            target[row.transport.size()] != ':')
            continue;
        out.kind = SIM_FAULT_TRANSPORT;
        out.service = std::string(row.transport);
        out.action = std::string(target.substr(row.transport.size() + 1));
        const transport_action *known = nullptr;
        std::string names;
        for (const transport_action &a : row.actions) {
            names += (names.empty() ? "" : ", ") + std::string(a.name);
            if (a.name == out.action)
                known = &a;
        }
        if (known == nullptr) {
            error += ": " + out.service + " has no action \"" + out.action + "\" (known: " + names + ")";
            return false;
        }
        const uint32_t most = known->value == VALUE_FLAG    ? 1
                              : known->value == VALUE_MS    ? SIM_FAULT_MOST_MS
                              : known->value == VALUE_BYTES ? uint32_t{SIM_FAULT_MOST_BYTES}
                                                            : 0xFFFFFFFF;
        if (!parse_number(action, most, out.value) || (known->value == VALUE_FLAG && out.value != 1)) {
            error += ": " + out.service + ":" + out.action + " takes " + value_text(known->value);
            return false;
        }
        return true;
    }
    if (target.starts_with("connect:")) {
        out.kind = SIM_FAULT_CONNECT;
        out.service = std::string(target.substr(8));
        return !out.service.empty() && parse_number(action, 0xFFFFFFFF, out.value) && out.value != 0;
    }
    if (target.starts_with("late:") && out.remaining == -1) {
        out.kind = SIM_FAULT_LATE;
        out.service = std::string(target.substr(5));
        return !out.service.empty() && parse_number(action, SIM_FAULT_MOST_MS, out.value);
    }
    return false;
}

const sim_fault *sim_faults::take_command(uint16_t opcode)
{
    for (auto &f : faults_)
        if (!is_side(f) && command_match(f, opcode))
            return &f;
    return nullptr;
}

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
    return take_first(faults_, SIM_FAULT_METHOD, service, selector, {});
}

const sim_fault *sim_faults::take_connect(std::string_view service)
{
    return take_first(faults_, SIM_FAULT_CONNECT, service, 0, {});
}

const sim_fault *sim_faults::take_transport(std::string_view where, std::string_view action)
{
    return take_first(faults_, SIM_FAULT_TRANSPORT, where, 0, action);
}

std::optional<uint32_t> sim_faults::late(std::string_view service) const
{
    for (const auto &f : faults_)
        if (f.kind == SIM_FAULT_LATE && f.service == service)
            return f.value;
    return std::nullopt;
}
