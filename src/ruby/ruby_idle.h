// The interpreter's thread between calls from Java: it waits inside Ruby,
// with the interpreter left to Ruby's own threads, as plain ruby's main
// thread does in a blocking call, so that they run meanwhile.
#pragma once

namespace ruby_idle {

// On the interpreter's thread: waits until wake(), or until Ruby wants this
// thread (a trap handler to run, an exception raised in it), having run
// what Ruby had for it; returns early now and then, and the caller looks
// for its work again. Throws RubyError for what Ruby raised in this thread
// while it waited, StateError when Ruby is not usable from this thread.
void await();

// From any thread, never entering Ruby: ends the wait, or the next one.
void wake() noexcept;

}  // namespace ruby_idle
