// What the library makes of a Ruby error: the exception's class, message
// and backtrace as bytes, each read under a protected call of its own.
#pragma once

#include <string>

#include "platform/ruby_stack.h"
#include "ruby/function_table.h"
#include "ruby/root_pool.h"

namespace error_extraction {

// Throws the RubyError that a protected call ended with (its nonzero
// state), and leaves no exception pending in Ruby. The exception is held
// in roots while it is read.
[[noreturn]] void throwCurrent(const RubyFunctionTable& table, const platform::RubyStack& stack, RootPool& roots,
                               int state);

// The name of value's class; empty when reading it raised.
std::string classNameOf(const RubyFunctionTable& table, const platform::RubyStack& stack, VALUE value);

}  // namespace error_extraction
