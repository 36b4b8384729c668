// Message-service mode: the service "com.orvex.Strelkit" on the system bus.
// Requests are served one at a time on the main thread, in arrival order.
#include "interpreter/message_service.h"

#include "catalogue/release_traits.h"
#include "firmware/catalogue.h"
#include "firmware/sequence_runner.h"
#include "interpreter/interpreter.h"
#include "os/clock.h"
#include "os/device_properties.h"
#include "os/log.h"
#include "os/process_exit.h"
#include "os/queue.h"
#include "os/run_loop.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"
#include "transport/hci_deadline.h"
#include "transport/pcie_client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// After a request's 30 seconds the watchdog ends the whole process through
// strelkit_watchdog_fired.
constexpr uint64_t QMX_WATCHDOG_MS = 30000;
// The timer may fire up to one second late (the leeway is in nanoseconds).
constexpr uint64_t QMX_WATCHDOG_LEEWAY_NS = 1000000000u;
// The pause after each failed built-in attempt.
constexpr auto QMX_ATTEMPT_PAUSE = std::chrono::milliseconds(500);
// Dictionaries nested deeper than this are read as values of no known type.
constexpr int QMX_DEPTH_MAX = 4;
// Room for a cached unique name; a longer sender name is not cached and is queried every time.
constexpr size_t QMX_UNIQUE_NAME_MAX = 255;

// Process-wide state of the service. The bus callbacks reach it here because they are registered
// with no context pointer.
struct qmx_state {
    // Non-null only between adding the run-loop source and the end of run_qmx_server.
    sd_bus *bus;
    // The run-loop source's id; a negative value means adding the source failed.
    int source_id;
    bool bus_lost; // the connection broke: the service can serve nobody
    // Set when a PCIe boot failed every attempt. The next built-in sequence power-cycles the chip
    // first, and clears the flag only when that succeeds.
    bool pcie_powercycle_pending;
    // The last sender asked about: a bus never hands a unique name out twice.
    bool last_sender_known;
    // Valid only while last_sender_known is true, and only for the name in last_sender.
    uid_t last_sender_uid;
    char last_sender[QMX_UNIQUE_NAME_MAX + 1];
};

// Zero-initialised, so no sender is cached at start.
constinit qmx_state qmx{};

// Owners for bus objects, so that every early return releases them.
struct bus_message_unref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using bus_message_ptr = std::unique_ptr<sd_bus_message, bus_message_unref>;

struct bus_creds_unref {
    void operator()(sd_bus_creds *creds) const { sd_bus_creds_unref(creds); }
};
using bus_creds_ptr = std::unique_ptr<sd_bus_creds, bus_creds_unref>;

// Flushing before closing lets queued replies go out with the connection's end.
struct bus_close {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
using bus_ptr = std::unique_ptr<sd_bus, bus_close>;

// Declared ahead because qmx_value holds a vector of entries.
struct qmx_entry;

// A value of a request dictionary, as far as the service reads it.
struct qmx_value {
    // OTHER marks a value that was skipped: any type besides s, x or a{sv}, or a dictionary nested
    // too deep.
    enum kind_type { OTHER, STRING, INTEGER, DICTIONARY } kind = OTHER;
    std::string text;
    int64_t integer = 0;
    // A record of its own, not std::pair: a pair of an incomplete type
    // cannot be instantiated with clang's checks.
    std::vector<qmx_entry> entries;

