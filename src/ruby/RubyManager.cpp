#include "ruby/RubyManager.h"

#include <cstdio>

#include "ruby/protected_call.h"
#include "ruby/start_report.h"

namespace {

// Handed to the interpreter's system initialisation, which may store into
// both: 1.8's NtInitialize puts in argv a vector it makes from its own
// memory, which goes with its life. Each start hands over these again.
int argc = 0;
char noProgram[] = "";
char* noArguments[] = {noProgram, nullptr};
char** argv = noArguments;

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
// is set from its first initialisation on. Any series counts: two
// interpreters in one process would share the process's state. The file
// of this copy's earlier life counts whatever its name (a library with a
// soname of its own, opened by path). The file found, or empty.
std::string initialisedBefore(const std::string& earlier, const char* named) {
    auto initialised = [](const char* name) {
        return name != nullptr && *name != '\0' && platform::loadedVariable(name, "rb_cObject") != 0;
    };
    if (initialised(earlier.c_str())) return earlier;
    if (initialised(named)) return named;
    for (const char* name : ruby_series::searchOrder()) {
        if (initialised(name)) return name;
    }
    return std::string();
}

void* symbolOf(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HINSTANCE>(library), name));
}

// The interpreter library that named names, or else the newest installed
// series that this build reads, with its series and file name; empty with
// why.
platform::Library openInterpreter(const char* named, const ruby_series::Series*& series, std::string& file,
                                  std::string& why) {
    auto open = [&](const char* name) {
        platform::Library library(LoadLibraryA(name));
        if (library) {
            series = ruby_series::identify(name, symbolOf, library.get(), why);
            if (series == nullptr) library.free();
            file = name;
        }
        return library;
    };
    if (named != nullptr) {
        platform::Library library = open(named);
        // Hook: start_report's hint at the fix.
        if (!library && why.empty())
            why = "cannot open " + std::string(named) + ": " + platform::loadError() + start_report::openHint(named);
        return library;
    }
    std::string tried;
    for (const char* name : ruby_series::searchOrder()) {
        platform::Library library = open(name);
        if (library) return library;
        tried += tried.empty() ? name : std::string(", ") + name;
    }
    why = "no Ruby interpreter library of a series it reads (" + ruby_series::knownSeries() + ") was found: tried " +
          tried + (why.empty() ? std::string() : "; " + why) + start_report::searchHint();  // hook
    return platform::Library();
}

// The claim, given back when start gives up before the interpreter runs:
// then nothing in the process has decided yet. What loading a library that
// was then refused changed in the process (its constructors' signal
// dispositions, say) goes back too, after the library is released.
class PendingClaim {
public:
    PendingClaim(platform::ProcessClaim& claim, platform::HostState& host) : claim(claim), host(host) {}
    ~PendingClaim() {
        if (kept) return;
        host.undoLoad();
        claim.give();
    }
    PendingClaim(const PendingClaim&) = delete;
    PendingClaim& operator=(const PendingClaim&) = delete;
    void keep() {
        kept = true;
        claim.keep();
    }

private:
    platform::ProcessClaim& claim;
    platform::HostState& host;
    bool kept = false;
};

template <class Entry>
bool lookUpEntry(HINSTANCE library, const char* name, Entry& entry, const char** missing) {
    FARPROC address = GetProcAddress(library, name);
    entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(address));
    if (address == nullptr && missing != nullptr) *missing = name;
    return address != nullptr;
}

}  // namespace

