// The String layout of each series, and the interpreter's file name (the
// native tests compile this file with a fake's). Apart from the rest: the
// later series' headers define rb_str_new and rb_funcall2 as macros, which
// would rename the table's forwarders.
#include "ruby/ruby_series.h"

#if VANTREL_RUBY18

namespace ruby_series {

const char* const kLibraryName = "msvcrt-ruby18.dll";

namespace {
constexpr VALUE kQfalse = 0;
constexpr VALUE kQnil = 4;
constexpr VALUE kImmediateMask = 3;
constexpr VALUE kTypeMask = 0x3f;
constexpr VALUE kTypeString = 0x07;

// The 1.8 object header and String body.
struct RString18 {
    unsigned long flags;
    unsigned long klass;
    long len;
    char* ptr;
};
}  // namespace

VALUE nil() { return kQnil; }

bool isSpecialConstant(VALUE value) { return (value & kImmediateMask) != 0 || value == kQfalse || value == kQnil; }

bool isString(VALUE value) {
    return !isSpecialConstant(value) && (reinterpret_cast<const RString18*>(value)->flags & kTypeMask) == kTypeString;
}

Bytes stringBytes(VALUE value) {
    const auto* string = reinterpret_cast<const RString18*>(value);
    return {string->ptr, string->len};
}

}  // namespace ruby_series

#else

// Only the inline accessors of the installed headers are used; nothing here
// links against the interpreter library.
#include <ruby.h>

namespace ruby_series {

const char* const kLibraryName = VANTREL_RUBY_LIBRARY;

VALUE nil() { return Qnil; }

bool isString(VALUE value) { return RB_TYPE_P(value, T_STRING); }

bool isSpecialConstant(VALUE value) { return RB_SPECIAL_CONST_P(value); }

// RSTRING_PTR would call into the interpreter for its null check; the
// length decides what is read, so the plain accessor serves.
Bytes stringBytes(VALUE value) {
    struct RString memory = rbimpl_rstring_getmem(value);
    return {memory.as.heap.ptr, memory.as.heap.len};
}

}  // namespace ruby_series

#endif
