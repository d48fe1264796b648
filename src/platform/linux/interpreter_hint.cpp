#include "platform/interpreter_hint.h"

#include <dirent.h>
#include <elf.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace platform {

// As the jar names its natives' folders.
#if defined(__x86_64__)
const char kPlatformName[] = "linux-x86_64";
#elif defined(__aarch64__)
const char kPlatformName[] = "linux-aarch64";
#else
const char kPlatformName[] = "linux-unknown";
#endif
const char kPathListSeparator = ':';

namespace {

const char kBuildShared[] =
    "Ruby must be built with --enable-shared to be embedded (rbenv and ruby-build: "
    "RUBY_CONFIGURE_OPTS=--enable-shared)";

std::string nameIt(const char* property) {
    return std::string("name its shared library (lib/libruby.so.X.Y) with -D") + property + "=<file>";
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
}  // namespace

std::string openHint(const char* named, const char* property) {
    std::string path = named;
    struct stat about = {};
    if (path.find('/') == std::string::npos || stat(named, &about) != 0) return std::string();
    if (S_ISDIR(about.st_mode)) {
        std::string found = sharedLibraryIn(path);
        if (!found.empty()) return "; it is a folder: name the library in it, -D" + std::string(property) + "=" + found;
        return "; it is a folder with no shared interpreter library in lib/: " + std::string(kBuildShared) + ", then " +
               nameIt(property);
    }
    std::FILE* file = std::fopen(named, "rb");
    if (file == nullptr) return std::string();
    unsigned char magic[8] = {};
    size_t read = std::fread(magic, 1, sizeof magic, file);
    std::string hint;
    if (read == 8 && std::memcmp(magic, "!<arch>\n", 8) == 0) {
        hint = "; it is a static library: " + std::string(kBuildShared) + ", then " + nameIt(property);
    } else if (read >= 5 && std::memcmp(magic, ELFMAG, SELFMAG) == 0 &&
               (magic[EI_CLASS] == ELFCLASS64 ? isProgram<Elf64_Ehdr, Elf64_Phdr>(file)
                                              : isProgram<Elf32_Ehdr, Elf32_Phdr>(file))) {
        // bin/ruby: its installation's lib/ holds the library when there is one.
        std::string found = sharedLibraryIn(parentOf(parentOf(path)));
        hint = "; it is a program, not an interpreter library: " +
               (found.empty() ? nameIt(property) + "; where it has none, " + kBuildShared
                              : "name its library with -D" + std::string(property) + "=" + found);
    }
    std::fclose(file);
    return hint;
}

std::string searchHint(const char* property) {
    return std::string("; for another Ruby, ") + nameIt(property) + " (" + kBuildShared + ")";
}

}  // namespace platform
