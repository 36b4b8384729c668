#include "transport/pcie_client.h"

#include "orvex_converged_transport.h"
#include "os/device_root.h"
#include "os/driver_registry.h"
#include "os/log.h"
#include "os/queue.h"
#include "transport/hci_deadline.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>

uint8_t pcie_fw_loaded = 0;

namespace {

enum load_outcome { LOAD_NOT_TRIED, LOAD_DONE, LOAD_FAILED };

struct pcie_library {
    void *handle = nullptr;
    OrvexConvergedTransportInitParameters_fn init_parameters = nullptr;
    OrvexConvergedTransportCreate_fn create = nullptr;
    OrvexConvergedTransportSendImage_fn send_image = nullptr;
    OrvexConvergedTransportRead_fn read = nullptr;
    OrvexConvergedTransportWrite_fn write = nullptr;
    OrvexConvergedTransportFree_fn free = nullptr;
};

struct pcie_state {
    pcie_library library;
    load_outcome outcome = LOAD_NOT_TRIED;
    orvex_ct_handle transport = nullptr;
    os_queue *queue = nullptr;
};
constinit pcie_state pcie{};
// The one load attempt of the process.
constinit std::mutex load_mutex{};

constexpr const char *queue_label = "com.orvex.Strelkit.pcie";
constexpr const char *module_class = "OrvexBluetoothModule";
constexpr uint32_t module_method_powercycle = 3;
constexpr uint32_t module_method_flr = 5;
constexpr uint32_t ring_depth = 1000;
// More events than the library buffers: a drop of what is held ends there.
constexpr size_t PCIE_HELD_MAX = 512;

constexpr hci_transport_ops pcie_ops{
    pcie_send_bytes, pcie_write_packet, pcie_poll,  pcie_send_hci_command, pcie_get_hci_event,
    pcie_set_speed,  pcie_close,        pcie_flush, pcie_spam,
};

const char *kind_text(uint64_t kind) { return kind == ORVEX_CT_KIND_HCI ? "HCI" : "BTI"; }

// The queue as the library sees it: a plain record around our serial queue.
int queue_async(void *context, void (*work)(void *), void *argument)
{
    return os_queue_async(static_cast<os_queue *>(context), work, argument);
}

// The status callback; the closure carries the kind it was made for.
void pcie_transport_status(const orvex_ct_status_closure *closure, uint32_t status, void *first, void *second)
{
    os_log(strelkit_log, OS_LOG_INFO, "PCIe %s transport got status %u with args %p and %p\n",
           kind_text(closure->captured[0]), status, first, second);
}

template <typename F> bool resolve(void *handle, const char *name, F &out)
{
    dlerror();
    void *address = dlsym(handle, name);
    const char *error = dlerror();
    if (error != nullptr || address == nullptr) {
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe failed to dlsym %s, error: %s\n", name,
               error != nullptr ? error : "no address");
        return false;
    }
    out = reinterpret_cast<F>(address);
    return true;
}

bool library_loaded()
{
    std::lock_guard lock(load_mutex);
    return pcie.outcome == LOAD_DONE;
}

// A reset of the PCIe module through its driver: one scalar method, no values.
// The chip drops what it held: `done` says so when an answer was owed.
int module_reset(const char *starting, uint32_t method, const char *failed, const char *done)
{
    os_log(strelkit_log, OS_LOG_DEFAULT, "%s", starting);
    std::optional<registry_service> service = registry_find_by_class(module_class);
    if (!service) {
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe could not find %s service\n", module_class);
        return -1;
    }
    // One deadline for the open and the call: a driver that stops answering
    // fails the reset.
    const hci_deadline deadline = hci_deadline_from_now();
    uc_connection connection;
    int32_t status = uc_open(*service, 0, connection, deadline);
    if (status != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe could not open %s service: %#x\n", module_class,
               static_cast<uint32_t>(status));
        return -1;
    }
    uint32_t returned = 0;
    status = uc_call_scalar(connection, method, {}, {}, &returned, deadline);
    uc_close(connection);
    service.reset();
    if (status != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe %s failed: %#x\n", failed, static_cast<uint32_t>(status));
        return -1;
    }
    pcie_fw_loaded = 0;
    hci_owed_answers_end(done);
    return 0;
}

// The library's time-out for a transfer: the time left, or none.
uint32_t wait_of(hci_deadline deadline)
{
    const int left = os_deadline_left_ms(deadline);
    return left < 0 ? ORVEX_CT_WAIT_FOREVER : static_cast<uint32_t>(left);
}

// An image's send and its reply get a command's whole deadline, as an
// endpoint may pause as long as a chip may be slow; the library adds the
// image's share by its size. None while the deadlines stand suspended: the
// message service's watchdog ends the request then.
uint32_t image_timeout_ms()
{
    return hci_deadline_from_now().at_ns == 0 ? ORVEX_CT_WAIT_FOREVER : HCI_ANSWER_TIMEOUT_MS;
}