    // The first entry of that key, as a dictionary lookup finds it.
    const qmx_value *find(std::string_view key) const;
};

struct qmx_entry {
    std::string name;
    qmx_value value;
};

// A linear scan in arrival order, so a repeated key after the first is never seen.
const qmx_value *qmx_value::find(std::string_view key) const
{
    for (const auto &[name, value] : entries) {
        if (name == key)
            return &value;
    }
    return nullptr;
}

struct qmx_reply {
    // Starts at 1, so a request whose handler never sets a result reports failure.
    int32_t result = 1;
    bool has_output = false;
    std::string output;
    bool builtin = false; // carries "manufacturer" and "firmware"
    int32_t manufacturer = 0;
    std::string firmware;
};

int read_dictionary(sd_bus_message *message, qmx_value &out, int depth);

// Peeks at the variant's inner signature. Any type that is not read is skipped whole, so the
// message stays positioned for the dictionary's next entry.
int read_variant(sd_bus_message *message, qmx_value &value, int depth)
{
    char type = 0;
    const char *contents = nullptr;
    int r = sd_bus_message_peek_type(message, &type, &contents);
    if (r < 0)
        return r;
    const std::string_view signature = contents != nullptr ? contents : "";
    // The request is read at depth 0, and each nested a{sv} is read one level deeper. Dictionaries
    // at depths 1 to 4 are read; one nested inside depth 4 is skipped as OTHER.
    if (signature == "s" || signature == "x" || (signature == "a{sv}" && depth < QMX_DEPTH_MAX)) {
        r = sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents);
        if (r < 0)
            return r;
        if (signature == "s") {
            const char *text = nullptr;
            r = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &text);
            value.kind = qmx_value::STRING;
            // A null string is stored as empty text.
            value.text = text != nullptr ? text : "";
        } else if (signature == "x") {
            r = sd_bus_message_read_basic(message, SD_BUS_TYPE_INT64, &value.integer);
            value.kind = qmx_value::INTEGER;
        } else {
            // The nested read fills value itself and sets its kind to DICTIONARY.
            r = read_dictionary(message, value, depth + 1);
        }
        if (r < 0)
            return r;
        return sd_bus_message_exit_container(message);
    }
    // A skipped value keeps the kind OTHER.
    return sd_bus_message_skip(message, "v");
}

int read_dictionary(sd_bus_message *message, qmx_value &out, int depth)
{
    // The kind is set first, so even an empty or failed read leaves a DICTIONARY.
    out.kind = qmx_value::DICTIONARY;
    int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
    // A result of 0 means the message is not at an a{sv} array there, which counts as a malformed
    // message.
    if (r <= 0)
        return r < 0 ? r : -EBADMSG;
    for (;;) {
        r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r < 0)
            return r;
        // 0 means the array holds no more entries.
        if (r == 0)
            break;
        const char *key = nullptr;
        r = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &key);
        if (r < 0)
            return r;
        qmx_value value;
        r = read_variant(message, value, depth);
        if (r < 0)
            return r;
        r = sd_bus_message_exit_container(message);
        if (r < 0)
            return r;
        // Entries keep the message's order; a null key is stored as empty.
        out.entries.push_back(qmx_entry{key != nullptr ? key : "", std::move(value)});
    }
    return sd_bus_message_exit_container(message);
}

int append_string_entry(sd_bus_message *message, const char *key, const std::string &text)
{
    // Command and chip texts are mended into valid UTF-8 before they are appended.
    const std::string valid = qmx_valid_text(text);
    return sd_bus_message_append(message, "{sv}", key, "s", valid.c_str());
}

int append_integer_entry(sd_bus_message *message, const char *key, int32_t value)
{
    // Integers always travel as x, so the 32-bit result is widened.
    return sd_bus_message_append(message, "{sv}", key, "x", static_cast<int64_t>(value));
}

int send_reply(sd_bus_message *request, const qmx_reply &reply)
{
    // A request sent without asking for a reply is carried out all the same
    // (its caller still connected, see peer_allowed); it is only not answered.
    if (sd_bus_message_get_expect_reply(request) == 0)
        return 0;
    // The reply always carries "result". It carries "output" only when some command returned text,
    // and "manufacturer" and "firmware" only for built-in requests. The first failing step stops
    // the rest, and its error is returned.
    sd_bus_message *raw = nullptr;
    int r = sd_bus_message_new_method_return(request, &raw);
    if (r < 0)
        return r;
    bus_message_ptr message(raw);
    r = sd_bus_message_open_container(raw, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r >= 0)
        r = append_integer_entry(raw, "result", reply.result);
    if (r >= 0 && reply.has_output)
        r = append_string_entry(raw, "output", reply.output);
    if (r >= 0 && reply.builtin)
        r = append_integer_entry(raw, "manufacturer", reply.manufacturer);
    if (r >= 0 && reply.builtin)
        r = append_string_entry(raw, "firmware", reply.firmware);
    if (r >= 0)
        r = sd_bus_message_close_container(raw);
    if (r >= 0)
        r = sd_bus_send(nullptr, raw, nullptr);
    return r;
}

