#include "ruby/error_extraction.h"

#include "ruby/protected_call.h"
#include "ruby/ruby_error.h"

namespace error_extraction {

namespace {

// Ruby's tags for the ways out of Ruby code; only a raise (and a fatal
// error) leaves an exception in errinfo.
constexpr int kTagRaise = 6;
constexpr int kTagFatal = 8;

// What a jump out of Ruby code that no Ruby frame caught was; null for
// anything else.
const char* nonLocalExit(int state) {
    switch (state) {
        case 1: return "unexpected return";
        case 2: return "break from proc-closure";
        case 3: return "unexpected next";
        case 4: return "retry outside of rescue clause";
        case 5: return "unexpected redo";
        case 7: return "uncaught throw";
        default: return nullptr;
    }
}

}  // namespace

std::string classNameOf(const RubyFunctionTable& table, const platform::RubyStack& stack, VALUE value) {
    return protected_call::stringOrEmpty(table, stack, [&] {
        const char* name = table.rb_obj_classname(value);
        return table.rb_str_new(name, static_cast<long>(std::char_traits<char>::length(name)));
    });
}

void throwCurrent(const RubyFunctionTable& table, const platform::RubyStack& stack, RootPool& roots, int state) {
    RootPool::Held held(roots, ruby_series::takeErrinfo(table));
    VALUE error = held.value();
    // Any other way out (a return or break out of a proc whose frame has
    // gone, ...) leaves an internal record there, not an exception.
    if (const char* jump = nonLocalExit(state))
        throw RubyError("LocalJumpError", std::string(jump) + " out of Ruby code called from Java", "");
    if ((state != kTagRaise && state != kTagFatal) || ruby_series::isSpecialConstant(error))
        throw RubyError("fatal", "Ruby code ended abnormally (state " + std::to_string(state) + ")", "");
    std::string rubyClass = classNameOf(table, stack, error);
    std::string message = protected_call::stringOrEmpty(table, stack, [&] {
        return table.rb_check_string_type(table.rb_funcall2(error, table.rb_intern("message"), 0, nullptr));
    });
    std::string backtrace = protected_call::stringOrEmpty(table, stack, [&] {
        VALUE frames = table.rb_funcall2(error, table.rb_intern("backtrace"), 0, nullptr);
        if (frames == ruby_series::nil()) return frames;
        VALUE separator = table.rb_str_new("\n", 1);
        return table.rb_check_string_type(table.rb_funcall2(frames, table.rb_intern("join"), 1, &separator));
    });
    throw RubyError(rubyClass.empty() ? "Exception" : rubyClass, message, backtrace);
}

}  // namespace error_extraction
