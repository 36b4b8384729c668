#include "fuzz_env.h"

#include "chips/bcm/bcm_services.h"
#include "chips/zax/zax_services.h"
#include "interpreter/interpreter.h"
#include "os/fd_io.h"
#include "os/unique_fd.h"
#include "platform/platform_services.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Set once by fuzz_env_init; a plain buffer, so no constructor runs at start-up.
constinit char root_buffer[64] = "";

// Commands that wait for a time the input chooses. A command that can wait
// without bound on an empty device root gets a row here.
constexpr const char *blocking_words[] = {"msleep", "spam"};

void no_pause(uint32_t) {}

int remove_entry(const char *path, const struct stat *, int, FTW *)
{
    return remove(path);
}

void remove_tree(const std::string &path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void remove_root()
{
    if (root_buffer[0] != '\0')
        remove_tree(root_buffer);
}

bool make_parents(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

void fuzz_env_init()
{
    // A memory file system where there is one: the targets write and remove
    // folders on every input, which a disk's journal makes slow.
    const char *folder = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(root_buffer, sizeof root_buffer, "%s/strelkit-fuzz.XXXXXX", folder);
    if (mkdtemp(root_buffer) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    std::atexit(remove_root);
    setenv("STRELKIT_ROOT", root_buffer, 1);
    unsetenv("STRELKIT_LOG_FILE");
    unsetenv("BT_BAUDRATE");
    // The tool never logs at this level: syslog returns before any I/O.
    setlogmask(LOG_MASK(LOG_EMERG));
    // quit and exit return instead of ending the process.
    service_mode = true;
    interactive_mode = false;
    platform_svc.pause_ms = no_pause;
    // A Wi-Fi service with its module facts, which a search would otherwise
    // wait for without end (targets that write their own tree replace it).
    fuzz_write("run/strelkit/registry/wlan/class", "OrvexBCMWLANCore\n");
    fuzz_write("run/strelkit/registry/wlan/properties/ModuleInfo", "s=A0");
    if (const char *verbose = std::getenv("STRELKIT_FUZZ_VERBOSE"); verbose == nullptr || *verbose != '1') {
        // Only the stream is replaced: the fuzzer and the sanitizers keep
        // writing their reports to descriptor 2.
        if (FILE *sink = std::fopen("/dev/null", "we"))
            stderr = sink;
        if (FILE *sink = std::fopen("/dev/null", "we"))
            stdout = sink;
    }
}

const std::string &fuzz_root()
{
    static const std::string root = root_buffer;
    return root;
}

bool fuzz_write(const std::string &relative, std::string_view bytes)
{
    const std::string path = fuzz_root() + "/" + relative;
    if (!make_parents(path))
        return false;
    const os_unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && os_write_all(fd.get(), bytes.data(), bytes.size());
}

void fuzz_remove(const std::string &relative) { remove_tree(fuzz_root() + "/" + relative); }

bool fuzz_may_block(std::string_view text)
{
    for (const char *word : blocking_words) {
        if (text.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

std::string fuzz_entry_name(std::string_view bytes)
{
    std::string name;
    for (char c : bytes.substr(0, 64)) {
        if (c != '/' && c != '\0')
            name += c;
    }
    if (name.empty() || name == "." || name == "..")
        name = "n" + name;
    return name;
}
