// The steps of start and stop that differ between the series.
#include "ruby/ruby_series.h"

#include <stdexcept>

#include "platform/ruby_stack.h"
#include "platform/wakeup.h"
#include "ruby/function_table.h"

namespace ruby_series {

#if VANTREL_RUBY18

bool initialise(const RubyFunctionTable& table, int* argc, char*** argv) {
    table.NtInitialize(argc, argv);
    table.ruby_init();
    // Built with mingw, 1.8 keeps its fixed default limit (2.6 MB) whatever
    // stack it runs on.
    table.ruby_set_stack_size(platform::RubyStack::kRubyLimit);
    table.ruby_init_loadpath();
    return true;
}

// Output goes to file descriptors 1 and 2 as Ruby code writes it: the C
// runtime buffers a file or a pipe otherwise, and what it holds is lost
// when the JVM exits without stopping Ruby. Continuations are off: one
// taken in one call from Java and resumed in another would return into the
// first call's long-gone native frames. ruby_finalize, unlike ruby.exe's
// exit, ends no thread: as ruby.exe does, after Ruby code's at_exit
// handlers (this one, set first, runs last), each is killed, its ensure
// clauses run, and waited for, also those that others start meanwhile;
// with Thread.critical left set, none of them would run, and stop would
// wait for ever.
const char* const kPrepare =
    "$stdout.sync = true\n"
    "$stderr.sync = true\n"
    "module Kernel\n"
    "  def callcc(*)\n"
    "    raise NotImplementedError, 'callcc is not available in Ruby embedded in a JVM'\n"
    "  end\n"
    "  module_function :callcc\n"
    "end\n"
    "at_exit do\n"
    "  Thread.critical = false\n"
    "  until (others = Thread.list - [Thread.current]).empty?\n"
    "    others.each { |t| t.kill }\n"
    "    others.each { |t| begin; t.join; rescue Exception; end }\n"
    "  end\n"
    "end";

VALUE takeErrinfo(const RubyFunctionTable& table) {
    VALUE error = *table.p_ruby_errinfo;
    *table.p_ruby_errinfo = nil();
    return error;
}

namespace {

constexpr int kTagFatal = 8;

VALUE RUBY_CDECL raiseAndRescue(VALUE data) {
    const auto& table = *reinterpret_cast<const RubyFunctionTable*>(data);
    table.rb_exc_raise(table.rb_exc_new2(*table.p_rb_eSysStackError, ""));
    return nil();
}

const RubyFunctionTable* watching = nullptr;

void RUBY_CDECL raiseStackOverflow() {
    watching->rb_exc_raise(watching->rb_exc_new2(*watching->p_rb_eSysStackError, "stack level too deep"));
}

}  // namespace

// A raise entered again while Ruby raises (an exception whose backtrace
// raises) ends as fatal and leaves the thread marked as raising: every
// later raise would be fatal too. Out here no raise is under way, so the
// mark goes, and a raise that runs to its end clears the others (stack
// overflow, no memory) as Ruby's own would have.
void mend(const RubyFunctionTable& table, int state) {
    if (state != kTagFatal) return;
    VALUE error = *table.p_ruby_errinfo;
    table.rb_thread_reset_raised(*table.p_rb_curr_thread);
    int ignored = 0;
    table.rb_protect(&raiseAndRescue, reinterpret_cast<VALUE>(&table), &ignored);
    *table.p_ruby_errinfo = error;
}

// 1.8's threads end in kPrepare's at_exit.
const bool kRegistersEnd = false;
void registerEnd(const RubyFunctionTable&) {}

// Its layout is taken as it is (checkLayout is off): 1.8 has neither
// rb_str_strlen nor a String form that a build could change.
Bytes interpretersBytes(const RubyFunctionTable&, VALUE*) {
    throw std::logic_error("Ruby 1.8's layout is not checked");
}

// 1.8 checks its depth only when it calls a Ruby method: C code that
// recurses by itself (Marshal, the parser) runs to the end of the stack.
// Windows reports that, and the platform raises SystemStackError there.
// Green threads run only inside 1.8's scheduler, on this thread: while
// there are others, the wait sleeps there a step of its timer (10 ms) at a
// time and looks for the post in between; alone, nothing can start one
// while it waits outside.
void idle(const RubyFunctionTable& table, platform::Wakeup& wakeup) {
    const RubyTimeval step = {0, 10000};
    while (!table.rb_thread_alone()) {
        if (wakeup.take()) return;
        table.rb_thread_wait_for(step);
    }
    wakeup.wait();
}

void watchOverflow(const RubyFunctionTable* table, platform::RubyStack& stack) {
    watching = table;
    if (table == nullptr)
        stack.onOverflow(nullptr, nullptr, nullptr);
    else
        stack.onOverflow(table->library, table->p_rb_during_gc, &raiseStackOverflow);
}

#else

namespace {
// A fixed command line: the interpreter completes its core library and load
// path from it. Gems and RUBYOPT stay off, as an embedded 1.8 had them.
// Static and writable: Ruby keeps these and may write into them ($0=).
char optionProgram[] = "ruby";
char optionDisable[] = "--disable=gems,rubyopt";
char optionScript[] = "-e";
char optionSource[] = "";
char* options[5];
}  // namespace

bool initialise(const RubyFunctionTable& table, int* argc, char*** argv) {
    options[0] = optionProgram;
    options[1] = optionDisable;
    options[2] = optionScript;
    options[3] = optionSource;
    options[4] = nullptr;
    table.NtInitialize(argc, argv);
    // 3.4's ruby_init no longer finds the stack by itself: without this its
    // collector misses what is on it. Ruby takes the bounds from
    // pthread_getattr_np, which gives it the RubyStack; the address only
    // has to be on it. Ruby's own main does the same in every series.
    volatile VALUE onRubysStack = 0;
    table.ruby_init_stack(&onRubysStack);
    table.ruby_init();
    int status = 0;
    return table.ruby_executable_node(table.ruby_options(4, options), &status) != 0;
}

// 1.8 ended $LOAD_PATH with "."; deployments find their scripts that way.
// Continuations are off: one taken in one call from Java and resumed in
// another would return into the first call's long-gone native frames.
// Output goes to file descriptors 1 and 2 as Ruby code writes it: nothing
// is left in Ruby's buffers when the JVM exits without stopping Ruby.
const char* const kPrepare =
    "$stdout.sync = true\n"
    "$stderr.sync = true\n"
    "$LOAD_PATH.push('.') unless $LOAD_PATH.include?('.')\n"
    "$LOADED_FEATURES.push('continuation.so')\n"
    "module Kernel\n"
    "  private def callcc(*) = raise(NotImplementedError, "
    "'callcc is not available in Ruby embedded in a JVM')\n"
    "end";

namespace {

const RubyFunctionTable* ending = nullptr;

VALUE RUBY_CDECL endThreads(VALUE) {
    ending->rb_eval_string(
        "until (others = Thread.list - [Thread.current]).empty?\n"
        "  others.each(&:kill)\n"
        "  others.each { |t| begin; t.join; rescue Exception; end }\n"
        "end");
    return nil();
}

void RUBY_CDECL atEnd(VALUE) {
    int state = 0;
    ending->rb_protect(&endThreads, 0, &state);
    if (state != 0) ending->rb_set_errinfo(nil());
}

}  // namespace

// Ruby's threads must end while the interpreter can still end them: one
// that outlived finalisation would wake into a finalised interpreter. As
// plain ruby does at exit, after Ruby code's at_exit handlers (this end
// procedure, registered first, runs last), each is killed and waited for
// however long it takes (a C call that Ruby can't interrupt runs to its
// end first), also those that others start while they end. Registered
// from C, it adds no object to the fresh interpreter's heap.
const bool kRegistersEnd = true;
void registerEnd(const RubyFunctionTable& table) {
    ending = &table;
    table.rb_set_end_proc(&atEnd, 0);
}

Bytes interpretersBytes(const RubyFunctionTable& table, VALUE* string) {
    const char* data = table.rb_string_value_ptr(string);
    return {data, table.rb_str_strlen(*string)};
}

VALUE takeErrinfo(const RubyFunctionTable& table) {
    VALUE error = table.rb_errinfo();
    table.rb_set_errinfo(nil());
    return error;
}

void mend(const RubyFunctionTable&, int) {}

namespace {

// Run without the interpreter's lock, and called by Ruby under its own lock
// for this thread's interrupts: neither may touch Ruby.
void* waitFor(void* wakeup) {
    static_cast<platform::Wakeup*>(wakeup)->wait();
    return nullptr;
}

void endWait(void* wakeup) { static_cast<platform::Wakeup*>(wakeup)->post(); }

}  // namespace

// Ruby checks this thread's interrupts before and after: what is pending
// runs, and a raise among them ends in the caller's protected call.
void idle(const RubyFunctionTable& table, platform::Wakeup& wakeup) {
    table.rb_thread_call_without_gvl(&waitFor, &wakeup, &endWait, &wakeup);
}

// The later series checks its stack in C code too, and its fault handler
// raises where that is not enough (the platform's fault dispatcher).
void watchOverflow(const RubyFunctionTable*, platform::RubyStack&) {}

#endif

}  // namespace ruby_series
