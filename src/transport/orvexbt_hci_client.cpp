#include "transport/orvexbt_hci_client.h"

#include "os/driver_registry.h"
#include "os/log.h"
#include "os/sleep.h"
#include "transport/hci_deadline.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace {

constexpr os_log_handle hci_log{"com.orvex.bluetooth", "orvexbt_hci"};
constexpr const char *service_name = "OrvexBTHci";
constexpr int32_t not_opened = 5;
// A driver whose every read is aborted would be asked again at once, tens of
// thousands of times a second, each with its record: this pause between
// tries keeps the log and the driver usable, and is nothing beside a deadline.
constexpr uint32_t ABORTED_READ_PAUSE_MS = 10;

struct hci_client_state {
    bool opened = false;
    uc_connection connection;
    std::optional<registry_service> service;
};
constinit hci_client_state state{};

constexpr std::array<std::pair<int32_t, const char *>, 15> status_names{{
    {UC_STATUS_SUCCESS, "UC_STATUS_SUCCESS"},
    {UC_STATUS_KERNEL_FAILURE, "UC_STATUS_KERNEL_FAILURE"},
    {UC_STATUS_ERROR, "UC_STATUS_ERROR"},
    {UC_STATUS_NO_MEMORY, "UC_STATUS_NO_MEMORY"},
    {UC_STATUS_BAD_ARGUMENT, "UC_STATUS_BAD_ARGUMENT"},
    {UC_STATUS_IO_ERROR, "UC_STATUS_IO_ERROR"},
    {UC_STATUS_NOT_OPEN, "UC_STATUS_NOT_OPEN"},
    {UC_STATUS_READ_NOT_SUPPORTED, "UC_STATUS_READ_NOT_SUPPORTED"},
    {UC_STATUS_WRITE_NOT_SUPPORTED, "UC_STATUS_WRITE_NOT_SUPPORTED"},
    {UC_STATUS_TIMEOUT, "UC_STATUS_TIMEOUT"},
    {UC_STATUS_OFFLINE, "UC_STATUS_OFFLINE"},
    {UC_STATUS_NO_SPACE, "UC_STATUS_NO_SPACE"},
    {UC_STATUS_DEVICE_ERROR, "UC_STATUS_DEVICE_ERROR"},
    {UC_STATUS_ABORTED, "UC_STATUS_ABORTED"},
    {UC_STATUS_NOT_FOUND, "UC_STATUS_NOT_FOUND"},
}};

void log_method_failure(const char *operation, const char *method, int32_t status, const char *extra = "")
{
    os_log(hci_log, OS_LOG_ERROR, "%s: method %s returned 0x%08X (%s)%s\n", operation, method,
           static_cast<uint32_t>(status), orvexbt_ioreturn_name(status), extra);
}

void release_service() { state.service.reset(); }

// Waits for the service until the deadline (none: without end) and opens a
// user-client connection, its reply by the deadline; when none was given, a
// deadline is counted from the moment the service is there.
int32_t orvexbt_hci_connect(hci_deadline &deadline)
{
    registry_wait_loop loop;
    registry_notification notification;
    int32_t status = registry_add_first_match(*registry_match_name(service_name), DeviceFoundCB, &loop, notification);
    if (status != 0) {
        os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_connect: registry_add_first_match returned 0x%08X\n",
               static_cast<uint32_t>(status));
    } else {
        release_service(); // never replaced while held
        state.service = registry_notification_next(notification);
        while (!state.service) {
            os_log(hci_log, OS_LOG_DEFAULT,
                   "orvexbt_hci_connect: Couldn't find %s service, waiting for first match\n", service_name);
            loop.stopped = false;
            status = registry_wait_loop_run(loop, notification, deadline);
            if (status == UC_STATUS_TIMEOUT) {
                os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_connect: %s service did not appear by the deadline\n",
                       service_name);
                break;
            }
            if (status != 0) {
                os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_connect: registry_wait_loop_run returned 0x%08X\n",
                       static_cast<uint32_t>(status));
                break;
            }
            state.service = registry_notification_next(notification);
        }
        if (state.service) {
            if (deadline.at_ns == 0)
                deadline = hci_deadline_from_now();
            status = uc_open(*state.service, 0, state.connection, deadline);
            if (status != 0)
                os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_connect: uc_open returned 0x%08X\n",
                       static_cast<uint32_t>(status));
        }
    }
    // The notification and its iterator go when `notification` leaves scope.
    if (status == 0) {
        os_log(hci_log, OS_LOG_DEFAULT, "orvexbt_hci_connect: Service %s connected!\n", service_name);
    } else {
        uc_close(state.connection);
        release_service();
    }
    return status;
}

