#pragma once
// The csr command: BCCMD requests to a BlueCore controller. The command
// table has no row for it; callers reach the handler directly.
#include <array>
#include <cstdint>

int strelkit_command_csr(int argc, char **argv, char **reply);

// Values the options write into the persistent store.
uint16_t csr_uart_speed_value(uint32_t speed);     // PSKEY 446; 0 stands for 2400000
uint16_t csr_host_transport_value(int kind);       // PSKEY 505 from the transport kind
std::array<uint16_t, 4> csr_bdaddr_words(const uint8_t address[6]); // PSKEY 1, address most significant first
