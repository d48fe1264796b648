#include "ruby/RubyManager.h"

#include <cstdio>
#include <mutex>

#include "ruby/error_extraction.h"
#include "ruby/interpreter_library.h"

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

}  // namespace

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
    return false;
}

bool RubyManager::start(const char* named) {
    std::lock_guard guard(lifecycle);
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
    std::string before = interpreter_library::initialisedBefore(libraryFile, named);
    if (!before.empty())
        return refuse(before + " holds an interpreter that this process initialised before; Ruby starts once per process");
    host.saveBeforeLoad();
    // Released when start gives up, whichever way.
    std::string why;
    interpreter_library::Opened opened = interpreter_library::open(named, why);
    if (!opened.library) return refuse(why);
    platform::pinSelf();
    RubyFunctionTable found;
    const char* missing = nullptr;
    if (!found.lookUp(opened.library.get(), &missing))
        return refuse(opened.file + " (Ruby " + opened.series->name + ") lacks the entry point " + missing);
    if (!stack.allocate()) return refuse("no address space for Ruby's stack");
    pending.keep();
    // From here on start can't give up before the interpreter runs; once it
    // runs, stop is the way back.
    host.capture(opened.library.get());
    heap.adopt(opened.library.get());
    table = found;
    library = std::move(opened.library);
    series = opened.series;
    libraryFile = opened.file;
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
    for (VALUE& slot : roots) slot = ruby_series::nil();
    if (!ready) failure = libraryFile + " (Ruby " + series->name + ") did not accept its options";
    ready = ready && prepare();
    host.restoreHostOwned();
    if (!ready) {
        stopLocked();
        return refuse(failure);
    }
    ruby_series::watchOverflow(&table, stack);
    return true;
}

bool RubyManager::prepare() {
    std::string started = libraryFile + " (Ruby " + series->name + ")";
    try {
        for (VALUE& slot : roots) registerAddress(&slot);
        if (series->checkLayout && !layoutHolds()) {
            failure = started + " lays out its values otherwise than that series does (built another way?)";
            return false;
        }
        if (ruby_series::kRegistersEnd) {
            protect([&] {
                ruby_series::registerEnd(table);
                return ruby_series::nil();
            });
        }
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
        ruby_series::Bytes own{};
        protect([&] {
            own = ruby_series::interpretersBytes(table, &named);
            return ruby_series::nil();
        });
        if (read.data != own.data || read.length != length || own.length != length) return false;
    }
    return true;
}

bool RubyManager::stop() {
    std::lock_guard guard(lifecycle);
    return stopLocked();
}

bool RubyManager::stopLocked() {
    if (currentSession == 0) return false;
    requireUsable();
    // Finalising runs Ruby code (at_exit, trap EXIT, finalizers), which may
    // overflow as any call's.
    auto finalise = [this] { table.ruby_finalize(); };
    stack.run(finalise);
    ruby_series::watchOverflow(nullptr, stack);
    host.restoreAll();
    stack.release();
    bool released = library.free();
    heap.release(released);
    table = RubyFunctionTable();
    currentSession.store(0, std::memory_order_release);
    owner.store(0);
    return released;
}

void RubyManager::fail() {}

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

void RubyManager::raiseCurrentError(int state) const { error_extraction::throwCurrent(table, stack, roots, state); }

void RubyManager::convertToString(Held& held, const char* what) const {
    VALUE value = held.value();
    requireUsable();  // only the conversion enters Ruby
    VALUE converted = protect([&] { return table.rb_check_string_type(value); });
    if (!ruby_series::isString(converted))
        throw RubyError("TypeError", std::string(what) + " returned " +
                                         error_extraction::classNameOf(table, stack, value) + ", not a String",
                        "");
    held.replace(converted);
}
