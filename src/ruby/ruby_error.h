// The library's own errors, thrown by the Ruby layer and turned into Java
// exceptions at the JNI boundary.
#pragma once

#include <stdexcept>
#include <string>

// A Ruby exception (or a non-local exit out of Ruby code) that reached the
// library. Carries what Java shows of it.
class RubyError : public std::runtime_error {
public:
    RubyError(std::string rubyClass, std::string message, std::string backtrace)
        : std::runtime_error(rubyClass + ": " + message),
          rubyClass(std::move(rubyClass)),
          message(std::move(message)),
          backtrace(std::move(backtrace)) {}

    std::string rubyClass;
    std::string message;
    std::string backtrace;  // one frame a line; empty when Ruby gave none
};

// A call made in the wrong state or from the wrong thread; changes nothing.
class StateError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};