void write_failed(bool ok, uint32_t written, uint64_t length)
{
    os_log(strelkit_log, OS_LOG_ERROR, "PCIe write failed: ret %u, written %u, expected %zu\n", ok ? 1u : 0u, written,
           static_cast<size_t>(length));
}

} // namespace

int pcie_load_transport_library()
{
    const std::string path = os_root_path(ORVEX_CT_LIBRARY_PATH);
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = dlerror();
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe failed to dlopen %s, error: %s\n", path.c_str(),
               error != nullptr ? error : "unknown");
        return 0;
    }
    pcie_library library;
    library.handle = handle;
    if (!resolve(handle, "OrvexConvergedTransportInitParameters", library.init_parameters) ||
        !resolve(handle, "OrvexConvergedTransportCreate", library.create) ||
        !resolve(handle, "OrvexConvergedTransportSendImage", library.send_image) ||
        !resolve(handle, "OrvexConvergedTransportRead", library.read) ||
        !resolve(handle, "OrvexConvergedTransportWrite", library.write) ||
        !resolve(handle, "OrvexConvergedTransportFree", library.free)) {
        dlclose(handle);
        return 0;
    }
    pcie.library = library;
    return 1;
}

int pcie_open_device()
{
    {
        std::lock_guard lock(load_mutex);
        if (pcie.outcome == LOAD_NOT_TRIED)
            pcie.outcome = pcie_load_transport_library() == 1 ? LOAD_DONE : LOAD_FAILED;
    }
    if (!library_loaded()) {
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe failed to load transport library\n");
        return -1;
    }
    const uint32_t first = pcie_fw_loaded == 1 ? ORVEX_CT_KIND_HCI : ORVEX_CT_KIND_BTI;
    if (pcie_create_transport(first) == 0)
        return 0;
    return pcie_create_transport(first == ORVEX_CT_KIND_HCI ? ORVEX_CT_KIND_BTI : ORVEX_CT_KIND_HCI);
}

int pcie_create_transport(uint32_t kind)
{
    if (!library_loaded()) {
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe failed to load transport library\n");
        return -1;
    }
    if (pcie.queue == nullptr)
        pcie.queue = os_queue_create_serial(queue_label);
    // The library copies both records during the creation call.
    const orvex_ct_queue queue{pcie.queue, queue_async};
    const orvex_ct_status_closure status_callback{pcie_transport_status, {kind, 0}};
    orvex_ct_params params{};
    (void)pcie.library.init_parameters(&params);
    params.transport_kind = kind;
    params.queue = pcie.queue != nullptr ? &queue : nullptr;
    params.status_callback = &status_callback;
    params.ring_depth = ring_depth;
    if (kind == ORVEX_CT_KIND_HCI)
        params.flags |= ORVEX_CT_FLAG_HCI;

    os_log(strelkit_log, OS_LOG_INFO, "PCIe creating %s transport\n", kind_text(kind));
    orvex_ct_handle created = nullptr;
    if (!pcie.library.create(&params, &created) || created == nullptr) {
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe failed to create %s transport\n", kind_text(kind));
        return -1;
    }
    pcie.transport = created;
    os_log(strelkit_log, OS_LOG_INFO, "PCIe successfully created %s transport\n", kind_text(kind));
    snprintf(current_device.name, sizeof(current_device.name), "%s", "PCIE");
    current_device.ops = pcie_ops;
    current_device.reserved = 0;
    current_device.handle = 0;
    current_device.binding = HCI_BINDING_PCIE;
    current_device.bring_in_step = hci_stream_in_step;
    current_device.drop_held = pcie_drop_held;
    current_device.write_direct = nullptr;
    current_device.is_open = 1;
    current_device.pcie_open = 1;
    return 0;
}

int pcie_send_image(const uint8_t *image, size_t size)
{
    uint32_t accepted = 0;
    uint32_t chip_status = 0;
    if (!library_loaded() || pcie.transport == nullptr ||
        !pcie.library.send_image(pcie.transport, image, size, &accepted, image_timeout_ms(), &chip_status, nullptr)) {
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe sendImage failed\n");
        return -1;
    }
    os_log(strelkit_log, OS_LOG_DEFAULT, "PCIe successfully transferred FW File\n");
    pcie_close_transport();
    pcie_fw_loaded = 1;
    return pcie_create_transport(ORVEX_CT_KIND_HCI);
}

void pcie_close_transport()
{
    // Only a PCIe transport is ours to free.
    if (current_device.is_open == 0 || current_device.pcie_open == 0)
        return;
    if (pcie.transport == nullptr || !pcie.library.free(&pcie.transport))
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe failed to free transport\n");
    pcie.transport = nullptr;
    // Callbacks still queued find their transport freed and do nothing.
    os_queue_release(pcie.queue);
    pcie.queue = nullptr;
    current_device.is_open = 0;
    current_device.pcie_open = 0;
}