int32_t call_plain(uint32_t method, hci_deadline deadline)
{
    return uc_call_plain(state.connection, method, deadline);
}

// A call that broke or timed out has closed the connection: the client is
// then no longer opened, so that the next open connects afresh.
void forget_lost_connection(const char *operation, int32_t status)
{
    if (!state.opened || state.connection.is_open())
        return;
    state.opened = false;
    release_service();
    if (status == UC_STATUS_TIMEOUT)
        os_log(hci_log, OS_LOG_ERROR, "%s: connection to %s closed after the time-out\n", operation, service_name);
    else
        os_log(hci_log, OS_LOG_ERROR, "%s: connection to %s lost\n", operation, service_name);
}

int32_t open_session(hci_deadline deadline);

// A read or write that timed out still owed the driver's reply, so its
// connection went: a session of its own is opened at once (the driver then
// drops the events it queued so far), and the next command finds the pipes
// open. The whole reopen, the wait for the service included, has one
// deadline: a driver that has gone leaves the client not opened.
void reopen_after_timeout(const char *operation)
{
    if (open_session(hci_deadline_from_now()) == 0)
        os_log(hci_log, OS_LOG_DEFAULT, "%s: %s opened afresh after the time-out\n", operation, service_name);
}

} // namespace

const char *orvexbt_ioreturn_name(int32_t status)
{
    for (const auto &[code, name] : status_names)
        if (code == status)
            return name;
    return "UNKNOWN";
}

void DeviceFoundCB(void *context, registry_notification &)
{
    os_log(hci_log, OS_LOG_DEFAULT, "DeviceFoundCB: releasing waiting thread\n");
    registry_wait_loop_stop(*static_cast<registry_wait_loop *>(context));
}

int32_t orvexbt_hci_open() { return open_session({}); }

bool orvexbt_hci_opened() { return state.opened; }

namespace {

// Connects when not connected, then calls the open method. `deadline` bounds
// the wait for the service and every reply; none (the first open) waits for
// the service without end, and the replies by a deadline counted from then.
int32_t open_session(hci_deadline deadline)
{
    if (state.opened)
        return 0;
    if (!state.connection.is_open()) {
        int32_t status = orvexbt_hci_connect(deadline);
        if (status != 0) {
            os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_open: orvexbt_hci_connect returned 0x%08X\n",
                   static_cast<uint32_t>(status));
            return status;
        }
    }
    if (deadline.at_ns == 0)
        deadline = hci_deadline_from_now();
    int32_t status = call_plain(ORVEXBT_HCI_OPEN, deadline);
    if (status != 0) {
        log_method_failure("orvexbt_hci_open", "kOrvexBTHciOpen", status);
        return status;
    }
    os_log(hci_log, OS_LOG_DEFAULT, "orvexbt_hci_open: Service %s opened!\n", service_name);
    state.opened = true;
    return 0;
}

} // namespace

int32_t orvexbt_hci_close()
{
    if (!state.opened) {
        os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_close: Not opened\n");
        return not_opened;
    }
    state.opened = false;
    int32_t status = call_plain(ORVEXBT_HCI_CLOSE, hci_deadline_from_now());
    if (status != 0)
        log_method_failure("orvexbt_hci_close", "kOrvexBTHciClose", status, ", closing the connection");
    uc_close(state.connection);
    release_service();
    os_log(hci_log, OS_LOG_DEFAULT, "orvexbt_hci_close: Service %s closed and disconnected!\n", service_name);
    return status;
}

