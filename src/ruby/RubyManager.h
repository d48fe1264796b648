// The embedded interpreter's one process-wide owner: its lifecycle and its
// services.
#pragma once

#include <atomic>
#include <string>

#include "platform/host_state.h"
#include "platform/interpreter_heap.h"
#include "platform/platform.h"
#include "platform/ruby_stack.h"
#include "ruby/function_table.h"
#include "ruby/protected_call.h"
#include "ruby/root_pool.h"
#include "ruby/ruby_error.h"
#include "ruby/ruby_series.h"

// The process-wide owner of the interpreter. It is bound to the thread that
// started it: the interpreter runs on that thread's stack and no other
// thread may enter it.
class RubyManager {
public:
    class Held;

    static RubyManager* getInstance();

    RubyManager() = default;
    virtual ~RubyManager() = default;

    // Opens library (a path, or a file name for the platform's search), or
    // where it is null the newest series of ruby_series::kSeries installed.
    // False when no such library can be loaded, it is no series this build
    // reads, or it lacks an entry point, or when an interpreter that was
    // stopped is still mapped, whichever file it came from (Ruby can't be
    // initialised twice in one process), with why on standard error;
    // nothing changes then.
    // True, with nothing done, when already started on this thread.
    bool start(const char* library = nullptr);
    // Why the last start returned false; empty after one that succeeded.
    const std::string& startFailure() const { return failure; }
    // False when not started (nothing is touched) or when the platform did
    // not release the library; stopped either way.
    bool stop();
    void fail();

    // The four services. Each runs the Ruby code protected and throws
    // RubyError for a Ruby exception, StateError when not usable from here.
    VALUE load(const char* feature) const;
    VALUE eval(const char* source) const;
    VALUE execute(VALUE receiver, const char* method, int count, VALUE* args) const;
    // execute with one String argument made of these bytes and held in
    // argument, all in one protected call on Ruby's stack: a small exchange
    // pays for one switch instead of two.
    VALUE executeWithString(VALUE receiver, const char* method, const char* bytes, size_t length, Held& argument) const;
    VALUE newString(const std::string& bytes) const;
    // A String of length bytes for the caller to fill before Ruby sees it.
    VALUE newString(size_t length) const;

    // Collector roots for values that only the library holds.
    void registerAddress(VALUE* address) const;
    void unregisterAddress(VALUE* address) const;

    // The bytes of the String behind held, converted implicitly (to_str)
    // where Ruby would, the converted String then held in its place; a
    // TypeError naming the class otherwise. Valid until Ruby runs again.
    ruby_series::Bytes stringBytes(Held& held, const char* what) const {
        if (!ruby_series::isString(held.value())) convertToString(held, what);
        return ruby_series::stringBytes(held.value());
    }

    // A value that the library holds between calls into Ruby, in one of the
    // manager's collector roots until the Held ends.
    class Held : public RootPool::Held {
    public:
        Held(const RubyManager& ruby, VALUE value) : RootPool::Held(ruby.roots, value) {}
    };

    // Throws StateError unless started and called from the starting thread.
    void requireUsable() const;
    // Identifies the current start; 0 while stopped. A value obtained under
    // one session is meaningless under another.
    unsigned long session() const { return currentSession.load(std::memory_order_acquire); }

    const RubyFunctionTable& functions() const { return table; }

private:
    // Runs body protected on Ruby's stack; a Ruby error becomes RubyError.
    template <class Body>
    VALUE protect(Body&& body) const;
    [[noreturn]] void raiseCurrentError(int state) const;
    [[gnu::cold]] void convertToString(Held& held, const char* what) const;
    bool prepare();
    bool layoutHolds() const;
    bool stopLocked();
    // Keeps why as the reason start failed, and writes it to standard error.
    bool refuse(std::string why);

    static RubyManager self;

    RubyFunctionTable table;
    // The one owner of the interpreter library's handle while started, its
    // series and its file name as opened.
    platform::Library library;
    const ruby_series::Series* series = nullptr;
    std::string libraryFile;
    std::string failure;
    platform::HostState host;
    platform::ProcessClaim claim;
    platform::RubyStack stack;
    platform::InterpreterHeap heap;
    mutable RootPool roots;
    // A number for the calling thread that no other thread ever gets, as
    // thread ids do once their thread has ended.
    static unsigned long long currentThreadToken();

    // The starting thread's token; read by any thread to refuse it, written
    // under the lifecycle lock. 0 while stopped.
    std::atomic<unsigned long long> owner{0};
    std::atomic<unsigned long> currentSession{0};
};

template <class Body>
VALUE RubyManager::protect(Body&& body) const {
    int state = 0;
    VALUE result = protected_call::run(table, stack, body, state);
    if (state != 0) raiseCurrentError(state);
    return result;
}