// The request's one string argument from "kMsgArgs": 0, or 1 after the log.
int read_argument(const qmx_value &request, const char *key, os_log_level not_string_level, std::string &text)
{
    // A missing "kMsgArgs", one that is not a dictionary, or a missing key all give the same
    // record.
    const qmx_value *arguments = request.find("kMsgArgs");
    const qmx_value *entry =
        (arguments != nullptr && arguments->kind == qmx_value::DICTIONARY) ? arguments->find(key) : nullptr;
    if (entry == nullptr) {
        os_log(strelkit_log, OS_LOG_ERROR, "Could not find script param");
        return 1;
    }
    if (entry->kind != qmx_value::STRING) {
        // The level depends on the caller: RunCommand logs at info, the others at debug.
        os_log(strelkit_log, not_string_level, "Param is not a string");
        return 1;
    }
    // A bus string always has its text, so "Failed to get the string." cannot arise here.
    text = entry->text;
    return 0;
}

// The timer's job: it ends the process, even in the middle of a request.
void watchdog_job(void *) { strelkit_watchdog_fired(); }

// The chip's deadlines stand aside for as long as a request is served.
struct deadlines_suspended {
    // Suspension starts before serve runs and ends when it returns, on normal return and on
    // exceptions alike.
    deadlines_suspended() { hci_deadlines_suspend(true); }
    ~deadlines_suspended() { hci_deadlines_suspend(false); }
    deadlines_suspended(const deadlines_suspended &) = delete;
    deadlines_suspended &operator=(const deadlines_suspended &) = delete;
};

// Runs the newline-separated lines in order until one fails; gathers their texts.
int run_lines(std::string copy, qmx_reply &reply)
{
    // Stays 1 when the text holds no line at all.
    int result = 1;
    bool ran = false;
    size_t cursor = 0;
    for (;;) {
        // Runs of newlines are skipped, so blank lines are not run.
        while (cursor < copy.size() && copy[cursor] == '\n')
            ++cursor;
        if (cursor >= copy.size())
            break;
        size_t end = copy.find('\n', cursor);
        if (end == std::string::npos)
            end = copy.size();
        else
            copy[end] = '\0';
        const char *line = copy.c_str() + cursor;
        cursor = end + 1;

        char *text = nullptr;
        // Each line's reply text is appended to the output, followed by a newline.
        result = strelkit_run_command_line(line, &text);
        ran = true;
        if (text != nullptr) {
            try {
                const size_t length = std::strlen(text);
                // Reserving first means the only allocation that can fail comes before anything is
                // appended. Each text then goes in whole with its newline, or not at all.
                reply.output.reserve(reply.output.size() + length + 1);
                reply.output.append(text, length);
                reply.output.push_back('\n');
                reply.has_output = true;
            } catch (const std::bad_alloc &) {
                os_log(strelkit_log, OS_LOG_DEBUG, "Failed to alloc output.");
            }
            // The text came from malloc in the handler, so it is freed even when it could not be
            // appended.
            std::free(text);
        }
        // The first non-zero result stops the remaining lines and becomes the request's result.
        if (result != 0)
            break;
    }
    if (!ran)
        return 1;
    // Example: "echo a\necho b" gathers "a \nb \n". Unless the release keeps the trailing newline,
    // the reply carries "a \nb ".
    if (reply.has_output && !strelkit_release.run_command_trailing_newline)
        reply.output.pop_back();
    return result;
}

void serve_run_external_script(const qmx_value &request, qmx_reply &reply, os_timer_ptr &watchdog)
{
    // Armed before the argument is read; qmx_serve_request resets it only after the reply is sent.
    watchdog = qmx_watchdog_arm(QMX_WATCHDOG_MS);
    std::string path;
    reply.result = read_argument(request, "script", OS_LOG_DEBUG, path);
    // The file runner gives 3 when the file cannot be opened or read.
    if (reply.result == 0)
        reply.result = strelkit_run_command_file(path.c_str());
}

void serve_run_command(const qmx_value &request, qmx_reply &reply, os_timer_ptr &watchdog)
{
    watchdog = qmx_watchdog_arm(QMX_WATCHDOG_MS);
    std::string text;
    reply.result = read_argument(request, "command", OS_LOG_INFO, text);
    if (reply.result == 0)
        reply.result = run_lines(std::move(text), reply);
}

struct builtin_row {
    const char *name;
    int type;
    bool short_watchdog; // deepsleep: the release's own time
};

constexpr builtin_row builtin_rows[] = {
    {"boot", SEQUENCE_BOOT, false},
    {"init", SEQUENCE_INIT, false},
    {"deepsleep", SEQUENCE_DEEPSLEEP, true},
};

