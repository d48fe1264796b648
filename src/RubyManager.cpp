#include "RubyManager.h"

namespace {

// Handed to the interpreter's system initialisation, which may store into
// both. The array lives for the whole process.
int argc = 0;
char** argv = new char*[1];

unsigned long sessions = 0;

// Start and stop take it: two threads starting at once would both
// initialise the interpreter.
platform::Lock lifecycle;

class LifecycleGuard {
public:
    LifecycleGuard() { lifecycle.lock(); }
    ~LifecycleGuard() { lifecycle.unlock(); }
    LifecycleGuard(const LifecycleGuard&) = delete;
    LifecycleGuard& operator=(const LifecycleGuard&) = delete;
};

// Ruby's tags for the ways out of Ruby code; only a raise (and a fatal
// error) leaves an exception in errinfo.
constexpr int kTagRaise = 6;
constexpr int kTagFatal = 8;

// What a jump out of Ruby code that no Ruby frame caught was; null for
// anything else.
const char* nonLocalExit(int state) {
    switch (state) {
        case 1: return "unexpected return";
        case 2: return "break from proc-closure";
        case 3: return "unexpected next";
        case 4: return "retry outside of rescue clause";
        case 5: return "unexpected redo";
        case 7: return "uncaught throw";
        default: return nullptr;
    }
}

// Ruby can be initialised once per process. Whoever did it (this library,
// another copy of it loaded by another class loader, another component),
// the interpreter is there while its library is mapped: its Object class
// is set from its first initialisation on.
bool initialisedBefore() { return platform::loadedVariable(ruby_abi::kLibraryName, "rb_cObject") != 0; }

template <class Entry>
bool lookUp(HINSTANCE library, const char* name, Entry& entry) {
    FARPROC address = GetProcAddress(library, name);
    entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(address));
    return address != nullptr;
}

// All or nothing, in a fixed order; the first missing name ends the lookup.
bool lookUpAll(RubyFunctionTable& t) {
    HINSTANCE l = t.library;
    return lookUp(l, ruby_abi::kSysInit, t.p_NtInitialize) && lookUp(l, "ruby_init", t.p_ruby_init) &&
           lookUp(l, "ruby_init_loadpath", t.p_ruby_init_loadpath) &&
           lookUp(l, "ruby_finalize", t.p_ruby_finalize) && lookUp(l, "rb_require", t.p_rb_require) &&
           lookUp(l, "rb_eval_string", t.p_rb_eval_string) && lookUp(l, "rb_str_new", t.p_rb_str_new) &&
           lookUp(l, ruby_abi::kFuncall, t.p_rb_funcall2) && lookUp(l, "rb_intern", t.p_rb_intern) &&
           lookUp(l, "rb_protect", t.p_rb_protect) &&
#if VANTREL_RUBY18
           lookUp(l, "ruby_errinfo", t.p_ruby_errinfo) &&
           lookUp(l, "ruby_set_stack_size", t.p_ruby_set_stack_size) &&
#else
           lookUp(l, "ruby_options", t.p_ruby_options) &&
           lookUp(l, "ruby_executable_node", t.p_ruby_executable_node) &&
           lookUp(l, "rb_errinfo", t.p_rb_errinfo) && lookUp(l, "rb_set_errinfo", t.p_rb_set_errinfo) &&
#endif
           lookUp(l, "rb_gc_register_address", t.p_rb_gc_register_address) &&
           lookUp(l, "rb_gc_unregister_address", t.p_rb_gc_unregister_address) &&
           lookUp(l, "rb_obj_classname", t.p_rb_obj_classname) &&
           lookUp(l, "rb_check_string_type", t.p_rb_check_string_type);
}

template <class Body>
RubyFunctionTable::VALUE RUBY_CDECL runBody(RubyFunctionTable::VALUE body) {
    return (*reinterpret_cast<Body*>(body))();
}

