// Message-service requests: a request dictionary built from the input (any
// nesting, keys and value types, strings of any bytes as mended for the bus)
// served as the service serves an admitted caller's request; and the mending
// of texts for the bus, whose output the bus library must accept.
#include "fuzz_env.h"

#include "interpreter/message_service.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

// A bus that is started on one end of a socket pair and never runs: enough
// to create messages, and nothing is ever sent.
constinit sd_bus *bus = nullptr;
constinit uint64_t cookie = 1;
constinit int scripts_folder = -1;
constinit int own_folder = -1;

constexpr const char *known_keys[] = {"kMsgId", "kMsgArgs", "script", "command"};
constexpr const char *known_texts[] = {
    "RunCommand", "RunExternalScript", "RunBuiltinScript", "boot", "init", "deepsleep",
    "script-a", "script-b", "echo a b", "true\necho x\n\nfalse\necho never", "if false ? echo x : echo y",
    "quit", "?",
};
constexpr int DEPTH_LIMIT = 7;

// What any string of the input becomes: valid for the bus, naming no path
// outside the current folder, reaching no command that waits.
std::string usable_text(std::string raw)
{
    for (char &c : raw) {
        if (c == '/')
            c = '_';
    }
    for (size_t at = raw.find("msleep"); at != std::string::npos; at = raw.find("msleep", at))
        raw[at] = 'M';
    return qmx_valid_text(raw);
}

std::string pick_text(FuzzedDataProvider &input, const char *const *pool, size_t count)
{
    if (input.ConsumeBool())
        return pool[input.ConsumeIntegralInRange<size_t>(0, count - 1)];
    return usable_text(input.ConsumeRandomLengthString(64));
}

// Every append must succeed: the texts are mended and the nesting is bounded.
void must(int r)
{
    if (r < 0)
        std::abort();
}

void append_dictionary(sd_bus_message *m, FuzzedDataProvider &input, int depth);

void append_value(sd_bus_message *m, FuzzedDataProvider &input, int depth)
{
    const int kind = input.ConsumeIntegralInRange(0, depth >= DEPTH_LIMIT ? 7 : 10);
    switch (kind) {
    case 0:
    case 1: {
        const std::string text = pick_text(input, known_texts, std::size(known_texts));
        must(sd_bus_message_append(m, "v", "s", text.c_str()));
        break;
    }
    case 2: must(sd_bus_message_append(m, "v", "x", input.ConsumeIntegral<int64_t>())); break;
    case 3: must(sd_bus_message_append(m, "v", "i", input.ConsumeIntegral<int32_t>())); break;
    case 4: must(sd_bus_message_append(m, "v", "b", input.ConsumeBool() ? 1 : 0)); break;
    case 5: {
        const std::string a = pick_text(input, known_texts, std::size(known_texts));
        must(sd_bus_message_append(m, "v", "as", 2, a.c_str(), "x"));
        break;
    }
    case 6: {
        const std::string key = pick_text(input, known_keys, std::size(known_keys));
        const std::string value = pick_text(input, known_texts, std::size(known_texts));
        must(sd_bus_message_append(m, "v", "a{ss}", 1, key.c_str(), value.c_str()));
        break;
    }
    case 7: {
        const std::string text = pick_text(input, known_texts, std::size(known_texts));
        must(sd_bus_message_append(m, "v", "(sx)", text.c_str(), input.ConsumeIntegral<int64_t>()));
        break;
    }
    case 8:
    case 9:
        must(sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "a{sv}"));
        append_dictionary(m, input, depth + 1);
        must(sd_bus_message_close_container(m));
        break;
    default: // a variant in a variant
        must(sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "v"));
        append_value(m, input, depth + 1);
        must(sd_bus_message_close_container(m));
        break;
    }
}

void append_dictionary(sd_bus_message *m, FuzzedDataProvider &input, int depth)
{
    must(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}"));
    const int entries = input.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < entries && input.remaining_bytes() > 0; ++i) {
        must(sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv"));
        const std::string key = pick_text(input, known_keys, std::size(known_keys));
        must(sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, key.c_str()));
        append_value(m, input, depth);
        must(sd_bus_message_close_container(m));
    }
    must(sd_bus_message_close_container(m));
}

sd_bus_message *new_request()
{
    sd_bus_message *m = nullptr;
    must(sd_bus_message_new_method_call(bus, &m, QMX_SERVICE_NAME, QMX_OBJECT_PATH, QMX_INTERFACE, "Request"));
    // Served all the same, and no reply is queued on the bus that never runs.
    must(sd_bus_message_set_expect_reply(m, 0));
    return m;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    // Script files by relative name, from a folder of their own.
    fuzz_write("scripts/script-a", "echo a\ntrue\n# note\n");
    fuzz_write("scripts/script-b", "if true ? echo x : echo y\nquit\nexit\n");
    scripts_folder = open((fuzz_root() + "/scripts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    own_folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scripts_folder < 0 || own_folder < 0)
        std::abort();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
        std::abort();
    must(sd_bus_new(&bus));
    must(sd_bus_set_fd(bus, pair[0], pair[0]));
    must(sd_bus_start(bus));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);

    // Mending: the bus takes the result, and mending it again changes nothing.
    {
        const std::string raw = input.ConsumeRandomLengthString(128);
        const std::string mended = qmx_valid_text(raw);
        if (qmx_valid_text(mended) != mended)
            std::abort();
        sd_bus_message *m = new_request();
        must(sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, mended.c_str()));
        sd_bus_message_unref(m);
    }

    sd_bus_message *m = new_request();
    append_dictionary(m, input, 0);
    must(sd_bus_message_seal(m, cookie++, 0));
    must(sd_bus_message_rewind(m, 1));
    // Script names are relative: they are found in the scripts folder only
    // while the request runs (the fuzzer itself keeps its own folder).
    if (fchdir(scripts_folder) != 0)
        std::abort();
    (void)qmx_serve_request(m);
    if (fchdir(own_folder) != 0)
        std::abort();
    sd_bus_message_unref(m);
    return 0;
}