// The name must equal a row's name exactly; any other name returns 1 without running anything.
int run_builtin_sequence(const std::string &name)
{
    const builtin_row *row = nullptr;
    for (const builtin_row &candidate : builtin_rows) {
        if (name == candidate.name)
            row = &candidate;
    }
    if (row == nullptr)
        return 1;

    // A pending power cycle runs before any attempt. If it fails, its result is returned, the
    // sequence does not run, and the cycle stays pending.
    if (qmx.pcie_powercycle_pending) {
        os_log(strelkit_log, OS_LOG_DEFAULT, "%s script powercycling entire wifi/BT chip", row->name);
        const int cycled = pcie_powercycle();
        if (cycled != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "%s script pcie powercycle failed", row->name);
            return cycled;
        }
        qmx.pcie_powercycle_pending = false;
    }

    // A boot over PCIe gets two attempts; every other case gets one.
    const unsigned attempts = (row->type == SEQUENCE_BOOT && get_transport_kind() == TRANSPORT_PCIE) ? 2 : 1;
    // Deepsleep uses the release's own seconds: for example, 5 seconds arms 5000 ms.
    const uint64_t watchdog_ms =
        row->short_watchdog ? static_cast<uint64_t>(strelkit_release.deepsleep_watchdog_seconds) * 1000u
                            : QMX_WATCHDOG_MS;
    // This request's own watchdog. The one passed in by qmx_serve_request is never armed for it.
    os_timer_ptr watchdog = qmx_watchdog_arm(watchdog_ms);
    int result = 0;
    for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
        const uint64_t started = get_uptime_ms();
        result = run_builtin_script(row->type);
        const uint64_t ended = get_uptime_ms();
        os_log(strelkit_log, OS_LOG_DEFAULT, "%s script attempt %u of %u: result %d execution time:%llu(MS)",
               row->name, attempt, attempts, result, static_cast<unsigned long long>(ended - started));
        if (result == 0)
            break;
        // The pause also follows the last failed attempt, before the loop ends.
        std::this_thread::sleep_for(QMX_ATTEMPT_PAUSE);
    }
    // Disarmed before the reply is built, so sending the reply is not timed.
    watchdog.reset();

    // After every PCIe boot attempt has failed, the next built-in request power-cycles the chip
    // first.
    if (row->type == SEQUENCE_BOOT && result != 0 && get_transport_kind() == TRANSPORT_PCIE) {
        os_log(strelkit_log, OS_LOG_ERROR,
               "%s script failed %u times in a row. pending power cycle of entire wifi/BT chip...", row->name,
               attempts);
        qmx.pcie_powercycle_pending = true;
    }
    return result;
}

bool internal_build()
{
    const std::optional<os_property> answer = os_property_copy("InternalBuild");
    // Only a boolean-typed property that is true counts; a missing property or one of another type
    // counts as false.
    return answer.has_value() && answer->type == OS_PROPERTY_BOOL && answer->boolean;
}

void serve_run_builtin_script(const qmx_value &request, qmx_reply &reply, os_timer_ptr &)
{
    os_log(strelkit_log, OS_LOG_DEFAULT, "Running qmxRunBuiltinScript");
    std::string name;
    int result = read_argument(request, "script", OS_LOG_DEBUG, name);
    if (result == 0)
        result = run_builtin_sequence(name);
    os_log(strelkit_log, OS_LOG_DEFAULT, "builtin script completed with result %d", result);
    reply.result = result;
    // The manufacturer and firmware are reported even when the name was unknown or the sequence
    // failed.
    reply.builtin = true;
    reply.manufacturer = get_manufacturer();
    const char *firmware = fw_current_file_get();
    reply.firmware = firmware != nullptr ? firmware : "";
    if (!reply.firmware.empty() && internal_build())
        os_log(strelkit_log, OS_LOG_DEFAULT, "Firmware is %s", reply.firmware.c_str());
}

struct request_row {
    const char *id;
    void (*serve)(const qmx_value &request, qmx_reply &reply, os_timer_ptr &watchdog);
};

// Ids are matched exactly against kMsgId.
constexpr request_row request_rows[] = {
    {"RunExternalScript", serve_run_external_script},
    {"RunCommand", serve_run_command},
    {"RunBuiltinScript", serve_run_builtin_script},
};

