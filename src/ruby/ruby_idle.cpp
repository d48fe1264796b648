#include "ruby/ruby_idle.h"

#include "platform/wakeup.h"
#include "ruby/protected_call.h"

namespace ruby_idle {
namespace {

// One interpreter a process, and one thread waiting in it.
platform::Wakeup wakeup;

// Run by Ruby without the interpreter's lock, and called by Ruby to end it
// early, under Ruby's own lock for this thread's interrupts: neither may
// touch Ruby.
void* waitForWake(void*) {
    wakeup.wait();
    return nullptr;
}

void endWait(void*) { wakeup.post(); }

}  // namespace

bool await() {
    const RubyManager& ruby = *RubyManager::getInstance();
    bool waited = false;
    ruby.run([&] {
        waited = ruby_series::releaseWhile(ruby.functions(), &waitForWake, nullptr, &endWait, nullptr);
        return ruby_series::nil();
    });
    return waited;
}

void wake() noexcept { wakeup.post(); }

}  // namespace ruby_idle
