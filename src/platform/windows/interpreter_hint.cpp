#include "platform/interpreter_hint.h"

namespace platform {

const char kPlatformName[] = "windows-x86";
const char kPathListSeparator = ';';

// Windows' loader says enough of a file it can't map.
std::string openHint(const char*, const char*) { return std::string(); }

std::string searchHint(const char* property) {
    return std::string("; for another Ruby, name its DLL with -D") + property + "=<file>";
}

}  // namespace platform