// Root and the service's own user only: a request runs any command as the service.
bool peer_allowed(sd_bus_message *message)
{
    const char *sender = sd_bus_message_get_sender(message);
    uid_t uid = 0;
    // A cache hit skips querying the bus for the sender's credentials.
    if (sender != nullptr && qmx.last_sender_known && std::strcmp(sender, qmx.last_sender) == 0) {
        uid = qmx.last_sender_uid;
    } else {
        sd_bus_creds *raw = nullptr;
        int r = sd_bus_query_sender_creds(message, SD_BUS_CREDS_EUID, &raw);
        bus_creds_ptr creds(raw);
        if (r >= 0)
            r = sd_bus_creds_get_euid(raw, &uid);
        if (r == -ENXIO) {
            // The bus knows only connected peers: a request sent without asking
            // for a reply may outlive its caller, and an unchecked sender is refused.
            os_log(strelkit_log, OS_LOG_ERROR,
                   "Refused a request: its caller has left the bus, so who sent it cannot be checked");
            return false;
        }
        if (r < 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "Refused a request: the caller's credentials are unknown (%s)",
                   std::strerror(-r));
            return false;
        }
        // Only a successful query is cached, and only for names that fit the room.
        if (sender != nullptr && std::strlen(sender) <= QMX_UNIQUE_NAME_MAX) {
            std::memcpy(qmx.last_sender, sender, std::strlen(sender) + 1);
            qmx.last_sender_uid = uid;
            qmx.last_sender_known = true;
        }
    }
    // Allowed only for root or for the service's own effective user.
    if (uid == 0 || uid == geteuid())
        return true;
    os_log(strelkit_log, OS_LOG_ERROR, "Refused a request from uid %u", static_cast<unsigned>(uid));
    return false;
}

int qmx_handle_message(sd_bus_message *message, void *, sd_bus_error *error)
{
    // Refused before the request is read, so nothing runs.
    if (!peer_allowed(message))
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                                "Only root or the service's own user may send requests.");
    return qmx_serve_request(message);
}

