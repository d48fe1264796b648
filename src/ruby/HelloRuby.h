// The Ruby HelloService object, as the library sees it.
#pragma once

#include <string>

#include "ruby/RubyManager.h"

class HelloRuby {
public:
    class Exchange;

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

private:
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

// One call of the service's hello with no copy of the library's own: the
// caller writes the argument's bytes into argument(), call() hands them to
// hello, and the answer is read in place. Throws StateError, before
// anything else, when the service is not running.
class HelloRuby::Exchange {
public:
    Exchange(const HelloRuby& service, size_t length);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // length bytes for the caller to fill.
    char* argument() { return small ? buffer : const_cast<char*>(ruby_series::stringBytes(given.value()).data); }

    // The bytes of the String that hello returned, valid while the exchange
    // lasts. Throws RubyError when hello raises or returns no String.
    ruby_series::Bytes call() {
        VALUE answer = small ? ruby.executeWithString(service, "hello", buffer, length, given) : callLarge();
        returned.replace(answer);
        return ruby.stringBytes(returned, "HelloService#hello");
    }

private:
    // The large payload's ways, out of the small one's code: a small
    // exchange is dominated by its calls, and its code shares the
    // instruction cache with the JVM's and Ruby's.
    [[gnu::noinline]] VALUE newArgument() const;
    [[gnu::noinline]] VALUE callLarge();

    // Up to this, the argument goes through the buffer, so that making the
    // String and the call share one protected call: the copy costs less
    // than a second switch to Ruby's stack. Beyond it, straight into a new
    // String of Ruby's.
    static constexpr size_t kSmallPayload = 1024;

    const RubyManager& ruby;
    VALUE service;
    size_t length;
    bool small;
    RubyManager::Held given;
    RubyManager::Held returned;
    char buffer[kSmallPayload];
};
