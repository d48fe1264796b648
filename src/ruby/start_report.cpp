#include "ruby/start_report.h"

#include <algorithm>
#include <cstring>

#include "platform/interpreter_hint.h"
#include "ruby/RubyManager.h"
#include "ruby/function_table.h"

namespace start_report {

namespace {

// Plain storage, no destructor: a thread's last refusal for the Java call
// that made the start to read; longer reasons are cut.
thread_local char refusal[4096];
thread_local bool hasRefusal = false;

platform::Lock runningLock;
bool isRunning = false;
Running current;
// Its release is read when first asked, so that start looks up nothing more.
HINSTANCE runningLibrary = nullptr;

std::string releaseOf(HINSTANCE library) {
    const auto* release = static_cast<const char*>(exportedSymbol(library, "ruby_version"));
    return release != nullptr ? std::string(release, strnlen(release, 32)) : std::string();
}

const char kProperty[] = "sample.vantrel.ruby";

}  // namespace

void refused(const std::string& why) {
    size_t length = std::min(why.size(), sizeof refusal - 1);
    why.copy(refusal, length);
    refusal[length] = '\0';
    hasRefusal = true;
}

void clearRefusal() { hasRefusal = false; }

const char* lastRefusal() { return hasRefusal ? refusal : nullptr; }

void started(const std::string& file, const ruby_series::Series& series, HINSTANCE library) {
    Running now{std::string(), series.name, platform::libraryFile(library)};
    if (now.file.empty()) now.file = file;
    runningLock.lock();
    current = now;
    runningLibrary = library;
    isRunning = true;
    runningLock.unlock();
}

void stopped() {
    runningLock.lock();
    isRunning = false;
    runningLock.unlock();
}

bool running(Running& found) {
    runningLock.lock();
    bool is = isRunning;
    if (is && current.release.empty()) current.release = releaseOf(runningLibrary);
    if (is) found = current;
    runningLock.unlock();
    return is;
}

std::vector<std::string> survey(const char* named) {
    std::vector<std::string> lines;
    // One line for name; the Ruby it is when this build reads it, else "".
    auto look = [&lines](const char* name, bool isNamed) {
        platform::Library library(LoadLibraryA(name));
        if (!library) {
            std::string error = platform::loadError();
            lines.push_back(std::string(name) + ": " + (isNamed ? "cannot open: " + error + platform::openHint(name, kProperty) : "not found"));
            return std::string();
        }
        std::string why;
        const ruby_series::Series* series = ruby_series::identify(name, exportedSymbol, library.get(), why);
        std::string file = platform::libraryFile(library.get());
        std::string line = std::string(name) + ": " + (file.empty() ? name : file);
        if (series == nullptr) {
            lines.push_back(line + ", not read: " + why);
            return std::string();
        }
        std::string ruby = "Ruby " + releaseOf(library.get()) + ", series " + series->name;
        lines.push_back(line + ", " + ruby + ": read");
        return ruby;
    };
    std::string chosen;
    if (named != nullptr) {
        std::string ruby = look(named, true);
        if (!ruby.empty()) chosen = std::string(named) + " (" + ruby + "), named by " + kProperty;
    }
    for (const char* name : ruby_series::searchOrder()) {
        std::string ruby = look(name, false);
        if (named == nullptr && chosen.empty() && !ruby.empty())
            chosen = std::string(name) + " (" + ruby + "), the newest series installed that it reads";
    }
    lines.push_back("chooses: " + (chosen.empty() ? std::string("none") : chosen));
    return lines;
}

std::string openHint(const char* named) { return platform::openHint(named, kProperty); }

std::string searchHint() { return platform::searchHint(kProperty); }

void prependLoadPath(const std::vector<std::string>& folders) {
    if (folders.empty()) return;
    const RubyManager& ruby = *RubyManager::getInstance();
    // A global's Array: reachable from Ruby while the folders go in.
    VALUE path = ruby.eval("$LOAD_PATH");
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        RubyManager::Held added(ruby, ruby.newString(*folder));
        ruby.execute(path, "unshift", 1, added.address());
    }
}

std::string loadPathHint() {
    const RubyManager& ruby = *RubyManager::getInstance();
    std::string looked;
    try {
        RubyManager::Held joined(ruby, ruby.eval("$LOAD_PATH.join(', ')"));
        ruby_series::Bytes bytes = ruby.stringBytes(joined, "$LOAD_PATH");
        looked = "looked in " + std::string(bytes.data, static_cast<size_t>(bytes.length)) + "; ";
    } catch (const RubyError&) {
        // the hint without the list
    }
    return " (" + looked +
           "add the folder that holds it with -Dsample.vantrel.loadPath=<folders>, "
           "RubyThread.builder().loadPath(folders...) or RUBYLIB)";
}

std::vector<std::string> splitPathList(const std::string& list) {
    const char separator = platform::kPathListSeparator;
    std::vector<std::string> folders;
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find(separator, begin);
        if (end == std::string::npos) end = list.size();
        if (end > begin) folders.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return folders;
}

}  // namespace start_report
