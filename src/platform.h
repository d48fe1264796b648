// The few operating-system services the library needs, under the names the
// Windows build uses, so that the rest of the code reads the same everywhere.
#pragma once

#ifdef _WIN32
#include "platform_windows.h"
#else
#include "platform_posix.h"
#endif
