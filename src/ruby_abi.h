// What differs between the interpreter series the library runs on: the 1.8
// series on Windows ("msvcrt-ruby18.dll"), and the installed later series
// elsewhere. Values cross as unsigned long, the width of a pointer on both.
#pragma once

#ifdef _WIN32
#define VANTREL_RUBY18 1
#define RUBY_CDECL __cdecl
#else
#define VANTREL_RUBY18 0
#define RUBY_CDECL
#endif

namespace ruby_abi {

using VALUE = unsigned long;

// The interpreter library's file name, opened by bare name so that the
// platform's search order applies.
extern const char* const kLibraryName;

// Entry-point names that differ by series; the rest are shared.
#if VANTREL_RUBY18
inline constexpr const char* kSysInit = "NtInitialize";
inline constexpr const char* kFuncall = "rb_funcall2";
#else
// ruby_sysinit succeeds NtInitialize, and rb_funcall2 became a macro for rb_funcallv.
inline constexpr const char* kSysInit = "ruby_sysinit";
inline constexpr const char* kFuncall = "rb_funcallv";
#endif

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

}  // namespace ruby_abi
