#pragma once
// The opcode dictionary: every HCI command that the tool sends and the
// simulated chip answers, and the event codes that answer them, each named
// once for src/, sim/, tests/ and fuzz/. A search for a name finds the
// sender, the simulator's row and the tests together. An opcode that two
// families give different meanings has one name per meaning; the maker's
// chips take the Broadcom download and sleep-mode commands as they are, so
// those keep their one Broadcom name. The BCCMD variables that travel inside
// CSR_OP_BCCMD are in src/chips/csr/bccmd.h.
#include <cstddef>
#include <cstdint>

// Event codes.
inline constexpr uint8_t HCI_EVENT_COMMAND_COMPLETE = 0x0E;
inline constexpr uint8_t HCI_EVENT_COMMAND_STATUS = 0x0F;
inline constexpr uint8_t HCI_EVENT_NUMBER_OF_COMPLETED_PACKETS = 0x13;
inline constexpr uint8_t HCI_EVENT_VENDOR = 0xFF;

// No command: a Command Complete for it says the chip takes commands.
inline constexpr uint16_t HCI_OP_NONE = 0x0000;

// The standard commands.
inline constexpr uint16_t HCI_OP_RESET = 0x0C03;
inline constexpr uint16_t HCI_OP_SET_EVENT_FILTER = 0x0C05;
inline constexpr uint16_t HCI_OP_WRITE_LOCAL_NAME = 0x0C13;
inline constexpr uint16_t HCI_OP_READ_LOCAL_NAME = 0x0C14;
inline constexpr uint16_t HCI_OP_READ_SCAN_ENABLE = 0x0C19;
inline constexpr uint16_t HCI_OP_WRITE_SCAN_ENABLE = 0x0C1A;
inline constexpr uint16_t HCI_OP_READ_LOCAL_VERSION = 0x1001;
inline constexpr uint16_t HCI_OP_READ_BD_ADDR = 0x1009;
inline constexpr uint16_t HCI_OP_ENABLE_DUT_MODE = 0x1803;

// The answers that several commands read: where each field stands in the
// event buffer of their Command Complete (code, length, packets, opcode and
// status come first), and how many bytes follow the status in a whole answer.
// Read Local Version: HCI version (1 byte), revision (2), LMP version (1),
// manufacturer (2), LMP subversion (2).
inline constexpr size_t HCI_LOCAL_VERSION_HCI_VERSION_AT = 6;
inline constexpr size_t HCI_LOCAL_VERSION_HCI_REVISION_AT = 7;
inline constexpr size_t HCI_LOCAL_VERSION_LMP_VERSION_AT = 9;
inline constexpr size_t HCI_LOCAL_VERSION_MANUFACTURER_AT = 10;
inline constexpr size_t HCI_LOCAL_VERSION_LMP_SUBVERSION_AT = 12;
inline constexpr size_t HCI_LOCAL_VERSION_RETURNED = 8;
// Read BD_ADDR: the address, low byte first.
inline constexpr size_t HCI_BD_ADDR_AT = 6;
inline constexpr size_t HCI_BD_ADDR_RETURNED = 6;

// Vendor commands of any chip: the one answered in a vendor event
// (hci_send_vendor_command), and the factory calibration table of hci rfc.
inline constexpr uint16_t HCI_OP_VENDOR = 0xFC00;
inline constexpr uint16_t HCI_OP_FACTORY_CALIBRATION_READ = 0xFD1B;

// Broadcom.
inline constexpr uint16_t BCM_OP_POWER_REPORT = 0xFC00; // sub-command F0 03, answered in a vendor event
inline constexpr uint16_t BCM_OP_WRITE_BD_ADDR = 0xFC01;
inline constexpr uint16_t BCM_OP_UPDATE_UART_BAUD_RATE = 0xFC18;
inline constexpr uint16_t BCM_OP_SET_GPIO = 0xFC19;
inline constexpr uint16_t BCM_OP_WRITE_SCO_PCM_INT_PARAM = 0xFC1C;
inline constexpr uint16_t BCM_OP_SET_SLEEP_MODE = 0xFC27;
inline constexpr uint16_t BCM_OP_DOWNLOAD_MINIDRIVER = 0xFC2E;
inline constexpr uint16_t BCM_OP_WRITE_RAM = 0xFC4C;
inline constexpr uint16_t BCM_OP_LAUNCH_RAM = 0xFC4E;
inline constexpr uint16_t BCM_OP_WRITE_PCM_CONFIG = 0xFC61;
inline constexpr uint16_t BCM_OP_RSSI_SWEEP = 0xFCFF;
inline constexpr uint16_t BCM_OP_WRITE_TX_CALIBRATION = 0xFD18;
inline constexpr uint16_t BCM_OP_WRITE_RX_CALIBRATION = 0xFD1E;
inline constexpr uint16_t BCM_OP_WRITE_EXTENDED_CALIBRATION = 0xFD97;
inline constexpr uint16_t BCM_OP_WRITE_REGULATORY_TABLE = 0xFD98;
inline constexpr uint16_t BCM_OP_WRITE_REGULATORY_CHUNK = 0xFE0D;
inline constexpr uint16_t BCM_OP_AUDIO_PINS_INACTIVE = 0xFFAA;

// The maker's own chips (besides the Broadcom Write RAM, Launch RAM and
// sleep mode).
inline constexpr uint16_t ZAX_OP_WRITE_BD_ADDR = 0xFC06;
inline constexpr uint16_t ZAX_OP_CALIBRATION_CHUNK = 0xFD17;         // MSF of ORVEX_VS1
inline constexpr uint16_t ZAX_OP_CALIBRATION_CHUNK_BY_TYPE = 0xFD19; // MSF of ORVEX_VS2, ORVEX_VS2_5
inline constexpr uint16_t ZAX_OP_POWER_TABLE_HEADER = 0xFD2B;
inline constexpr uint16_t ZAX_OP_POWER_TABLE_ENTRY = 0xFD2D;
inline constexpr uint16_t ZAX_OP_POWER_TABLE_LIMIT = 0xFD2F;
inline constexpr uint16_t ZAX_OP_SET_COUNTRY_CODE = 0xFD31;
inline constexpr uint16_t ZAX_OP_SCO_ROUTING = 0xFE10;
inline constexpr uint16_t ZAX_OP_APPLY_SCO_PATH = 0xFE11;
inline constexpr uint16_t ZAX_OP_SYSTEM_STATUS = 0xFE1F;
inline constexpr uint16_t ZAX_OP_RANDOM_SEED = 0xFE44;
inline constexpr uint16_t ZAX_OP_SET_UART_SPEED = 0xFF36;
inline constexpr uint16_t ZAX_OP_UNANSWERED_RECORD = 0xFF83; // an image record that gets no Command Complete
inline constexpr uint16_t ZAX_OP_FIRMWARE_VERSIONS = 0xFFF8;

// CSR BlueCore.
inline constexpr uint16_t CSR_OP_BCCMD = 0xFC00; // channel byte 0xC2, then a BCCMD message
