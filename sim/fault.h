#pragma once
// Fault injection. Forms of --fault FORM (OPCODE in hex, "0x" first):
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
// Each form is one row of sim_fault_forms(): the parser, the usage and the
// lookups read the rows. A transport fault names one of its transport's
// actions; any other action is refused with the known ones.
// Without a count a command, method, connect or transport fault hits every match; a
// trailing "*N" limits it to its first N matches (a transport fault's match is
// each time its transport comes to that action: pcie:stall=MS*1 stalls the
// next command only). "@K" before it lets a command fault pass over its first
// K - 1 matches. A late service takes no count.
// A form is also checked against the profile that is to serve it: a service,
// method or transport that the profile lacks is refused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sim_profile;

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

// What a form names before its "=".
enum sim_fault_target {
    SIM_TARGET_OPCODE,    // cmd:OPCODE
    SIM_TARGET_METHOD,    // method:SERVICE:SELECTOR
    SIM_TARGET_SERVICE,   // late:SERVICE, connect:SERVICE
    SIM_TARGET_TRANSPORT, // pipe:ACTION, pcie:ACTION, uart:ACTION
};

// What a form's argument is, and its bounds.
enum sim_fault_arg {
    SIM_ARG_NONE,   // the action word alone
    SIM_ARG_FLAG,   // 1
    SIM_ARG_NUMBER, // a status, count or length, up to 0xFFFFFFFF
    SIM_ARG_STATUS, // a status other than 0
    SIM_ARG_BYTE,   // up to 0xFF
    SIM_ARG_OPCODE, // an opcode in hex, "0x" first
    SIM_ARG_MS,     // milliseconds, up to SIM_FAULT_MOST_MS
    SIM_ARG_LENGTH, // up to SIM_FAULT_MOST_BYTES
    SIM_ARG_MS_HEX, // MS:HEX, bytes to send
};

// The part before the first ":": what a form names and, for a transport
// fault, the profile transport it needs (sim_transport; -1 for any).
struct sim_fault_prefix {
    std::string_view name;  // "cmd", "method", ...
    sim_fault_target target;
    std::string_view shown; // its head in the usage: "cmd:OPCODE=", "pipe:"
    int transport;
};

// One form. The action word stands after "=" (cmd:OPCODE=WORD:ARG), or
// before it for a transport (pcie:WORD=ARG); a row without a word takes the
// value alone (late:SERVICE=MS).
struct sim_fault_form {
    const sim_fault_prefix *prefix;
    std::string_view word;
    sim_fault_arg arg;
    std::string_view arg_name; // as the usage shows it: "CODE", "MS", "STATUS", ...
    bool counted;              // takes *N
    bool from_match;           // takes @K
    sim_fault_kind kind;       // what the injecting code does
    bool stall = false;        // a method fault that stalls the reply instead of failing
};

std::span<const sim_fault_form> sim_fault_forms();
// The usage's lines of the forms: "Fault FORMs: ", then one group a
// prefix, each row in it, wrapped.
std::string sim_fault_usage();

struct sim_fault {
    const sim_fault_form *row = nullptr;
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
// False with a reason when the profile cannot serve the fault: a service,
// method selector or transport that it lacks.
bool sim_fault_check(const sim_fault &fault, const sim_profile &profile, std::string &error);
// Parses and checks every form for the profile.
bool sim_fault_parse_for(const sim_profile &profile, std::span<const std::string> forms,
                         std::vector<sim_fault> &out, std::string &error);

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
