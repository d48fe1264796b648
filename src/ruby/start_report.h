// What Java can ask of a start: why it was refused, what runs, what the
// default choice finds, and how a refusal may be put right. The start
// itself stays in RubyManager, which tells this unit at three hooks.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "ruby/ruby_series.h"

namespace start_report {

// Hooks of RubyManager::start and stop.
// A start on this thread was refused for why.
void refused(const std::string& why);
// The interpreter from library (opened as file) runs.
void started(const std::string& file, const ruby_series::Series& series, HINSTANCE library);
// Before the interpreter is finalised and its library released.
void stopped();

// Forgets this thread's last refusal; before each start from Java.
void clearRefusal();
// Why the last start on this thread was refused; null when it was not.
const char* lastRefusal();

// What runs: the release ("3.3.8"), the series ("3.3") and the file the
// interpreter library was mapped from. False while stopped.
struct Running {
    std::string release;
    std::string series;
    std::string file;
};
bool running(Running& found);

// The default choice as start makes it, without starting: one line per
// file name tried, in start's order, then the one chosen and why (or that
// none would be). named, when given, is the library named instead.
std::vector<std::string> survey(const char* named);

// What to do about a library named that could not be opened: "" or a
// sentence beginning "; ".
std::string openHint(const char* named);
// The same for a default search that found none.
std::string searchHint();

// Puts folders first on $LOAD_PATH, in their order; on the starting thread
// of a started interpreter.
void prependLoadPath(const std::vector<std::string>& folders);

// For a LoadError of the service's script: where Ruby looked, and how to
// add a folder. On the starting thread of a started interpreter.
std::string loadPathHint();

// The folders of a path list: separated by ':' (';' on Windows), the empty
// ones left out.
std::vector<std::string> splitPathList(const std::string& list);

}  // namespace start_report
