/*
 * Keeps the record of a packet that a read cut and reads it back. hci_cut_packet_grow counts every
 * byte of a packet being read, keeps the first 15 after the indicator, and works out the whole
 * length once the header is in. hci_cut_packet_report_event builds such a record from an event
 * record that is shorter than its length byte says, and adds it to the transfer's report.
 * hci_cut_packet_event turns a record back into an event holding only the bytes that came, and
 * hci_cut_packet_describe writes the phrase used in the log.
 */
#include "transport/hci_cut_packet.h"

#include "transport/h4.h"
#include "transport/hci_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

void hci_cut_packet_grow(hci_cut_packet &p, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // The byte that arrives when the count is n goes to head[n-1], so once the indicator is
        // counted, head[0] holds the first byte after it. After 15 bytes only the count grows.
        const size_t at = p.came > 0 ? p.came - 1u : 0;
        if (at < sizeof p.head)
            p.head[at] = data[i];
        ++p.came;
    }
    const size_t header = h4_header_size(p.indicator);
    // The whole length is worked out once, and only when the header is in. An ACL packet's body
    // length is 16-bit little-endian in head[2..3], so 0x40 0x00 gives 1+4+64 = 69. Other packets
    // use the last header byte: an event whose length byte is 0x40 gives 1+2+64 = 67.
    if (p.whole == 0 && p.came >= 1 + header) {
        const size_t body = p.indicator == H4_ACL ? static_cast<size_t>(p.head[2] | p.head[3] << 8) : p.head[header - 1];
        p.whole = static_cast<uint32_t>(1 + header + body);
    }
}

bool hci_cut_packet_report_event(const uint8_t *event, size_t came)
{
    // A record is whole when came >= 2 + length byte. If came is 5 and event[1] is 6, then 8 bytes
    // are needed, so it is cut: came is stored as 6 and whole as 9. If fewer than 2 bytes came,
    // whole stays 0.
    if (came >= 2 && came >= 2u + event[1])
        return false;
    // The indicator counts, as on a stream.
    hci_cut_packet cut{H4_EVENT, {}, static_cast<uint32_t>(came + 1), came >= 2 ? 3u + event[1] : 0u};
    std::memcpy(cut.head, event, std::min(came, sizeof cut.head));
    hci_transfer_report_add({.cut = true, .packet = cut});
    return true;
}

bool hci_cut_packet_event(const hci_cut_packet &p, hci_event &event)
{
    if (p.indicator != H4_EVENT || p.came < 2)
        return false;
    // Only bytes that are stored can come back, so came is capped at the 15 bytes of head.
    event.came = static_cast<uint16_t>(std::min<size_t>(p.came - 1u, sizeof p.head));
    std::memcpy(event.bytes, p.head, event.came);
    return true;
}

void hci_cut_packet_describe(const hci_cut_packet &p, const char *where, char *text, size_t size)
{
    static constexpr const char *kinds[] = {"an event", "a Command Complete", "a Command Status", "a vendor event"};
    const char *kind = p.indicator == H4_ACL ? "an ACL packet" : p.indicator == H4_SCO ? "a SCO packet" : kinds[0];
    if (p.indicator == H4_EVENT && p.came >= 2)
        kind = p.head[0] == HCI_EVENT_COMMAND_COMPLETE ? kinds[1]
               : p.head[0] == HCI_EVENT_COMMAND_STATUS ? kinds[2]
               : p.head[0] == HCI_EVENT_VENDOR         ? kinds[3]
                                                       : kinds[0];
    // When the header never came whole, no total is known, so only the count is printed.
    if (p.whole != 0)
        std::snprintf(text, size, "%s cut%s (%u of %u bytes)", kind, where, static_cast<unsigned>(p.came),
                      static_cast<unsigned>(p.whole));
    else
        std::snprintf(text, size, "%s cut%s (%u bytes of it came)", kind, where, static_cast<unsigned>(p.came));
}
