/*
 * The local protocol between the PCIe transport library and the device's
 * PCIe endpoint (the simulator's, or a test's).
 *
 * The endpoint listens on the Unix stream socket ORVEX_EP_SOCKET below the
 * device root. Each transport is one connection. Every message is a frame:
 * an orvex_ep_frame header, then `length` payload bytes (little-endian,
 * `length` at most ORVEX_EP_MAX_PAYLOAD, images at most ORVEX_EP_MAX_IMAGE).
 *
 *   library -> endpoint  HELLO {orvex_ep_hello}           first frame
 *   endpoint -> library  HELLO_REPLY {orvex_ep_status}    0: transport exists; else refused, endpoint closes
 *   library -> endpoint  IMAGE {image bytes}              BTI only
 *   endpoint -> library  IMAGE_REPLY {orvex_ep_image_reply}
 *   library -> endpoint  COMMAND {opcode, length, parameters}   HCI only
 *   endpoint -> library  COMMAND_REPLY {orvex_ep_command_reply} for one COMMAND, named by its sequence
 *   endpoint -> library  EVENT {code, length, parameters}       HCI only, at any time
 *   endpoint -> library  EVENT_ERROR {orvex_ep_status}          the next read fails
 *
 * Each side counts the COMMAND frames of a connection from 1, the library as
 * it sends them and the endpoint as it takes them; a reply's `sequence` is
 * the count of its command. Replies come in no fixed order against events
 * (the events a command causes may come before its reply) nor against each
 * other, and a reply may never come: the library takes for a write only the
 * reply of its sequence, drops once a reply of a write that gave up waiting,
 * and takes any other sequence for a link out of step.
 *
 * A frame of an unknown type, or over the bounds, ends the connection.
 */
#ifndef ORVEX_PCIE_ENDPOINT_H
#define ORVEX_PCIE_ENDPOINT_H

#include "orvex_converged_transport.h"

#include <stdint.h>

#define ORVEX_EP_SOCKET "/run/strelkit/pcie/endpoint"
#define ORVEX_EP_MAGIC 0x45494350u /* "PCIE" */
#define ORVEX_EP_VERSION 2u
#define ORVEX_EP_MAX_PAYLOAD 4096u
#define ORVEX_EP_MAX_IMAGE ORVEX_CT_MAX_IMAGE

enum orvex_ep_frame_type {
    ORVEX_EP_HELLO = 1,
    ORVEX_EP_HELLO_REPLY = 2,
    ORVEX_EP_IMAGE = 3,
    ORVEX_EP_IMAGE_REPLY = 4,
    ORVEX_EP_COMMAND = 5,
    ORVEX_EP_COMMAND_REPLY = 6,
    ORVEX_EP_EVENT = 7,
    ORVEX_EP_EVENT_ERROR = 8,
};

/* Refusals and failures the endpoint reports (0 is success). */
#define ORVEX_EP_ERR_UNAVAILABLE 1 /* no such transport now (BTI while firmware runs, HCI before) */
#define ORVEX_EP_ERR_REFUSED 2     /* the chip refused the request */
#define ORVEX_EP_ERR_IO 3          /* the transfer failed */

typedef struct orvex_ep_frame {
    uint32_t type;
    uint32_t length;
} orvex_ep_frame;

typedef struct orvex_ep_hello {
    uint32_t magic;
    uint32_t version;
    uint32_t transport_kind;
    uint32_t ring_depth;
    uint32_t flags;
} orvex_ep_hello;

typedef struct orvex_ep_status {
    int32_t status;
} orvex_ep_status;

typedef struct orvex_ep_image_reply {
    int32_t status;
    uint32_t accepted; /* bytes taken */
    uint32_t chip_status;
} orvex_ep_image_reply;

typedef struct orvex_ep_command_reply {
    int32_t status;
    uint32_t accepted; /* bytes written */
    uint32_t sequence; /* the command's: COMMAND frames of the connection up to it, from 1 */
} orvex_ep_command_reply;

#endif
