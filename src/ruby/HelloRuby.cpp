#include "ruby/HelloRuby.h"

#include "ruby/start_report.h"

HelloRuby HelloRuby::self;

HelloRuby* HelloRuby::getInstance() { return &self; }

VALUE HelloRuby::running() const {
    const RubyManager* ruby = RubyManager::getInstance();
    ruby->requireUsable();
    if (session == 0 || session != ruby->session())
        throw StateError("the HelloService is not started: call JNIHelloService.start() first");
    return service;
}

void HelloRuby::release() {
    const RubyManager* ruby = RubyManager::getInstance();
    if (session != 0 && session == ruby->session()) {
        try {
            ruby->unregisterAddress(&service);
        } catch (const RubyError&) {
            // The root goes with the interpreter at the latest.
        }
    }
    service = 0;
    session = 0;
}

void HelloRuby::start() {
    const RubyManager* ruby = RubyManager::getInstance();
    ruby->requireUsable();
    if (session != ruby->session()) {
        service = 0;  // held under an interpreter that has gone
        session = 0;
    }
    try {
        try {
            ruby->load("HelloService.rb");
        } catch (const RubyError& error) {
            if (error.rubyClass != "LoadError" || error.message.find("HelloService.rb") == std::string::npos) throw;
            throw RubyError(error.rubyClass, error.message + start_report::loadPathHint(), error.backtrace);
        }
        RubyManager::Held found(*ruby, ruby->eval("HelloService.instance"));
        if (session == 0) {
            ruby->registerAddress(&service);
            session = ruby->session();
        }
        service = found.value();
        ruby->execute(service, "start", 0, nullptr);
    } catch (...) {
        release();
        throw;
    }
}

void HelloRuby::stop() {
    VALUE current = running();
    try {
        RubyManager::getInstance()->execute(current, "stop", 0, nullptr);
    } catch (...) {
        release();
        throw;
    }
    release();
}

void HelloRuby::fail() { RubyManager::getInstance()->execute(running(), "fail", 0, nullptr); }

VALUE HelloRuby::execute(const char* method, int count, VALUE* args) const {
    return RubyManager::getInstance()->execute(running(), method, count, args);
}

std::string HelloRuby::hello(const std::string& bytes) const {
    Exchange exchange(*this, bytes.size());
    bytes.copy(exchange.argument(), bytes.size());
    ruby_series::Bytes answer = exchange.call();
    return std::string(answer.data, static_cast<size_t>(answer.length));
}

HelloRuby::Exchange::Exchange(const HelloRuby& hello, size_t length)
    : ruby(*RubyManager::getInstance()),
      service(hello.running()),
      length(length),
      small(length <= kSmallPayload),
      given(ruby, small ? ruby_series::nil() : newArgument()),
      returned(ruby, ruby_series::nil()) {}

VALUE HelloRuby::Exchange::newArgument() const { return ruby.newString(length); }

VALUE HelloRuby::Exchange::callLarge() { return ruby.execute(service, "hello", 1, given.address()); }
