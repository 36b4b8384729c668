#pragma once
// The kernel HCI driver binding.

// Opens the kernel HCI driver connection and fills current_device; 0, or
// the driver client's status (current_device untouched on failure).
int orvexbt_io_open();
