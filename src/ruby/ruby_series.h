// What differs between the interpreter series the library runs on: the 1.8
// series on Windows ("msvcrt-ruby18.dll"), and 3.1 to 3.4 elsewhere, one of
// which is chosen when the interpreter library is opened. Every difference
// is here or in the two files that implement this header; the rest of the
// library reads the same for all.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"

// The build names its series (CMakeLists.txt): 1 for 1.8, 0 for the later.
#ifndef VANTREL_RUBY18
#error "VANTREL_RUBY18 is set by the build"
#endif

// The interpreter's calling convention.
#define RUBY_CDECL VANTREL_CDECL

// A Ruby value (an object reference or an immediate value) and a method
// identifier, carried as the width of a pointer on both series.
using VALUE = unsigned long;
using ID = unsigned long;

using ProtectedBody = VALUE(RUBY_CDECL*)(VALUE);

// The entry points that only one series has (the rest of the list is in
// function_table.h).
#if VANTREL_RUBY18
// For an overflow in C code, which 1.8 never checks: the raise, and whether
// its collector runs. For a raise entered again: the running thread and
// the mark it keeps while raising.
#define VANTREL_RUBY_SERIES_ENTRY_POINTS(F, V)                                                  \
    V(VALUE, ruby_errinfo, "ruby_errinfo") /* a variable, not a function, in 1.8 */            \
    F(void, ruby_set_stack_size, "ruby_set_stack_size", (size_t size), (size))                 \
    F(VALUE, rb_exc_new2, "rb_exc_new2", (VALUE type, const char* message), (type, message))   \
    F(void, rb_exc_raise, "rb_exc_raise", (VALUE error), (error))                              \
    V(VALUE, rb_eSysStackError, "rb_eSysStackError")                                           \
    F(int, rb_during_gc, "rb_during_gc", (), ())                                               \
    V(void*, rb_curr_thread, "rb_curr_thread")                                                 \
    F(int, rb_thread_reset_raised, "rb_thread_reset_raised", (void* thread), (thread))
#else
// Where the interpreter's thread's stack is (from 3.4 on nothing else tells
// it); the later series completes its core library in ruby_options, which
// also sets the load path; the interpreter's own String reads, which start
// checks the layout against.
#define VANTREL_RUBY_SERIES_ENTRY_POINTS(F, V)                                                                  \
    F(void, ruby_init_stack, "ruby_init_stack", (volatile VALUE* address), (address))                          \
    F(void*, ruby_options, "ruby_options", (int argc, char** argv), (argc, argv))                              \
    F(int, ruby_executable_node, "ruby_executable_node", (void* node, int* status), (node, status))            \
    F(VALUE, rb_errinfo, "rb_errinfo", (), ())                                                                  \
    F(void, rb_set_errinfo, "rb_set_errinfo", (VALUE error), (error))                                          \
    F(char*, rb_string_value_ptr, "rb_string_value_ptr", (VALUE* string), (string))                            \
    F(long, rb_str_strlen, "rb_str_strlen", (VALUE string), (string))                                         \
    F(void, rb_set_end_proc, "rb_set_end_proc", (void (*function)(VALUE), VALUE data), (function, data))
#endif

class RubyFunctionTable;
namespace platform {
class RubyStack;
}

