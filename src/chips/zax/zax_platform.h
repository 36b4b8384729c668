#pragma once
// The platform query of the maker's own chips.

// 0 FPGA, 1 BGA, 2 KELP, 255 when the query failed.
int zax_get_platform();
