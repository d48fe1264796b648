// The handles the interpreter's DLL makes for itself and never closes.
#pragma once

#include "platform/platform.h"

namespace platform {

// Before the interpreter initialises: its own calls that make and close
// such handles are watched.
void watchInterpreterHandles(HMODULE interpreter);
// After its library was freed: when unmapped, those still open are closed.
void closeInterpreterHandles(bool unmapped);

}  // namespace platform