bool RubyFunctionTable::lookUp(HINSTANCE handle, const char** missing) {
    library = handle;
#define VANTREL_LOOK_UP(result, name, symbol, parameters, arguments) &&lookUpEntry(handle, symbol, p_##name, missing)
#define VANTREL_LOOK_UP_VARIABLE(type, name, symbol) &&lookUpEntry(handle, symbol, p_##name, missing)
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

bool RubyManager::refuse(std::string why) {
    failure = std::move(why);
    std::fprintf(stderr, "sample.vantrel: Ruby not started: %s\n", failure.c_str());
    std::fflush(stderr);
    start_report::refused(failure);  // hook: the reason, for Java
    return false;
}

bool RubyManager::start(const char* named) {
    LifecycleGuard guard;
    if (currentSession != 0) {
        requireUsable();
        return true;
    }
    failure.clear();
    // One copy of the library decides for the whole process; the others'
    // starts are refused, whatever the moment.
    if (!claim.take())
        return refuse("another copy of the library in this process (another file or class loader) starts Ruby");
    PendingClaim pending(claim, host);
    std::string before = initialisedBefore(libraryFile, named);
    if (!before.empty())
        return refuse(before + " holds an interpreter that this process initialised before; Ruby starts once per process");
    host.saveBeforeLoad();
    // Released when start gives up, whichever way.
    const ruby_series::Series* chosen = nullptr;
    std::string file;
    std::string why;
    platform::Library loaded = openInterpreter(named, chosen, file, why);
    if (!loaded) return refuse(why);
    platform::pinSelf();
    RubyFunctionTable found;
    const char* missing = nullptr;
    if (!found.lookUp(loaded.get(), &missing))
        return refuse(file + " (Ruby " + chosen->name + ") lacks the entry point " + missing);
    if (!stack.allocate()) return refuse("no address space for Ruby's stack");
    pending.keep();
    // From here on start can't give up before the interpreter runs; once it
    // runs, stop is the way back.
    host.capture(loaded.get());
#ifdef _WIN32
    heap.adopt(loaded.get());
#endif
    table = found;
    library = std::move(loaded);
    series = chosen;
    libraryFile = file;
    // Pinned before it runs, so that a start that fails after initialising
    // leaves it mapped too, and the record above finds it.
    platform::pinLoaded(libraryFile.c_str());
    ruby_series::use(*series);
    argc = 0;
    argv = noArguments;
    bool ready = false;
    auto initialiseInterpreter = [this, &ready] { ready = ruby_series::initialise(table, &argc, &argv); };
    stack.run(initialiseInterpreter);
    owner.store(currentThreadToken());
    currentSession.store(++sessions, std::memory_order_release);
    for (VALUE& slot : held) slot = ruby_series::nil();
    if (!ready) failure = libraryFile + " (Ruby " + series->name + ") did not accept its options";
    ready = ready && prepare();
    host.restoreHostOwned();
    if (!ready) {
        stopLocked();
        return refuse(failure);
    }
    ruby_series::watchOverflow(&table, stack);
    start_report::started(libraryFile, *series, library.get());  // hook: what runs, for Java
    return true;
}

bool RubyManager::prepare() {
    std::string started = libraryFile + " (Ruby " + series->name + ")";
    try {
        for (VALUE& slot : held) registerAddress(&slot);
        if (series->checkLayout && !layoutHolds()) {
            failure = started + " lays out its values otherwise than that series does (built another way?)";
            return false;
        }
#if !VANTREL_RUBY18
        protect([&] {
            ruby_series::registerEnd(table);
            return ruby_series::nil();
        });
#endif
        eval(ruby_series::kPrepare);
    } catch (const RubyError& error) {
        failure = started + " failed to prepare: " + error.what();
        return false;
    }
    return true;
}

// What the library reads by the layout, against what the interpreter's own
// functions say: nil, true and false, immediates, and Strings of every form
// (empty, short ones embedded, long ones not, whichever sizes this build
// embeds). Only compares; nothing read by the layout is followed.
bool RubyManager::layoutHolds() const {
#if VANTREL_RUBY18
    return true;
#else
    if (eval("nil") != ruby_series::nil() || eval("true") != ruby_series::qtrue() ||
        eval("false") != ruby_series::qfalse() || !ruby_series::isSpecialConstant(eval("1")) ||
        !ruby_series::isSpecialConstant(eval(":a")) || !ruby_series::isSpecialConstant(eval("1.5")))
        return false;
    static const long lengths[] = {0, 1, 7, 15, 23, 24, 100, 500, 1000, 5000};
    const std::string pattern(5000, 'v');
    for (long length : lengths) {
        Held string(*this, newString(pattern.substr(0, static_cast<size_t>(length))));
        if (!ruby_series::isString(string.value())) return false;
        ruby_series::Bytes read = ruby_series::stringBytes(string.value());
        VALUE named = string.value();
        auto* data = reinterpret_cast<const char*>(protect([&] { return VALUE(table.rb_string_value_ptr(&named)); }));
        auto counted = static_cast<long>(protect([&] { return VALUE(table.rb_str_strlen(string.value())); }));
        if (read.data != data || read.length != length || counted != length) return false;
    }
    return true;
#endif
}

bool RubyManager::stop() {
    LifecycleGuard guard;
    return stopLocked();
}

bool RubyManager::stopLocked() {
    if (currentSession == 0) return false;
    requireUsable();
    start_report::stopped();  // hook: before the library can go
    // Finalising runs Ruby code (at_exit, trap EXIT, finalizers), which may
    // overflow as any call's.
    auto finalise = [this] { table.ruby_finalize(); };
    stack.run(finalise);
    ruby_series::watchOverflow(nullptr, stack);
    host.restoreAll();
    stack.release();
    bool released = library.free();
#ifdef _WIN32
    heap.release(released);
#endif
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