// Runs body under the interpreter's protected call: a Ruby raise, throw or
// exit ends up here as a nonzero state instead of a jump through a frame
// that isn't there. Bodies only pass plain values: the jump skips their
// destructors.
template <class Body>
RubyFunctionTable::VALUE protectedCall(const RubyFunctionTable& t, const platform::RubyStack& stack, Body& body,
                                       int& state) {
    RubyFunctionTable::VALUE result = 0;
    state = 0;
    auto call = [&] { result = t.p_rb_protect(&runBody<Body>, reinterpret_cast<RubyFunctionTable::VALUE>(&body), &state); };
    stack.run(call);
    return result;
}

RubyFunctionTable::VALUE takeErrinfo(const RubyFunctionTable& t) {
#if VANTREL_RUBY18
    RubyFunctionTable::VALUE error = *t.p_ruby_errinfo;
    *t.p_ruby_errinfo = ruby_abi::nil();
#else
    RubyFunctionTable::VALUE error = t.p_rb_errinfo();
    t.p_rb_set_errinfo(ruby_abi::nil());
#endif
    return error;
}

// The String that body returns, or empty when it raises or gives none.
template <class Body>
std::string stringOrEmpty(const RubyFunctionTable& t, const platform::RubyStack& stack, Body body) {
    int state = 0;
    RubyFunctionTable::VALUE value = protectedCall(t, stack, body, state);
    if (state != 0) {
        takeErrinfo(t);
        return std::string();
    }
    if (!ruby_abi::isString(value)) return std::string();
    ruby_abi::Bytes bytes = ruby_abi::stringBytes(value);
    return std::string(bytes.data, static_cast<size_t>(bytes.length));
}

#if VANTREL_RUBY18
// Continuations are off: one taken in one call from Java and resumed in
// another would return into the first call's long-gone native frames.
const char* const kPrepare =
    "module Kernel\n"
    "  def callcc(*)\n"
    "    raise NotImplementedError, 'callcc is not available in Ruby embedded in a JVM'\n"
    "  end\n"
    "  module_function :callcc\n"
    "end";
#else
// A fixed command line: the interpreter completes its core library and load
// path from it. Gems and RUBYOPT stay off, as an embedded 1.8 had them.
// Static and writable: Ruby keeps these and may write into them ($0=).
char optionProgram[] = "ruby";
char optionDisable[] = "--disable=gems,rubyopt";
char optionScript[] = "-e";
char optionSource[] = "";
char* options[5];

// Ruby's cached native threads outlive finalisation; end them while the
// interpreter can still do it.
const char* const kEndThreads =
    "Thread.list.each { |t| next if t == Thread.current; t.kill; t.join(1) rescue nil }";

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
#endif

}  // namespace

RubyManager RubyManager::self;

unsigned long long RubyManager::currentThreadToken() {
    static std::atomic<unsigned long long> issued{0};
    // Constant-initialised, so that reading it needs no initialisation guard.
    static thread_local unsigned long long token = 0;
    if (token == 0) token = ++issued;
    return token;
}

RubyFunctionTable::RubyFunctionTable(HINSTANCE library,
                                     void(RUBY_CDECL* p_NtInitialize)(int*, char***),
                                     void(RUBY_CDECL* p_ruby_init)(),
                                     void(RUBY_CDECL* p_ruby_init_loadpath)(),
                                     void(RUBY_CDECL* p_ruby_finalize)(),
                                     VALUE(RUBY_CDECL* p_rb_require)(const char*),
                                     VALUE(RUBY_CDECL* p_rb_eval_string)(const char*),
                                     VALUE(RUBY_CDECL* p_rb_str_new)(const char*, long),
                                     VALUE(RUBY_CDECL* p_rb_funcall2)(VALUE, ID, int, const VALUE*),
                                     ID(RUBY_CDECL* p_rb_intern)(const char*))
    : library(library),
      p_NtInitialize(p_NtInitialize),
      p_ruby_init(p_ruby_init),
      p_ruby_init_loadpath(p_ruby_init_loadpath),
      p_ruby_finalize(p_ruby_finalize),
      p_rb_require(p_rb_require),
      p_rb_eval_string(p_rb_eval_string),
      p_rb_str_new(p_rb_str_new),
      p_rb_funcall2(p_rb_funcall2),
      p_rb_intern(p_rb_intern) {}

bool RubyFunctionTable::FreeLibrary() const { return ::FreeLibrary(library) != 0; }

