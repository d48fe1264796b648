// What differs between the interpreter series the library runs on: the 1.8
// series on Windows ("msvcrt-ruby18.dll"), and the installed later series
// elsewhere. Every difference is here or in the two files that implement
// this header; the rest of the library reads the same for both.
#pragma once

#include <cstddef>

#ifdef _WIN32
#define VANTREL_RUBY18 1
#define RUBY_CDECL __cdecl
#else
#define VANTREL_RUBY18 0
#define RUBY_CDECL
#endif

// A Ruby value (an object reference or an immediate value) and a method
// identifier, carried as the width of a pointer on both series.
using VALUE = unsigned long;
using ID = unsigned long;

using ProtectedBody = VALUE(RUBY_CDECL*)(VALUE);

// Every entry point the library takes from the interpreter, in the order
// they are looked up: F(result, name, exported name, parameters, arguments)
// for a function, V(type, name, exported name) for a variable. The core
// nine come first; the table's constructor takes those.
#define VANTREL_RUBY_CORE_ENTRY_POINTS(F)                                                              \
    F(void, NtInitialize, ruby_series::kSysInit, (int* argc, char*** argv), (argc, argv))             \
    F(void, ruby_init, "ruby_init", (), ())                                                           \
    F(void, ruby_init_loadpath, "ruby_init_loadpath", (), ())                                         \
    F(void, ruby_finalize, "ruby_finalize", (), ())                                                   \
    F(VALUE, rb_require, "rb_require", (const char* feature), (feature))                             \
    F(VALUE, rb_eval_string, "rb_eval_string", (const char* source), (source))                       \
    F(VALUE, rb_str_new, "rb_str_new", (const char* bytes, long length), (bytes, length))            \
    F(VALUE, rb_funcall2, ruby_series::kFuncall, (VALUE receiver, ID method, int count, const VALUE* args), \
      (receiver, method, count, args))                                                                \
    F(ID, rb_intern, "rb_intern", (const char* name), (name))

// Beyond the core nine: protected calls, error access, collector roots and
// String conversion, which every series has under these names, and what
// only one series has.
#if VANTREL_RUBY18
#define VANTREL_RUBY_SERIES_ENTRY_POINTS(F, V)                                                  \
    V(VALUE, ruby_errinfo, "ruby_errinfo") /* a variable, not a function, in 1.8 */            \
    F(void, ruby_set_stack_size, "ruby_set_stack_size", (size_t size), (size))
#else
// The later series completes its core library in ruby_options, which also
// sets the load path.
#define VANTREL_RUBY_SERIES_ENTRY_POINTS(F, V)                                                                  \
    F(void*, ruby_options, "ruby_options", (int argc, char** argv), (argc, argv))                              \
    F(int, ruby_executable_node, "ruby_executable_node", (void* node, int* status), (node, status))            \
    F(VALUE, rb_errinfo, "rb_errinfo", (), ())                                                                  \
    F(void, rb_set_errinfo, "rb_set_errinfo", (VALUE error), (error))
#endif

#define VANTREL_RUBY_ENTRY_POINTS(F, V)                                                                     \
    VANTREL_RUBY_CORE_ENTRY_POINTS(F)                                                                       \
    F(VALUE, rb_protect, "rb_protect", (ProtectedBody body, VALUE data, int* state), (body, data, state))   \
    VANTREL_RUBY_SERIES_ENTRY_POINTS(F, V)                                                                  \
    F(void, rb_gc_register_address, "rb_gc_register_address", (VALUE* address), (address))                 \
    F(void, rb_gc_unregister_address, "rb_gc_unregister_address", (VALUE* address), (address))             \
    F(const char*, rb_obj_classname, "rb_obj_classname", (VALUE value), (value))                            \
    F(VALUE, rb_check_string_type, "rb_check_string_type", (VALUE value), (value))

class RubyFunctionTable;

namespace ruby_series {

// The interpreter library's file name, opened by bare name so that the
// platform's search order applies.
extern const char* const kLibraryName;

// Entry-point names that differ by series.
#if VANTREL_RUBY18
inline constexpr const char* kSysInit = "NtInitialize";
inline constexpr const char* kFuncall = "rb_funcall2";
#else
// ruby_sysinit succeeds NtInitialize, and rb_funcall2 became a macro for rb_funcallv.
inline constexpr const char* kSysInit = "ruby_sysinit";
inline constexpr const char* kFuncall = "rb_funcallv";
#endif

// The String layout (ruby_series.cpp).
VALUE nil();
bool isString(VALUE value);
// nil, true, false, Integers, Symbols and the like: no object behind them.
bool isSpecialConstant(VALUE value);

struct Bytes {
    const char* data;
    long length;
};

// The bytes of a String; value must satisfy isString.
Bytes stringBytes(VALUE value);

// The steps of start and stop that differ (ruby_series_steps.cpp).
//
// System initialisation with these, then the interpreter's, up to a
// complete core library and load path; on Ruby's stack. False when the
// interpreter refuses to start.
bool initialise(const RubyFunctionTable& table, int* argc, char*** argv);
// Evaluated once started, before anything else.
extern const char* const kPrepare;
// Evaluated before finalisation; null where nothing is.
extern const char* const kBeforeFinalise;
// The pending exception, and none pending afterwards.
VALUE takeErrinfo(const RubyFunctionTable& table);

}  // namespace ruby_series
