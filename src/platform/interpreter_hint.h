// What the platform can say of a file that was named as the interpreter
// library and could not be opened, and the platform's own names, for
// messages and for what Java asks.
#pragma once

#include <string>

namespace platform {

// This build's platform, as the jar names its natives' folders
// ("linux-x86_64").
extern const char kPlatformName[];

// What a path list, such as a property's folders, separates them with.
extern const char kPathListSeparator;

// What to do about named, which could not be opened as a library (a
// program, a static library, a folder): "" or a sentence beginning "; ".
// property is the system property that names a library.
std::string openHint(const char* named, const char* property);

// The same for a default search that found no library.
std::string searchHint(const char* property);

}  // namespace platform
