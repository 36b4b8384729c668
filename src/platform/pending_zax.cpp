// The zax platform query that chip identification calls, until it lands:
// it fails as a chip that does not answer does.
#include "chips/zax/zax_platform.h"

int zax_get_platform() { return 255; }
