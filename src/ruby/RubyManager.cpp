#include "ruby/RubyManager.h"

#include "ruby/protected_call.h"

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

// Ruby can be initialised once per process. Whoever did it (this library,
// another copy of it loaded by another class loader, another component),
// the interpreter is there while its library is mapped: its Object class
// is set from its first initialisation on.
bool initialisedBefore() { return platform::loadedVariable(ruby_series::kLibraryName, "rb_cObject") != 0; }

template <class Entry>
bool lookUpEntry(HINSTANCE library, const char* name, Entry& entry) {
    FARPROC address = GetProcAddress(library, name);
    entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(address));
    return address != nullptr;
}

}  // namespace

bool RubyFunctionTable::lookUp(HINSTANCE handle) {
    library = handle;
#define VANTREL_LOOK_UP(result, name, symbol, parameters, arguments) &&lookUpEntry(handle, symbol, p_##name)
#define VANTREL_LOOK_UP_VARIABLE(type, name, symbol) &&lookUpEntry(handle, symbol, p_##name)
    return true VANTREL_RUBY_ENTRY_POINTS(VANTREL_LOOK_UP, VANTREL_LOOK_UP_VARIABLE);
#undef VANTREL_LOOK_UP
#undef VANTREL_LOOK_UP_VARIABLE
}

bool RubyFunctionTable::FreeLibrary() const { return ::FreeLibrary(library) != 0; }

RubyManager RubyManager::self;

RubyManager* RubyManager::getInstance() { return &self; }

unsigned long long RubyManager::currentThreadToken() {
    static std::atomic<unsigned long long> issued{0};
    // Constant-initialised, so that reading it needs no initialisation guard.
    static thread_local unsigned long long token = 0;
    if (token == 0) token = ++issued;
    return token;
}

bool RubyManager::start() {
    LifecycleGuard guard;
    if (currentSession != 0) {
        requireUsable();
        return true;
    }
    // One copy of the library decides for the whole process; the others'
    // starts are refused, whatever the moment.
    if (!claim.take()) return false;
    if (initialisedBefore()) return false;
    host.saveBeforeLoad();
    // Released when start gives up, whichever way.
    platform::Library loaded(LoadLibraryA(ruby_series::kLibraryName));
    if (!loaded) {
        claim.give();
        return false;
    }
    platform::pinSelf();
    RubyFunctionTable found;
    if (!found.lookUp(loaded.get()) || !stack.allocate()) {
        claim.give();
        return false;
    }
    // From here on start can't give up before the interpreter runs; once it
    // runs, stop is the way back.
    host.capture(loaded.get());
    table = found;
    library = std::move(loaded);
    argv[0] = const_cast<char*>("");
    bool ready = false;
    auto initialiseInterpreter = [this, &ready] { ready = ruby_series::initialise(table, &argc, &argv); };
    stack.run(initialiseInterpreter);
    owner.store(currentThreadToken());
    currentSession.store(++sessions, std::memory_order_release);
    for (VALUE& slot : held) slot = ruby_series::nil();
    ready = ready && prepare();
    host.restoreHostOwned();
    if (!ready) {
        stopLocked();
        return false;
    }
    platform::pinLoaded(ruby_series::kLibraryName);
    return true;
}

bool RubyManager::prepare() {
    try {
        for (VALUE& slot : held) registerAddress(&slot);
        eval(ruby_series::kPrepare);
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
    if (ruby_series::kBeforeFinalise != nullptr) {
        try {
            eval(ruby_series::kBeforeFinalise);
        } catch (const RubyError&) {
            // Finalisation goes ahead; the library stays mapped in any case.
        }
    }
    auto finalise = [this] { table.ruby_finalize(); };
    stack.run(finalise);
    host.restoreAll();
    stack.release();
    bool released = library.free();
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
    ruby.held[index] = ruby_series::nil();
    ruby.heldBusy[index] = false;
}

void RubyManager::requireUsable() const {
    if (currentSession.load(std::memory_order_acquire) == 0)
        throw StateError("the Ruby interpreter is not started: call JNIRubyService.start() first");
    if (owner.load(std::memory_order_relaxed) != currentThreadToken())
        throw StateError(
            "the Ruby interpreter belongs to the Java thread that started it: call it from that thread");
}

VALUE RubyManager::load(const char* feature) const {
    requireUsable();
    return protect([&] { return table.rb_require(feature); });
}

VALUE RubyManager::eval(const char* source) const {
    requireUsable();
    return protect([&] { return table.rb_eval_string(source); });
}

VALUE RubyManager::execute(VALUE receiver, const char* method, int count, VALUE* args) const {
    requireUsable();
    return protect([&] { return table.rb_funcall2(receiver, table.rb_intern(method), count, args); });
}

VALUE RubyManager::executeWithString(VALUE receiver, const char* method, const char* bytes, size_t length,
                                     Held& argument) const {
    requireUsable();
    return protect([&] {
        argument.replace(table.rb_str_new(bytes, static_cast<long>(length)));
        return table.rb_funcall2(receiver, table.rb_intern(method), 1, argument.address());
    });
}

VALUE RubyManager::newString(const std::string& bytes) const {
    requireUsable();
    return protect([&] { return table.rb_str_new(bytes.data(), static_cast<long>(bytes.size())); });
}

VALUE RubyManager::newString(size_t length) const {
    requireUsable();
    return protect([&] { return table.rb_str_new(nullptr, static_cast<long>(length)); });
}

void RubyManager::registerAddress(VALUE* address) const {
    requireUsable();
    protect([&] {
        table.rb_gc_register_address(address);
        return ruby_series::nil();
    });
}

void RubyManager::unregisterAddress(VALUE* address) const {
    requireUsable();
    protect([&] {
        table.rb_gc_unregister_address(address);
        return ruby_series::nil();
    });
}
