#include "ruby/interpreter_library.h"

#include "ruby/function_table.h"

namespace interpreter_library {

namespace {

// The first of every series' usual file names, newest series first, that
// take accepts; null when it accepts none.
template <class Take>
const char* firstSeriesFile(Take&& take) {
    for (int i = 0; i < ruby_series::kSeriesCount; ++i) {
        for (const char* name : ruby_series::kSeries[i].fileNames) {
            if (name != nullptr && take(name)) return name;
        }
    }
    return nullptr;
}

}  // namespace

std::string initialisedBefore(const std::string& earlier, const char* named) {
    auto initialised = [](const char* name) {
        return name != nullptr && *name != '\0' && platform::loadedVariable(name, "rb_cObject") != 0;
    };
    if (initialised(earlier.c_str())) return earlier;
    if (initialised(named)) return named;
    const char* found = firstSeriesFile(initialised);
    return found != nullptr ? found : std::string();
}

Opened open(const char* named, std::string& why) {
    Opened opened;
    auto tryOpen = [&](const char* name) {
        opened.library = platform::Library(LoadLibraryA(name));
        if (!opened.library) return false;
        opened.series = ruby_series::identify(name, exportedSymbol, opened.library.get(), why);
        if (opened.series == nullptr) opened.library.free();
        opened.file = name;
        return static_cast<bool>(opened.library);
    };
    if (named != nullptr) {
        if (!tryOpen(named) && why.empty()) why = "cannot open " + std::string(named) + ": " + platform::loadError();
        return opened;
    }
    std::string tried;
    bool found = firstSeriesFile([&](const char* name) {
        if (tryOpen(name)) return true;
        tried += tried.empty() ? name : std::string(", ") + name;
        return false;
    }) != nullptr;
    if (!found)
        why = "no Ruby interpreter library of a series it reads (" + ruby_series::knownSeries() + ") was found: tried " +
              tried + (why.empty() ? std::string() : "; " + why);
    return opened;
}

}  // namespace interpreter_library