const sd_bus_vtable qmx_vtable[] = {
    SD_BUS_VTABLE_START(0),
    // The service checks its callers itself (peer_allowed).
    SD_BUS_METHOD("Request", "a{sv}", "a{sv}", qmx_handle_message, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Tells the run loop which descriptor and events to wait for, and until when.
int bus_prepare(void *, short *events, uint64_t *deadline_us)
{
    const int wanted = sd_bus_get_events(qmx.bus);
    if (wanted < 0) {
        // Closing or closed: processing at once reports it.
        *deadline_us = 0;
        return -1;
    }
    *events = static_cast<short>(wanted);
    uint64_t until = UINT64_MAX;
    // When the bus reports no timeout, the deadline is left as the loop gave it.
    if (sd_bus_get_timeout(qmx.bus, &until) >= 0)
        *deadline_us = until;
    return sd_bus_get_fd(qmx.bus);
}

// The listener's events: every message the bus has for us, one at a time.
void qmx_listener_event(void *, short)
{
    for (;;) {
        // Each positive result handled one message. Looping until 0 drains everything queued,
        // because the loop only wakes on new descriptor events.
        const int r = sd_bus_process(qmx.bus, nullptr);
        if (r < 0) {
            // Without its connection the service holds no name and answers
            // nobody: it ends, so that whoever supervises it can start it anew.
            os_log(strelkit_log, OS_LOG_ERROR, "QMX server error: %s", std::strerror(-r));
            os_run_loop_remove_source(os_run_loop_main(), qmx.source_id);
            qmx.bus_lost = true;
            os_run_loop_stop(os_run_loop_main());
            return;
        }
        if (r == 0)
            return;
    }
}

// The characters the bus library accepts in a string.
bool code_point_allowed(uint32_t c)
{
    // Rejects values beyond the last code point, the surrogates D800 to DFFF, the noncharacters
    // FDD0 to FDEF, and any code point whose low 16 bits are FFFE or FFFF.
    return c < 0x110000 && (c & 0xFFFFF800u) != 0xD800 && !(c >= 0xFDD0 && c <= 0xFDEF) &&
           (c & 0xFFFEu) != 0xFFFE;
}

} // namespace

// Returns 1 once a request is handled, whether or not the reply could be sent. A read error or an
// allocation failure is returned as a negative error instead.
int qmx_serve_request(sd_bus_message *message)
{
    try {
        qmx_value request;
        // A malformed request runs nothing, and no reply is built here.
        int r = read_dictionary(message, request, 0);
        if (r < 0)
            return r;

        qmx_reply reply;
        os_timer_ptr watchdog;
        const qmx_value *id = request.find("kMsgId");
        const request_row *row = nullptr;
        if (id != nullptr && id->kind == qmx_value::STRING) {
            for (const request_row &candidate : request_rows) {
                // Ids are compared exactly; the rows have distinct ids, so at most one matches.
                if (id->text == candidate.id)
                    row = &candidate;
            }
        }
        if (row != nullptr) {
            // Every request that runs commands arms its watchdog before the
            // first of them: the watchdog, not a wait's deadline, ends it.
            const deadlines_suspended under_watchdog;
            row->serve(request, reply, watchdog);
        } else {
            os_log(strelkit_log, OS_LOG_ERROR, "Unknown QMX request: %s",
                   id == nullptr ? "no kMsgId" : id->kind == qmx_value::STRING ? id->text.c_str() : "kMsgId not a string");
            reply.result = 1;
        }
        // A send failure is only logged; the request still counts as handled.
        r = send_reply(message, reply);
        if (r < 0)
            os_log(strelkit_log, OS_LOG_ERROR, "QMX connection error: %s", std::strerror(-r));
        // The watchdog armed by RunCommand or RunExternalScript ends only here, after the reply.
        watchdog.reset();
        os_log(strelkit_log, OS_LOG_DEFAULT, "Completed handling of dictionary-qmx event");
        return 1;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

// Texts from commands and the chip need not be valid UTF-8, which a bus
// string must be: mending them keeps the reply from being lost.
std::string qmx_valid_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        // The lead byte gives the sequence length. Bytes 80 to C1 and F5 to FF give 0, which marks
        // them bad; C2 as the lowest two-byte lead excludes overlong two-byte forms.
        size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                     : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
        // A sequence cut short by the end of the text is bad.
        bool good = length != 0 && i + length <= text.size();
        for (size_t k = 1; good && k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            good = (next & 0xC0u) == 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Overlong forms and surrogates are refused like any bad byte.
        good = good && !(length == 3 && code < 0x800) && !(length == 4 && code < 0x10000) && code_point_allowed(code);
        // A NUL byte is replaced as well. Example: "a\xFF" becomes "a" followed by U+FFFD.
        if (good && code != 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // Each bad byte becomes one U+FFFD, and the scan moves on by one byte. For example, a
            // trailing E2 82 yields two replacement characters.
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

void strelkit_watchdog_fired()
{
    os_log(strelkit_log, OS_LOG_ERROR, "Strelkit timed out! Exiting...");
    // Ends the process at once, abandoning any request in progress.
    os_exit_process_at_once(1);
}

os_timer_ptr qmx_watchdog_arm(uint64_t milliseconds)
{
    // Milliseconds become nanoseconds: 30000 ms is 30,000,000,000 ns. The timer runs once on the
    // global queue.
    return os_timer_ptr(
        os_timer_oneshot(os_queue_global(), milliseconds * 1000000u, QMX_WATCHDOG_LEEWAY_NS, watchdog_job, nullptr));
}

// Setup order: open the system bus, register the object, claim the name, then listen. Any setup
// failure returns 4, and bus_ptr closes the connection.
int run_qmx_server()
{
    sd_bus *raw = nullptr;
    if (sd_bus_open_system(&raw) < 0)
        return 4;
    bus_ptr bus(raw);
    if (sd_bus_add_object_vtable(raw, nullptr, QMX_OBJECT_PATH, QMX_INTERFACE, qmx_vtable, nullptr) < 0)
        return 4;
    if (sd_bus_request_name(raw, QMX_SERVICE_NAME, 0) < 0)
        return 4;
    os_run_loop *loop = os_run_loop_main();
    if (loop == nullptr)
        return 4;
    qmx.bus = raw;
    // The prepare callback tells the loop what to wait for; the event callback drains the bus.
    qmx.source_id = os_run_loop_add_source(loop, os_run_loop_source{nullptr, bus_prepare, qmx_listener_event});
    if (qmx.source_id < 0) {
        qmx.bus = nullptr;
        return 4;
    }
    // Returns once the loop is stopped, for example by the listener after losing the bus.
    os_run_loop_run(loop);
    os_run_loop_remove_source(loop, qmx.source_id);
    // Cleared before bus_ptr closes the connection at the return.
    qmx.bus = nullptr;
    // 4 for a lost bus connection; 0 when the loop ended for any other reason.
    return qmx.bus_lost ? 4 : 0;
}