RubyManager* RubyManager::getInstance() { return &self; }

bool RubyManager::start() {
    LifecycleGuard guard;
    if (currentSession != 0) {
        requireUsable();
        return true;
    }
    if (initialisedBefore()) return false;
#if VANTREL_RUBY18
    // The DLL's start-up code runs inside LoadLibraryA.
    host.saveBeforeLoad();
#endif
    HINSTANCE library = LoadLibraryA(ruby_abi::kLibraryName);
    if (library == nullptr) return false;
    platform::pinSelf();
    RubyFunctionTable found;
    found.library = library;
    if (!lookUpAll(found) || !stack.allocate()) {
        ::FreeLibrary(library);
        return false;
    }
    if (!host.capture(library)) {
        host.restoreAll();
        stack.release();
        ::FreeLibrary(library);
        return false;
    }
    table = found;
    argv[0] = const_cast<char*>("");
    auto initialiseInterpreter = [this] {
        table.NtInitialize(&argc, &argv);
        table.ruby_init();
#if VANTREL_RUBY18
        // Built with mingw, 1.8 keeps its fixed default limit (2.6 MB)
        // whatever stack it runs on.
        table.p_ruby_set_stack_size(platform::RubyStack::kRubyLimit);
#endif
    };
    stack.run(initialiseInterpreter);
    owner.store(currentThreadToken());
    currentSession.store(++sessions, std::memory_order_release);
    for (VALUE& slot : held) slot = ruby_abi::nil();
    bool ready = initialise();
    host.restoreHostOwned();
    if (!ready) {
        stopLocked();
        return false;
    }
#if !VANTREL_RUBY18
    platform::pinLoaded(ruby_abi::kLibraryName);
#endif
    return true;
}

bool RubyManager::initialise() {
#if VANTREL_RUBY18
    auto initialiseLoadPath = [this] { table.ruby_init_loadpath(); };
    stack.run(initialiseLoadPath);
#else
    options[0] = optionProgram;
    options[1] = optionDisable;
    options[2] = optionScript;
    options[3] = optionSource;
    options[4] = nullptr;
    int executable = 0;
    auto processOptions = [this, &executable] {
        int status = 0;
        executable = table.p_ruby_executable_node(table.p_ruby_options(4, options), &status);
    };
    stack.run(processOptions);
    if (!executable) return false;
#endif
    try {
        for (VALUE& slot : held) registerAddress(&slot);
        eval(kPrepare);
    } catch (const RubyError&) {
        return false;
    }
    return true;
}

bool RubyManager::stop() {
    LifecycleGuard guard;
    return stopLocked();
}

bool RubyManager::stopLocked() {
    if (currentSession == 0) return false;
    requireUsable();
#if !VANTREL_RUBY18
    try {
        eval(kEndThreads);
    } catch (const RubyError&) {
        // Finalisation goes ahead; the library stays mapped in any case.
    }
#endif
    auto finalise = [this] { table.ruby_finalize(); };
    stack.run(finalise);
    host.restoreAll();
    stack.release();
    bool released = table.FreeLibrary();
    table = RubyFunctionTable();
    currentSession.store(0, std::memory_order_release);
    owner.store(0);
    return released;
}

void RubyManager::fail() {}

RubyManager::Held::Held(const RubyManager& ruby, VALUE value) : ruby(ruby), index(0) {
    while (index < kHeldSlots && ruby.heldBusy[index]) ++index;
    if (index == kHeldSlots) throw std::logic_error("too many Ruby values held at once");
    ruby.heldBusy[index] = true;
    ruby.held[index] = value;
}

RubyManager::Held::~Held() {
    ruby.held[index] = ruby_abi::nil();
    ruby.heldBusy[index] = false;
}

void RubyManager::requireUsable() const {
    if (currentSession.load(std::memory_order_acquire) == 0)
        throw StateError("the Ruby interpreter is not started: call JNIRubyService.start() first");
    if (owner.load(std::memory_order_relaxed) != currentThreadToken())
        throw StateError(
            "the Ruby interpreter belongs to the Java thread that started it: call it from that thread");
}

