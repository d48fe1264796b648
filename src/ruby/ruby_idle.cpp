#include "ruby/ruby_idle.h"

#include "platform/wakeup.h"
#include "ruby/RubyManager.h"

namespace ruby_idle {
namespace {

// One interpreter a process, and one thread waiting in it.
platform::Wakeup wakeup;

}  // namespace

void await() {
    const RubyManager& ruby = *RubyManager::getInstance();
    ruby.run([&] {
        ruby_series::idle(ruby.functions(), wakeup);
        return ruby_series::nil();
    });
}

void wake() noexcept { wakeup.post(); }

}  // namespace ruby_idle
