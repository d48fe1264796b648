// Calls into Ruby that can't jump past the library's frames: every Ruby
// raise, throw or exit ends in rb_protect and comes back as a state.
#pragma once

#include <string>

#include "platform/ruby_stack.h"
#include "ruby/function_table.h"

namespace protected_call {

template <class Body>
VALUE RUBY_CDECL runBody(VALUE body) {
    return (*reinterpret_cast<Body*>(body))();
}

// Runs body under the interpreter's protected call on Ruby's stack: a Ruby
// raise, throw or exit ends up here as a nonzero state instead of a jump
// through a frame that isn't there. Bodies only pass plain values: the jump
// skips their destructors.
template <class Body>
VALUE run(const RubyFunctionTable& table, const platform::RubyStack& stack, Body& body, int& state) {
    VALUE result = 0;
    state = 0;
    auto call = [&] {
        result = table.rb_protect(&runBody<Body>, reinterpret_cast<VALUE>(&body), &state);
        if (state != 0) ruby_series::mend(table, state);
    };
    stack.run(call);
    return result;
}

// The String that body returns, or empty when it raises or gives none.
template <class Body>
std::string stringOrEmpty(const RubyFunctionTable& table, const platform::RubyStack& stack, Body body) {
    int state = 0;
    VALUE value = run(table, stack, body, state);
    if (state != 0) {
        ruby_series::takeErrinfo(table);
        return std::string();
    }
    if (!ruby_series::isString(value)) return std::string();
    ruby_series::Bytes bytes = ruby_series::stringBytes(value);
    return std::string(bytes.data, static_cast<size_t>(bytes.length));
}

}  // namespace protected_call
