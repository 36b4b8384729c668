/*
 * The PCIe transport library's C interface: six entry points with boolean
 * results, the parameter record that the library fills, and the queue and
 * the status closure as plain C objects. The one definition shared by the
 * tool (src/), the library (lib/pcie_transport/) and the simulator (sim/).
 *
 * The library is installed as ORVEX_CT_LIBRARY_PATH below the device root.
 *
 * A call's time-out counts from the call, in CLOCK_MONOTONIC time: a call
 * never gives up before now + timeout_ms. A false result sets errno:
 *   EINVAL     bad arguments, a call the transport's kind does not take, an
 *              image over ORVEX_CT_MAX_IMAGE; nothing was sent
 *   ETIMEDOUT  the time-out passed. Write: its command went whole and its
 *              reply did not come in time; the endpoint has the command and
 *              the chip may answer it (the reply is dropped when it comes).
 *              Read: no event came; the link stays up. SendImage: the image
 *              or its reply did not go or come in time; the link is down.
 *              Create: no connection or no reply to it in time.
 *   EAGAIN     Write: none of the command could be sent in time; the link
 *              stays up and the endpoint never had it
 *   EIO        the link is down, broke, or fell out of step; a Write's
 *              command cut short by its time-out takes it down too, and the
 *              endpoint never had the command
 *   EREMOTEIO  the endpoint answered with a failure: a write or image refused,
 *              a transport refused, a failed read
 *   ENOMEM     Create could not allocate; Create passes connect()'s own errno
 *              on when there is no endpoint to reach
 */
#ifndef ORVEX_CONVERGED_TRANSPORT_H
#define ORVEX_CONVERGED_TRANSPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVEX_CT_LIBRARY_PATH "/usr/lib/OrvexConvergedTransport.dylib"

/* Transport kinds. */
#define ORVEX_CT_KIND_BTI 1u /* boot transport: takes a firmware image */
#define ORVEX_CT_KIND_HCI 2u /* HCI commands and events, while firmware runs */

/* Flags: the HCI transport carries HCI traffic. */
#define ORVEX_CT_FLAG_HCI 8u

/* Statuses the library reports to the status callback. */
#define ORVEX_CT_STATUS_READY 1u     /* the transport was created */
#define ORVEX_CT_STATUS_LINK_DOWN 2u /* the endpoint closed the transport */

/* The largest image that SendImage takes, in bytes: larger ones are refused. */
#define ORVEX_CT_MAX_IMAGE (64u * 1024u * 1024u)

/* A wait without limit, for Read and Write. */
#define ORVEX_CT_WAIT_FOREVER 0xFFFFFFFFu

/*
 * A queue on which the library runs the status callback: it hands `work` and
 * its argument to `async`, which returns 0 when the work was queued. The
 * library copies the record at creation.
 */
typedef struct orvex_ct_queue {
    void *context;
    int (*async)(void *context, void (*work)(void *argument), void *argument);
} orvex_ct_queue;

/*
 * The status callback as a closure: the function and the values it carries.
 * The library keeps its own copy for the life of the transport and calls
 * `invoke` with that copy; it never calls it after Free has returned.
 */
typedef struct orvex_ct_status_closure {
    void (*invoke)(const struct orvex_ct_status_closure *self, uint32_t status, void *first, void *second);
    uint64_t captured[2];
} orvex_ct_status_closure;

/* The parameter record: the library fills it all; callers set what they need. */
#define ORVEX_CT_PARAMS_SIZE 128u
typedef struct orvex_ct_params {
    uint32_t transport_kind;                        /*  0 */
    uint32_t reserved0;                             /*  4 */
    const orvex_ct_queue *queue;                    /*  8 */
    const orvex_ct_status_closure *status_callback; /* 16 */
    uint32_t ring_depth;                            /* 24: in-flight packets (the tool sets 1000) */
    uint32_t reserved1;                             /* 28 */
    uint32_t flags;                                 /* 32 */
    uint32_t connect_timeout_ms;                    /* 36: library default 5000 */
    uint32_t version;                               /* 40: ORVEX_CT_PARAMS_VERSION */
    uint8_t library_private[ORVEX_CT_PARAMS_SIZE - 44];
} orvex_ct_params;
#define ORVEX_CT_PARAMS_VERSION 1u

typedef void *orvex_ct_handle;

bool OrvexConvergedTransportInitParameters(orvex_ct_params *params);
bool OrvexConvergedTransportCreate(const orvex_ct_params *params, orvex_ct_handle *handle);
/*
 * The whole image in one call; `accepted` and `chip_status` are filled in.
 * The send is bounded by timeout_ms plus 1 ms per 4 KiB of image, the reply
 * by timeout_ms after it; either missed takes the link down.
 */
bool OrvexConvergedTransportSendImage(orvex_ct_handle handle, const void *image, uint64_t size, uint32_t *accepted,
                                      uint32_t timeout_ms, uint32_t *chip_status, void *reserved);
/*
 * One HCI event (code, parameter length, parameters) into the buffer. The
 * count is the event's whole length: when it exceeds the capacity only the
 * first `capacity` bytes were stored. HCI transport only.
 */
bool OrvexConvergedTransportRead(orvex_ct_handle handle, void *buffer, uint64_t capacity, uint32_t *count,
                                 uint32_t timeout_ms, void *reserved);
/* One HCI command (opcode, parameter length, parameters). HCI transport only. */
bool OrvexConvergedTransportWrite(orvex_ct_handle handle, const void *data, uint64_t length, uint32_t *written,
                                  uint32_t timeout_ms, void *reserved);
bool OrvexConvergedTransportFree(orvex_ct_handle *handle);

typedef bool (*OrvexConvergedTransportInitParameters_fn)(orvex_ct_params *);
typedef bool (*OrvexConvergedTransportCreate_fn)(const orvex_ct_params *, orvex_ct_handle *);
typedef bool (*OrvexConvergedTransportSendImage_fn)(orvex_ct_handle, const void *, uint64_t, uint32_t *, uint32_t,
                                                     uint32_t *, void *);
typedef bool (*OrvexConvergedTransportRead_fn)(orvex_ct_handle, void *, uint64_t, uint32_t *, uint32_t, void *);
typedef bool (*OrvexConvergedTransportWrite_fn)(orvex_ct_handle, const void *, uint64_t, uint32_t *, uint32_t,
                                                void *);
typedef bool (*OrvexConvergedTransportFree_fn)(orvex_ct_handle *);

#ifdef __cplusplus
static_assert(sizeof(orvex_ct_params) == ORVEX_CT_PARAMS_SIZE, "parameter record size");
static_assert(offsetof(orvex_ct_params, queue) == 8 && offsetof(orvex_ct_params, status_callback) == 16 &&
                  offsetof(orvex_ct_params, ring_depth) == 24 && offsetof(orvex_ct_params, flags) == 32,
              "parameter record layout");
}
#else
_Static_assert(sizeof(orvex_ct_params) == ORVEX_CT_PARAMS_SIZE, "parameter record size");
#endif

#endif
