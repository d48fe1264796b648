#include "ruby/start_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <dirent.h>
#include <elf.h>
#endif

#include "ruby/RubyManager.h"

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

void* symbolOf(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HINSTANCE>(library), name));
}

std::string releaseOf(HINSTANCE library) {
    const auto* release = static_cast<const char*>(symbolOf(library, "ruby_version"));
    return release != nullptr ? std::string(release, strnlen(release, 32)) : std::string();
}

const char kProperty[] = "sample.vantrel.ruby";

#ifndef _WIN32
const char kBuildShared[] =
    "Ruby must be built with --enable-shared to be embedded (rbenv and ruby-build: "
    "RUBY_CONFIGURE_OPTS=--enable-shared)";

std::string nameIt() {
    return std::string("name its shared library (lib/libruby.so.X.Y) with -D") + kProperty + "=<file>";
}

// The first interpreter library in prefix/lib, as a Ruby built from source
// puts it; empty when none.
std::string sharedLibraryIn(const std::string& prefix) {
    std::string lib = prefix + "/lib";
    DIR* folder = opendir(lib.c_str());
    if (folder == nullptr) return std::string();
    std::string found;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.compare(0, 7, "libruby") == 0 && name.find(".so") != std::string::npos &&
            (found.empty() || name > found))
            found = name;
    }
    closedir(folder);
    return found.empty() ? found : lib + "/" + found;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A program rather than a library: an executable, or a position-independent
// one (it names an interpreter).
template <class Header, class ProgramHeader>
bool isProgram(std::FILE* file) {
    Header header;
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(&header, sizeof header, 1, file) != 1) return false;
    if (header.e_type == ET_EXEC) return true;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ProgramHeader program;
        if (std::fseek(file, static_cast<long>(header.e_phoff + i * sizeof program), SEEK_SET) != 0 ||
            std::fread(&program, sizeof program, 1, file) != 1)
            return false;
        if (program.p_type == PT_INTERP) return true;
    }
    return false;
}
#endif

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
            lines.push_back(std::string(name) + ": " + (isNamed ? "cannot open: " + error + openHint(name) : "not found"));
            return std::string();
        }
        std::string why;
        const ruby_series::Series* series = ruby_series::identify(name, symbolOf, library.get(), why);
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

std::string openHint(const char* named) {
#ifdef _WIN32
    (void)named;
    return std::string();
#else
    std::string path = named;
    struct stat about = {};
    if (path.find('/') == std::string::npos || stat(named, &about) != 0) return std::string();
    if (S_ISDIR(about.st_mode)) {
        std::string found = sharedLibraryIn(path);
        if (!found.empty()) return "; it is a folder: name the library in it, -D" + std::string(kProperty) + "=" + found;
        return "; it is a folder with no shared interpreter library in lib/: " + std::string(kBuildShared) + ", then " +
               nameIt();
    }
    std::FILE* file = std::fopen(named, "rb");
    if (file == nullptr) return std::string();
    unsigned char magic[8] = {};
    size_t read = std::fread(magic, 1, sizeof magic, file);
    std::string hint;
    if (read == 8 && std::memcmp(magic, "!<arch>\n", 8) == 0) {
        hint = "; it is a static library: " + std::string(kBuildShared) + ", then " + nameIt();
    } else if (read >= 5 && std::memcmp(magic, ELFMAG, SELFMAG) == 0 &&
               (magic[EI_CLASS] == ELFCLASS64 ? isProgram<Elf64_Ehdr, Elf64_Phdr>(file)
                                              : isProgram<Elf32_Ehdr, Elf32_Phdr>(file))) {
        // bin/ruby: its installation's lib/ holds the library when there is one.
        std::string found = sharedLibraryIn(parentOf(parentOf(path)));
        hint = "; it is a program, not an interpreter library: " +
               (found.empty() ? nameIt() + "; where it has none, " + kBuildShared
                              : "name its library with -D" + std::string(kProperty) + "=" + found);
    }
    std::fclose(file);
    return hint;
#endif
}

std::string searchHint() {
#ifdef _WIN32
    return std::string("; for another Ruby, name its DLL with -D") + kProperty + "=<file>";
#else
    return std::string("; for another Ruby, ") + nameIt() + " (" + kBuildShared + ")";
#endif
}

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
#ifdef _WIN32
    const char separator = ';';
#else
    const char separator = ':';
#endif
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
