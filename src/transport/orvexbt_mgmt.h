#pragma once
// The management driver client (service OrvexBTMgmt).
#include <cstdint>

// 0, 5 when the service is missing or not opened, else the driver's status.
int32_t orvexbt_power_on();
int32_t orvexbt_power_off();
