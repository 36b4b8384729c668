#pragma once
// The client of the kernel HCI driver service "OrvexBTHci": waits for the
// service, connects, calls its numbered methods and evaluates their status
// codes. One connection per process; all calls on the command thread.
// Results are platform status codes (os/user_client_wire.h) or 5 when the
// client is not opened.
#include "os/deadline.h"
#include "os/device_properties.h"
#include "transport/orvexbt_pipes.h"

#include <cstdint>
#include <optional>

struct registry_notification;

// Opens the connection (waiting without limit for the service) and calls the
// open method, each reply within HCI_ANSWER_TIMEOUT_MS: 0, or the failing status.
int32_t orvexbt_hci_open();
// Whether a session is open: false once a call broke, or a reopen after a
// time-out failed.
bool orvexbt_hci_opened();
// Calls the close method and disconnects: the method's status, or 5.
int32_t orvexbt_hci_close();
// Hands `count` records to the driver: 0, 5 (not opened, or a packet
// failed) or the call's status (UC_STATUS_TIMEOUT when its reply was not
// there by the deadline, as for a read: the driver had the records).
int32_t orvexbt_hci_write(uint32_t count, const orvexbt_pipe_descriptor *descriptors, os_deadline deadline = {});
// Lets the driver fill `count` records and results: 0, 5 or the call's status
// (UC_STATUS_TIMEOUT when no record came by the deadline on the continuous
// clock; 0 waits as long as the driver does). A read that the driver aborts
// is asked again after a short pause, until that deadline. The driver may
// write the records until the call returns, or later when it timed out: they
// must outlive it.
// A call that broke loses the connection, and the client counts as not
// opened until the next open; a read or write that timed out opens a new
// session at once (the driver's records are then numbered from 0 again),
// the wait for the service and every reply within HCI_ANSWER_TIMEOUT_MS: when
// that fails, the client is not opened.
int32_t orvexbt_hci_read(uint32_t count, const orvexbt_pipe_descriptor *descriptors, orvexbt_pipe_result *results,
                         os_deadline deadline = {});
int32_t orvexbt_hci_transport_reset();
// The service's "pipes" property, or none.
std::optional<os_property> orvexbt_hci_pipes_info();

// The symbolic name of a platform status, "UNKNOWN" for others.
const char *orvexbt_ioreturn_name(int32_t status);

// The first-match callback: stops the waiting loop passed as context.
void DeviceFoundCB(void *context, registry_notification &iterator);

// Tests only: back to a fresh process (disconnected, nothing held).
void orvexbt_hci_reset_for_tests();