int32_t orvexbt_hci_write(uint32_t count, const orvexbt_pipe_descriptor *descriptors, os_deadline deadline)
{
    if (!state.opened) {
        os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_write: Not opened\n");
        return not_opened;
    }
    constexpr uint32_t most = UC_MAX_STRUCT / sizeof(orvexbt_pipe_descriptor);
    if (count == 0 || count > most)
        return UC_STATUS_BAD_ARGUMENT;
    std::vector<orvexbt_pipe_result> results(count);
    size_t returned = 0;
    int32_t status = uc_call_struct(
        state.connection, ORVEXBT_HCI_WRITE,
        {reinterpret_cast<const uint8_t *>(descriptors), count * sizeof(orvexbt_pipe_descriptor)},
        {reinterpret_cast<uint8_t *>(results.data()), count * sizeof(orvexbt_pipe_result)}, &returned, deadline);
    if (status != 0) {
        log_method_failure("orvexbt_hci_write", "kOrvexBTHciWrite", status);
        forget_lost_connection("orvexbt_hci_write", status);
        if (status == UC_STATUS_TIMEOUT)
            reopen_after_timeout("orvexbt_hci_write");
        return status;
    }
    bool failed = false;
    for (uint32_t i = 0; i < count; ++i) {
        const orvexbt_pipe_descriptor &d = descriptors[i];
        const orvexbt_pipe_result &r = results[i];
        if (r.status == 0)
            continue;
        if (r.status == UC_STATUS_NO_SPACE) {
            os_log(hci_log, OS_LOG_DEFAULT,
                   "orvexbt_hci_write: write to discardable pipe %d failed with no space, written %d out of %d "
                   "packets\n",
                   d.pipe, r.packets_done, d.packet_count);
        } else if (r.status == UC_STATUS_IO_ERROR) {
            os_log(hci_log, OS_LOG_ERROR,
                   "orvexbt_hci_write: write to non-discardable pipe %d failed with no space, written %d out of %d "
                   "packets\n",
                   d.pipe, r.packets_done, d.packet_count);
            failed = true;
        } else {
            os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_write: write to pipe %d failed with (0x%08X, %s)\n", d.pipe,
                   static_cast<uint32_t>(r.status), orvexbt_ioreturn_name(r.status));
            failed = true;
        }
    }
    return failed ? not_opened : 0;
}

int32_t orvexbt_hci_read(uint32_t count, const orvexbt_pipe_descriptor *descriptors, orvexbt_pipe_result *results,
                         os_deadline deadline)
{
    if (!state.opened) {
        os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_read: Not opened\n");
        return not_opened;
    }
    constexpr uint32_t most = UC_MAX_STRUCT / sizeof(orvexbt_pipe_descriptor);
    if (count == 0 || count > most)
        return UC_STATUS_BAD_ARGUMENT;
    const std::span<const uint8_t> in{reinterpret_cast<const uint8_t *>(descriptors),
                                      count * sizeof(orvexbt_pipe_descriptor)};
    const std::span<uint8_t> out{reinterpret_cast<uint8_t *>(results), count * sizeof(orvexbt_pipe_result)};
    size_t returned = 0;
    int32_t status = uc_call_struct(state.connection, ORVEXBT_HCI_READ, in, out, &returned, deadline);
    while (status == UC_STATUS_ABORTED) {
        os_log(hci_log, OS_LOG_DEFAULT, "orvexbt_hci_read: method kOrvexBTHciRead was aborted by signal! Read again\n");
        const int left = os_deadline_left_ms(deadline);
        os_sleep_milliseconds(left < 0 ? ABORTED_READ_PAUSE_MS : std::min<uint32_t>(ABORTED_READ_PAUSE_MS, left));
        if (os_deadline_passed(deadline)) {
            // No record came by the deadline: the read ends as one that timed
            // out, its connection closed so that a session is opened afresh,
            // numbered from 0 as the binding then expects.
            uc_close(state.connection);
            status = UC_STATUS_TIMEOUT;
            break;
        }
        status = uc_call_struct(state.connection, ORVEXBT_HCI_READ, in, out, &returned, deadline);
    }
    if (status != 0) {
        log_method_failure("orvexbt_hci_read", "kOrvexBTHciRead", status);
        forget_lost_connection("orvexbt_hci_read", status);
        if (status == UC_STATUS_TIMEOUT)
            reopen_after_timeout("orvexbt_hci_read");
        return status;
    }
    return 0;
}

int32_t orvexbt_hci_transport_reset()
{
    if (!state.opened) {
        os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_transport_reset: Not opened\n");
        return not_opened;
    }
    int32_t status = call_plain(ORVEXBT_HCI_TRANSPORT_RESET, hci_deadline_from_now());
    if (status != 0) {
        log_method_failure("orvexbt_hci_transport_reset", "kOrvexBTHciTransportReset", status);
        forget_lost_connection("orvexbt_hci_transport_reset", status);
    } else
        os_log(hci_log, OS_LOG_DEFAULT, "orvexbt_hci_transport_reset: HCI Transport was reset!\n");
    return status;
}

std::optional<os_property> orvexbt_hci_pipes_info()
{
    if (!state.service) {
        os_log(hci_log, OS_LOG_ERROR, "orvexbt_hci_pipes_info: service not opened\n");
        return std::nullopt;
    }
    return registry_search_property(*state.service, "pipes");
}

void orvexbt_hci_reset_for_tests()
{
    state.opened = false;
    uc_close(state.connection);
    release_service();
}
