// Puts the shield's replacements into the interpreter's import slots: all
// of them in the interpreter library itself, the signal and loader calls in
// every object that came with it or that Ruby loads later (extensions, what
// they need, libraries that Fiddle opens). Nothing outside Ruby's objects
// is touched, so the JVM's own calls reach libc as before.
#pragma once

#include "platform/platform.h"

namespace platform {
namespace import_rebinding {

// The interpreter library, and the objects loaded after it. False when the
// interpreter library's own imports could not be rebound.
bool shieldInterpreter(HINSTANCE library);

}  // namespace import_rebinding
}  // namespace platform
