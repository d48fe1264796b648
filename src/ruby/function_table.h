// Every entry point the library takes from the interpreter, and the table
// that holds them for one loaded library.
#pragma once

#include "platform/platform.h"
#include "ruby/ruby_series.h"

// Every entry point, in the order they are looked up: F(result, name,
// exported name, parameters, arguments) for a function, V(type, name,
// exported name) for a variable. The core nine come first; the table's
// constructor takes those.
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
// only one series has (VANTREL_RUBY_SERIES_ENTRY_POINTS, in ruby_series.h).
#define VANTREL_RUBY_ENTRY_POINTS(F, V)                                                                     \
    VANTREL_RUBY_CORE_ENTRY_POINTS(F)                                                                       \
    F(VALUE, rb_protect, "rb_protect", (ProtectedBody body, VALUE data, int* state), (body, data, state))   \
    VANTREL_RUBY_SERIES_ENTRY_POINTS(F, V)                                                                  \
    F(void, rb_gc_register_address, "rb_gc_register_address", (VALUE* address), (address))                 \
    F(void, rb_gc_unregister_address, "rb_gc_unregister_address", (VALUE* address), (address))             \
    F(const char*, rb_obj_classname, "rb_obj_classname", (VALUE value), (value))                            \
    F(VALUE, rb_check_string_type, "rb_check_string_type", (VALUE value), (value))

// The address that library exports under name; null when absent. Every
// entry point and the version data go through it.
void* exportedSymbol(void* library, const char* name);

// The loaded interpreter library and its entry points, as one plain value
// made from the list above: a member p_<name> and a forwarder <name> for
// each. Owns nothing: only FreeLibrary() releases the library.
class RubyFunctionTable {
public:
#define VANTREL_PARAMETER(result, name, symbol, parameters, arguments) , result(RUBY_CDECL* p_##name) parameters
#define VANTREL_INITIALISER(result, name, symbol, parameters, arguments) , p_##name(p_##name)
    RubyFunctionTable() = default;
    // The handle and the core nine, in the order of the list.
    RubyFunctionTable(HINSTANCE library VANTREL_RUBY_CORE_ENTRY_POINTS(VANTREL_PARAMETER))
        : library(library) VANTREL_RUBY_CORE_ENTRY_POINTS(VANTREL_INITIALISER) {}
#undef VANTREL_PARAMETER
#undef VANTREL_INITIALISER

    // Fills every entry point from library, in the order of the list; the
    // first missing name ends the lookup with false, and is left in missing.
    bool lookUp(HINSTANCE library, const char** missing = nullptr);

    // True exactly when the platform reports the library released.
    bool FreeLibrary() const;

#define VANTREL_FORWARDER(result, name, symbol, parameters, arguments) \
    result name parameters const { return p_##name arguments; }
#define VANTREL_NO_FORWARDER(type, name, symbol)
    VANTREL_RUBY_ENTRY_POINTS(VANTREL_FORWARDER, VANTREL_NO_FORWARDER)
#undef VANTREL_FORWARDER
#undef VANTREL_NO_FORWARDER

    HINSTANCE library = nullptr;
#define VANTREL_FUNCTION(result, name, symbol, parameters, arguments) result(RUBY_CDECL* p_##name) parameters = nullptr;
#define VANTREL_VARIABLE(type, name, symbol) type* p_##name = nullptr;
    VANTREL_RUBY_ENTRY_POINTS(VANTREL_FUNCTION, VANTREL_VARIABLE)
#undef VANTREL_FUNCTION
#undef VANTREL_VARIABLE
};
