// The embedded interpreter: its entry points and its one process-wide owner.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform.h"
#include "ruby_abi.h"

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

// The loaded interpreter library and its entry points, as one plain value.
// Owns nothing: only FreeLibrary() releases the library.
class RubyFunctionTable {
public:
    using VALUE = unsigned long;
    using ID = unsigned long;
    using ProtectedBody = VALUE(RUBY_CDECL*)(VALUE);

    RubyFunctionTable() = default;
    RubyFunctionTable(HINSTANCE library,
                      void(RUBY_CDECL* p_NtInitialize)(int*, char***),
                      void(RUBY_CDECL* p_ruby_init)(),
                      void(RUBY_CDECL* p_ruby_init_loadpath)(),
                      void(RUBY_CDECL* p_ruby_finalize)(),
                      VALUE(RUBY_CDECL* p_rb_require)(const char*),
                      VALUE(RUBY_CDECL* p_rb_eval_string)(const char*),
                      VALUE(RUBY_CDECL* p_rb_str_new)(const char*, long),
                      VALUE(RUBY_CDECL* p_rb_funcall2)(VALUE, ID, int, const VALUE*),
                      ID(RUBY_CDECL* p_rb_intern)(const char*));

    void NtInitialize(int* argc, char*** argv) const { p_NtInitialize(argc, argv); }
    void ruby_init() const { p_ruby_init(); }
    void ruby_init_loadpath() const { p_ruby_init_loadpath(); }
    void ruby_finalize() const { p_ruby_finalize(); }
    VALUE rb_require(const char* feature) const { return p_rb_require(feature); }
    VALUE rb_eval_string(const char* source) const { return p_rb_eval_string(source); }
    VALUE rb_str_new(const char* bytes, long length) const { return p_rb_str_new(bytes, length); }
    VALUE rb_funcall2(VALUE receiver, ID method, int count, const VALUE* args) const {
        return p_rb_funcall2(receiver, method, count, args);
    }
    ID rb_intern(const char* name) const { return p_rb_intern(name); }

    // True exactly when the platform reports the library released.
    bool FreeLibrary() const;

    HINSTANCE library = nullptr;
    void(RUBY_CDECL* p_NtInitialize)(int*, char***) = nullptr;
    void(RUBY_CDECL* p_ruby_init)() = nullptr;
    void(RUBY_CDECL* p_ruby_init_loadpath)() = nullptr;
    void(RUBY_CDECL* p_ruby_finalize)() = nullptr;
    VALUE(RUBY_CDECL* p_rb_require)(const char*) = nullptr;
    VALUE(RUBY_CDECL* p_rb_eval_string)(const char*) = nullptr;
    VALUE(RUBY_CDECL* p_rb_str_new)(const char*, long) = nullptr;
    VALUE(RUBY_CDECL* p_rb_funcall2)(VALUE, ID, int, const VALUE*) = nullptr;
    ID(RUBY_CDECL* p_rb_intern)(const char*) = nullptr;

    // Beyond the core nine: protected calls, error access, collector roots
    // and String conversion, which every series has under these names.
    VALUE(RUBY_CDECL* p_rb_protect)(ProtectedBody, VALUE, int*) = nullptr;
    void(RUBY_CDECL* p_rb_gc_register_address)(VALUE*) = nullptr;
    void(RUBY_CDECL* p_rb_gc_unregister_address)(VALUE*) = nullptr;
    const char*(RUBY_CDECL* p_rb_obj_classname)(VALUE) = nullptr;
    VALUE(RUBY_CDECL* p_rb_check_string_type)(VALUE) = nullptr;
#if VANTREL_RUBY18
    VALUE* p_ruby_errinfo = nullptr;  // a variable, not a function, in 1.8
    void(RUBY_CDECL* p_ruby_set_stack_size)(size_t) = nullptr;
#else
    // The later series completes its core library in ruby_options, which
    // also sets the load path.
    void*(RUBY_CDECL* p_ruby_options)(int, char**) = nullptr;
    int(RUBY_CDECL* p_ruby_executable_node)(void*, int*) = nullptr;
    VALUE(RUBY_CDECL* p_rb_errinfo)() = nullptr;
    void(RUBY_CDECL* p_rb_set_errinfo)(VALUE) = nullptr;
#endif
};

// The process-wide owner of the interpreter. It is bound to the thread that
// started it: the interpreter runs on that thread's stack and no other
// thread may enter it.
class RubyManager {
public:
    using VALUE = unsigned long;
    class Held;

    static RubyManager* getInstance();

    RubyManager() = default;
    virtual ~RubyManager() = default;

    // False when the library can't be loaded or lacks an entry point, and
    // when an interpreter that was stopped is still mapped (Ruby can't be
    // initialised twice in one process); nothing changes then. True, with
    // nothing done, when already started on this thread.
    bool start();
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
    ruby_abi::Bytes stringBytes(Held& held, const char* what) const {
        if (!ruby_abi::isString(held.value())) convertToString(held, what);
        return ruby_abi::stringBytes(held.value());
    }

    // A value that the library holds between calls into Ruby. Ruby's
    // collector scans the interpreter's stack, not the caller's, so a held
    // value sits in a registered slot until the Held ends.
    class Held {
    public:
        Held(const RubyManager& ruby, VALUE value);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        VALUE value() const { return ruby.held[index]; }
        void replace(VALUE value) { ruby.held[index] = value; }
        VALUE* address() const { return &ruby.held[index]; }

    private:
        const RubyManager& ruby;
        int index;
    };

    // Throws StateError unless started and called from the starting thread.
    void requireUsable() const;
    // Identifies the current start; 0 while stopped. A value obtained under
    // one session is meaningless under another.
    unsigned long session() const { return currentSession.load(std::memory_order_acquire); }

    const RubyFunctionTable& functions() const { return table; }

private:
    template <class Body>
    VALUE protect(Body&& body) const;
    [[noreturn]] void raiseCurrentError(int state) const;
    [[gnu::cold]] void convertToString(Held& held, const char* what) const;
    bool initialise();
    bool stopLocked();

    static RubyManager self;

    RubyFunctionTable table;
    platform::HostState host;
    platform::RubyStack stack;
    static constexpr int kHeldSlots = 4;
    mutable VALUE held[kHeldSlots] = {};
    mutable bool heldBusy[kHeldSlots] = {};
    // A number for the calling thread that no other thread ever gets, as
    // thread ids do once their thread has ended.
    static unsigned long long currentThreadToken();

    // The starting thread's token; read by any thread to refuse it, written
    // under the lifecycle lock. 0 while stopped.
    std::atomic<unsigned long long> owner{0};
    std::atomic<unsigned long> currentSession{0};
};
