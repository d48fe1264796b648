// What the harness and the interpreter double share. The harness attaches
// itself to each freshly loaded double; from then on the double reports every
// interpreter call it receives as one line and takes its behaviour from the
// knobs here. The log lives in the harness, so it outlives an unload.
#pragma once

#include <string>

enum class HelloMode : int {
    Greet,        // a new String "Hello, " + the argument's bytes
    Echo,         // a new String with exactly the argument's bytes
    Fixnum,       // 42
    Nil,          // nil
    Convertible,  // an object whose to_str gives "Hello, converted"
    Opaque,       // an object with no to_str
    Raise,        // raises ArgumentError "hello refused"
};

struct DoubleHost {
    void (*record)(const char* line);
    HelloMode helloMode;
    bool requireFails;  // rb_require raises LoadError
    bool noBacktrace;   // exceptions carry a nil backtrace
    // ruby_init takes this much from malloc and never gives it back, as
    // 1.8's object heaps are never freed.
    size_t leakPerLife;
    // The argument vector that NtInitialize made in the last life, from
    // memory that went with it.
    const void* earlierArguments;
    // The handles NtInitialize keeps for the process's life, as 1.8 does
    // (its thread's, an interrupt event), and one that ruby_finalize makes
    // right after it closes one of its own, so likely under the same value.
    HANDLE keptForLife[2];
    HANDLE madeAfterClose;
};

using DoubleAttach = void(__cdecl*)(DoubleHost*);
inline constexpr const char* kDoubleAttach = "vantrel_double_attach";
inline constexpr const char* kDoubleName = "msvcrt-ruby18.dll";

// Bytes as the log shows them: printable ASCII as is, the rest as \xNN.
inline std::string escapeBytes(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}
