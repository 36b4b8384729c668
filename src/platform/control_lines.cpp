#include "platform/control_lines.h"

void wake_release() {}
