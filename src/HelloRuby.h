// The Ruby HelloService object, as the library sees it.
#pragma once

#include <string>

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

private:
    // The service, or throws StateError when there is none under the
    // interpreter's current start.
    VALUE running() const;
    void release();

    static HelloRuby self;

    // Registered with Ruby's collector while held: the collector does not
    // scan this library's static storage.
    VALUE service;
    unsigned long session;
};
