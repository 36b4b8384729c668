#pragma once
// Fault injection. Forms of --fault FORM:
//   cmd:OPCODE=status:CODE    answer with a Command Complete of that status
//   cmd:OPCODE=garbage        answer with bytes that form no packet
//   cmd:OPCODE=short          answer with a Command Complete cut after the opcode
//   cmd:OPCODE=silent         no answer
//   cmd:OPCODE=delay:MS       the normal answer, MS milliseconds late; later commands are
//                             taken meanwhile, and may be answered first
//   cmd:OPCODE=hold:MS        the normal answer, MS milliseconds late; the chip takes nothing
//                             meanwhile, and takes what came, in order, once it has answered
//   cmd:OPCODE=drop           the connection drops instead of an answer
//   cmd:OPCODE=reason:CODE    Command Complete, status 0 and CODE as the first return parameter
//   cmd:OPCODE=answer-as:OP   Command Complete, status 0, for the opcode OP instead
//   cmd:OPCODE=event-first    another event (Number Of Completed Packets) before the normal answer
//   cmd:OPCODE=inject:MS:HEX  the bytes HEX (an even count of hex digits) go to the host as they
//                             are, MS milliseconds after the command: a side fault, beside
//                             whatever answers the command (it uses up no answer fault)
//   method:SERVICE:SELECTOR=STATUS   the driver method fails with STATUS
//   method:SERVICE:SELECTOR=stall:MS the method's reply stops after its header for MS milliseconds
//   late:SERVICE=MS           the service appears MS milliseconds after the start
//   connect:SERVICE=STATUS    a user-client connection to the service is refused with STATUS
//   pipe:ACTION=VALUE         the kernel HCI driver's pipes (sim/orvexbt_hci_driver.h)
//   pcie:ACTION=VALUE         the PCIe endpoint (sim/pcie_endpoint.h), pcie:stall=MS among them
//   uart:stall=MS             the UART takes no host bytes for MS milliseconds (sim/uart_link.h)
// A transport fault names one of its transport's actions (the tables in
// fault.cpp); any other action is refused with the known ones.
// Without a count a command, method, connect or transport fault hits every match; a
// trailing "*N" limits it to its first N matches (a transport fault's match is
// each time its transport comes to that action: pcie:stall=MS*1 stalls the
// next command only). "@K" before it lets a command fault pass over its first
// K - 1 matches. A late service takes no count.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The longest wait a fault form takes, in milliseconds.
inline constexpr uint32_t SIM_FAULT_MOST_MS = 600000;

enum sim_fault_kind {
    SIM_FAULT_STATUS,
    SIM_FAULT_GARBAGE,
    SIM_FAULT_SHORT,
    SIM_FAULT_SILENT,
    SIM_FAULT_DELAY,
    SIM_FAULT_HOLD,
    SIM_FAULT_DROP,
    SIM_FAULT_REASON,
    SIM_FAULT_ANSWER_AS,
    SIM_FAULT_EVENT_FIRST,
    SIM_FAULT_INJECT, // a side fault: beside the answer
    SIM_FAULT_METHOD,
    SIM_FAULT_LATE,
    SIM_FAULT_CONNECT,
    SIM_FAULT_TRANSPORT, // pipe:..., pcie:... and uart:...
};

struct sim_fault {
    sim_fault_kind kind = SIM_FAULT_STATUS;
    uint16_t opcode = 0;
    std::string service; // also "pipe", "pcie" or "uart" for transport faults
    std::string action;  // transport faults: what is hit ("write", "gap", "bti", ...)
    uint32_t selector = 0;
    uint32_t value = 0;     // status, or milliseconds
    bool stall = false;     // a method fault that stalls the reply `value` ms instead of failing
    int remaining = -1;     // matches left; -1 for every match
    uint32_t pass = 0;      // command matches still answered normally before the fault begins
    std::vector<uint8_t> bytes; // what an inject fault sends
    std::string form;
};

// The most bytes an inject fault sends, and the longest event pcie:oversize makes.
inline constexpr size_t SIM_FAULT_MOST_BYTES = 4096;

// Parses one fault form; returns false with a reason when it is malformed.
bool sim_fault_parse(std::string_view form, sim_fault &out, std::string &error);

class sim_faults {
public:
    void add(const sim_fault &fault) { faults_.push_back(fault); }
    // The fault that answers this command, used up by one match; null when none.
    const sim_fault *take_command(uint16_t opcode);
    // The side faults for this command, each used up by one match of its own.
    std::vector<const sim_fault *> take_side(uint16_t opcode);
    const sim_fault *take_method(std::string_view service, uint32_t selector);
    const sim_fault *take_connect(std::string_view service);
    const sim_fault *take_transport(std::string_view where, std::string_view action);
    // Milliseconds a service is late, when it is.
    std::optional<uint32_t> late(std::string_view service) const;

private:
    std::vector<sim_fault> faults_;
};
