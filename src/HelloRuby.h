// The Ruby HelloService object, as the library sees it.
#pragma once

#include <string>

#include "RubyManager.h"

class HelloRuby {
public:
    using VALUE = unsigned long;

    static HelloRuby* getInstance();

    HelloRuby() {}
    virtual ~HelloRuby() = default;

    // Requires "HelloService.rb", takes "HelloService.instance" and calls its
    // start. Throws RubyError (the service is then not held) or StateError.
    void start();
    // Calls the service's stop; the service is released whatever it did.
    void stop();
    void fail();

    VALUE execute(const char* method, int count, VALUE* args) const;
    // Hands bytes to the service's hello as a String and returns the bytes
    // of the String it gives back.
    std::string hello(const std::string& bytes) const;

    // The same exchange with no copy of the library's own: fill(char*)
    // writes the argument's length bytes straight into the new Ruby String,
    // and take(ruby_abi::Bytes) reads the result straight from Ruby's; what
    // take returns is the result. Neither may call into Ruby.
    template <class Fill, class Take>
    auto hello(size_t length, Fill&& fill, Take&& take) const {
        const RubyManager* ruby = RubyManager::getInstance();
        VALUE current = running();
        if (length <= kSmallPayload) {
            // Through a buffer here, so that making the String and the call
            // share one protected call: the copy costs less than a switch.
            char bytes[kSmallPayload];
            fill(bytes);
            return exchange(current, bytes, length, take);
        }
        RubyManager::Held argument(*ruby, ruby->newString(length));
        fill(const_cast<char*>(ruby_abi::stringBytes(argument.value()).data));
        return reply(current, argument, take);
    }

private:
    static constexpr size_t kSmallPayload = 1024;

    // hello with these bytes as its argument, in one protected call.
    template <class Take>
    auto exchange(VALUE current, const char* bytes, size_t length, Take& take) const {
        const RubyManager* ruby = RubyManager::getInstance();
        RubyManager::Held argument(*ruby, ruby_abi::nil());
        RubyManager::Held result(*ruby, ruby->executeWithString(current, "hello", bytes, length, argument));
        return take(ruby->stringBytes(result, "HelloService#hello"));
    }

    template <class Take>
    auto reply(VALUE current, const RubyManager::Held& argument, Take& take) const {
        const RubyManager* ruby = RubyManager::getInstance();
        RubyManager::Held result(*ruby, ruby->execute(current, "hello", 1, argument.address()));
        return take(ruby->stringBytes(result, "HelloService#hello"));
    }

    // The service, or throws StateError when there is none under the
    // interpreter's current start.
    VALUE running() const;
    void release();

    static HelloRuby self;

    // Registered with Ruby's collector while held: the collector does not
    // scan this library's static storage.
    VALUE service;
    // The interpreter start under which service is held; 0 when none. The
    // service itself may be any value, false (0) included.
    unsigned long session;
};