template <class Body>
RubyManager::VALUE RubyManager::protect(Body&& body) const {
    int state = 0;
    VALUE result = protectedCall(table, stack, body, state);
    if (state != 0) raiseCurrentError(state);
    return result;
}

void RubyManager::raiseCurrentError(int state) const {
    Held held(*this, takeErrinfo(table));
    VALUE error = held.value();
    // Any other way out (a return or break out of a proc whose frame has
    // gone, ...) leaves an internal record there, not an exception.
    if (const char* jump = nonLocalExit(state))
        throw RubyError("LocalJumpError", std::string(jump) + " out of Ruby code called from Java", "");
    if ((state != kTagRaise && state != kTagFatal) || ruby_abi::isSpecialConstant(error))
        throw RubyError("fatal", "Ruby code ended abnormally (state " + std::to_string(state) + ")", "");
    std::string rubyClass = stringOrEmpty(table, stack, [&] {
        const char* name = table.p_rb_obj_classname(error);
        return table.rb_str_new(name, static_cast<long>(std::char_traits<char>::length(name)));
    });
    std::string message = stringOrEmpty(table, stack, [&] {
        return table.p_rb_check_string_type(table.rb_funcall2(error, table.rb_intern("message"), 0, nullptr));
    });
    std::string backtrace = stringOrEmpty(table, stack, [&] {
        VALUE frames = table.rb_funcall2(error, table.rb_intern("backtrace"), 0, nullptr);
        if (frames == ruby_abi::nil()) return frames;
        VALUE separator = table.rb_str_new("\n", 1);
        return table.p_rb_check_string_type(table.rb_funcall2(frames, table.rb_intern("join"), 1, &separator));
    });
    throw RubyError(rubyClass.empty() ? "Exception" : rubyClass, message, backtrace);
}

RubyManager::VALUE RubyManager::load(const char* feature) const {
    requireUsable();
    return protect([&] { return table.rb_require(feature); });
}

RubyManager::VALUE RubyManager::eval(const char* source) const {
    requireUsable();
    return protect([&] { return table.rb_eval_string(source); });
}

RubyManager::VALUE RubyManager::execute(VALUE receiver, const char* method, int count, VALUE* args) const {
    requireUsable();
    return protect([&] { return table.rb_funcall2(receiver, table.rb_intern(method), count, args); });
}

RubyManager::VALUE RubyManager::executeWithString(VALUE receiver, const char* method, const char* bytes, size_t length,
                                                  Held& argument) const {
    requireUsable();
    return protect([&] {
        argument.replace(table.rb_str_new(bytes, static_cast<long>(length)));
        return table.rb_funcall2(receiver, table.rb_intern(method), 1, argument.address());
    });
}

RubyManager::VALUE RubyManager::newString(const std::string& bytes) const {
    requireUsable();
    return protect([&] { return table.rb_str_new(bytes.data(), static_cast<long>(bytes.size())); });
}

RubyManager::VALUE RubyManager::newString(size_t length) const {
    requireUsable();
    return protect([&] { return table.rb_str_new(nullptr, static_cast<long>(length)); });
}

void RubyManager::registerAddress(VALUE* address) const {
    requireUsable();
    protect([&] {
        table.p_rb_gc_register_address(address);
        return ruby_abi::nil();
    });
}

void RubyManager::unregisterAddress(VALUE* address) const {
    requireUsable();
    protect([&] {
        table.p_rb_gc_unregister_address(address);
        return ruby_abi::nil();
    });
}

void RubyManager::convertToString(Held& held, const char* what) const {
    VALUE value = held.value();
    requireUsable();  // only the conversion enters Ruby
    VALUE converted = protect([&] { return table.p_rb_check_string_type(value); });
    if (!ruby_abi::isString(converted)) {
        std::string rubyClass = stringOrEmpty(table, stack, [&] {
            const char* name = table.p_rb_obj_classname(value);
            return table.rb_str_new(name, static_cast<long>(std::char_traits<char>::length(name)));
        });
        throw RubyError("TypeError", std::string(what) + " returned " + rubyClass + ", not a String", "");
    }
    held.replace(converted);
}