namespace ruby_series {

// Entry-point names that differ by series.
#if VANTREL_RUBY18
inline constexpr const char* kSysInit = "NtInitialize";
inline constexpr const char* kFuncall = "rb_funcall2";
#else
// ruby_sysinit succeeds NtInitialize, and rb_funcall2 became a macro for rb_funcallv.
inline constexpr const char* kSysInit = "ruby_sysinit";
inline constexpr const char* kFuncall = "rb_funcallv";
#endif

// How a series lays out what the library reads itself: the special
// constants, an object's type and a String's bytes. Offsets are in words
// from the object's start; the flags are word 0.
struct Layout {
    VALUE qnil;
    VALUE qtrue;
    VALUE immediateMask;  // nonzero bits: an immediate (Integer, Symbol, Float)
    VALUE typeMask;
    VALUE typeString;
    // The bytes are elsewhere exactly when (flags & heapMask) == heapWhen
    // (always, when both are 0); then length and pointer are these words.
    VALUE heapMask;
    VALUE heapWhen;
    unsigned lengthWord;
    unsigned pointerWord;
    // Embedded bytes start at this word; their length is in the flags where
    // embedLengthMask is nonzero, in lengthWord otherwise.
    unsigned embedWord;
    VALUE embedLengthMask;
    unsigned embedLengthShift;
};

// A series this build reads (ruby_series.cpp).
struct Series {
    const char* name;  // "3.4"
    int major;
    int minor;
    // Its library's usual file names, for the platform's search.
    const char* fileNames[3];
    Layout layout;
    // Whether start compares the layout's reads with the interpreter's own
    // functions, once it runs.
    bool checkLayout;
};

// Newest first.
extern const Series kSeries[];
extern const int kSeriesCount;

// The series a loaded library says it is, from the version data it exports
// (readable before the interpreter is initialised); symbol finds an
// exported symbol's address, null when absent. Null when the library is no
// series of kSeries, with why in reason ("libx is Ruby 4.0.0, ...").
const Series* identify(const char* file, void* (*symbol)(void* library, const char* name), void* library,
                       std::string& reason);

// The series this build reads, "3.4, 3.3, 3.2 and 3.1", for messages.
std::string knownSeries();

// The layout every read below uses; set when a series is chosen, before
// any value of it is read.
extern Layout current;
void use(const Series& series);

inline VALUE nil() { return current.qnil; }
inline VALUE qtrue() { return current.qtrue; }
inline constexpr VALUE qfalse() { return 0; }

// nil, true, false, Integers, Symbols and the like: no object behind them.
inline bool isSpecialConstant(VALUE value) {
    return (value & current.immediateMask) != 0 || value == qfalse() || value == current.qnil;
}

inline bool isString(VALUE value) {
    return !isSpecialConstant(value) &&
           (*reinterpret_cast<const VALUE*>(value) & current.typeMask) == current.typeString;
}

struct Bytes {
    const char* data;
    long length;
};

// The bytes of a String; value must satisfy isString. Read by the layout
// rather than through the interpreter: it is on every exchange's path.
inline Bytes stringBytes(VALUE value) {
    const auto* words = reinterpret_cast<const VALUE*>(value);
    const Layout& layout = current;
    VALUE flags = words[0];
    if ((flags & layout.heapMask) == layout.heapWhen)
        return {reinterpret_cast<const char*>(words[layout.pointerWord]), static_cast<long>(words[layout.lengthWord])};
    long length = layout.embedLengthMask != 0
                      ? static_cast<long>((flags & layout.embedLengthMask) >> layout.embedLengthShift)
                      : static_cast<long>(words[layout.lengthWord]);
    return {reinterpret_cast<const char*>(words + layout.embedWord), length};
}

// The steps of start and stop that differ (ruby_series_steps.cpp).
//
// System initialisation with these, then the interpreter's, up to a
// complete core library and load path; on Ruby's stack. False when the
// interpreter refuses to start.
bool initialise(const RubyFunctionTable& table, int* argc, char*** argv);
// Evaluated once started, before anything else.
extern const char* const kPrepare;
// Whether the series has an end procedure to register: 1.8 leaves its
// threads to the process, and start makes no protected call for it.
extern const bool kRegistersEnd;
// Where kRegistersEnd, once started, before kPrepare: what Ruby's end must
// do, which the interpreter runs inside its finalisation; on Ruby's stack.
void registerEnd(const RubyFunctionTable& table);
// The bytes of string as the interpreter's own functions read them, for
// start to compare the layout's reads with; inside a protected call. Only
// for a series whose checkLayout is set (1.8 has no such reads).
Bytes interpretersBytes(const RubyFunctionTable& table, VALUE* string);
// The pending exception, and none pending afterwards.
VALUE takeErrinfo(const RubyFunctionTable& table);
// After a protected call that ended with this (nonzero) state, on Ruby's
// stack: what the interpreter leaves wrongly marked is put right.
void mend(const RubyFunctionTable& table, int state);
// While started (null table: no longer), how an overflow of Ruby's stack
// in C code becomes a Ruby exception, where the interpreter can't tell.
void watchOverflow(const RubyFunctionTable* table, platform::RubyStack& stack);

}  // namespace ruby_series