int pcie_flr() { return module_reset("PCIe FLR\n", module_method_flr, "FLR", "PCIe FLR done"); }

int pcie_powercycle()
{
    return module_reset("PCIe powercycle\n", module_method_powercycle, "powercycle", "PCIe powercycle done");
}

void pcie_device_usage()
{
    fputs("-D           - Open pci transport (boot/hci)\n", stderr);
    fputs("-h           - Print device help prompt\n", stderr);
    fputs("\n", stderr);
}

int32_t pcie_send_bytes(uint64_t, const uint8_t *, uint64_t) { return -1; }

int32_t pcie_write_packet(uint64_t handle, const uint8_t *packet, uint64_t length)
{
    if (length == 0) {
        write_failed(false, 0, 0);
        return -1;
    }
    return pcie_send_hci_command(handle, packet + 1, length - 1);
}

int32_t pcie_poll(uint64_t) { return 0; }

int32_t pcie_send_hci_command(uint64_t, const uint8_t *command, uint64_t length)
{
    uint32_t written = 0;
    const hci_deadline deadline = hci_transfer_deadline();
    // Nothing to send is a failure, not a call into the library.
    const bool called = length > 0 && pcie.transport != nullptr;
    errno = 0;
    const bool ok = called && pcie.library.write(pcie.transport, command, length, &written, wait_of(deadline), nullptr);
    const int error = errno;
    if (ok && written == length)
        return 0;
    // The library gives up with ETIMEDOUT once it has handed the command on.
    if (!ok && called && (error == ETIMEDOUT || os_deadline_passed(deadline))) {
        // The endpoint had the command and did not answer for it in time.
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe write of %zu bytes: no reply by the deadline\n",
               static_cast<size_t>(length));
        hci_transfer_report_add({.may_have_reached = true});
        return -1;
    }
    write_failed(ok, written, length);
    // Called short, the command still went whole: the chip answers it.
    if (ok)
        hci_transfer_report_add({.may_have_reached = true});
    return -1;
}

int32_t pcie_get_hci_event(uint64_t, uint8_t *buffer, uint64_t capacity, uint64_t *length_out)
{
    uint32_t count = 0;
    const hci_deadline deadline = hci_transfer_deadline();
    const bool ok = pcie.transport != nullptr &&
                    pcie.library.read(pcie.transport, buffer, capacity, &count, wait_of(deadline), nullptr);
    if (!ok && os_deadline_passed(deadline)) {
        *length_out = 0;
        return -1; // no event in time; the wait reports it
    }
    if (!ok) {
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe read failed: requested %zu, received %u\n",
               static_cast<size_t>(capacity), count);
        *length_out = 0;
        return -1;
    }
    if (count > capacity)
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe read of %u bytes cut to the buffer's %zu\n", count,
               static_cast<size_t>(capacity));
    const uint64_t stored = std::min<uint64_t>(count, capacity);
    // A frame shorter than the event's own length byte says is a cut event.
    if (hci_cut_packet_report_event(buffer, static_cast<size_t>(stored))) {
        *length_out = 0;
        return -1;
    }
    *length_out = stored;
    return 0;
}

void pcie_drop_held(uint64_t)
{
    // The library keeps the events that came while it waited for a reply, and
    // the endpoint's socket what it has not read yet: both are from before.
    if (pcie.transport == nullptr)
        return;
    uint8_t scratch[HCI_EVENT_BUFFER_SIZE];
    uint32_t count = 0;
    size_t dropped = 0;
    while (dropped < PCIE_HELD_MAX && pcie.library.read(pcie.transport, scratch, sizeof scratch, &count, 0, nullptr))
        ++dropped;
    if (dropped > 0)
        os_log(strelkit_log, OS_LOG_ERROR, "PCIe: %zu events that the chip sent before it lost its state dropped",
               dropped);
}

int32_t pcie_set_speed(uint64_t, uint32_t) { return 0; }

int32_t pcie_close(uint64_t)
{
    pcie_close_transport();
    return 0;
}

void pcie_flush(uint64_t) {}

void pcie_spam(uint64_t) {}

void pcie_reset_for_tests()
{
    pcie_close_transport();
    if (pcie.transport != nullptr && pcie.library.free != nullptr)
        pcie.library.free(&pcie.transport);
    if (pcie.queue != nullptr)
        os_queue_release(pcie.queue);
    std::lock_guard lock(load_mutex);
    if (pcie.library.handle != nullptr)
        dlclose(pcie.library.handle);
    pcie = pcie_state{};
    pcie_fw_loaded = 0;
}
