// A stand-in for "msvcrt-ruby18.dll": the interpreter entry points the
// library looks up, cdecl and undecorated as the real DLL has them, with just
// enough of Ruby 1.8 behind them to run a tiny HelloService. Objects use the
// 1.8 layouts (flags, klass, then the body), raising jumps to the innermost
// rb_protect, and every call is reported to the harness.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "double_host.h"

using VALUE = unsigned long;
using ID = unsigned long;

// C linkage keeps each exported name unmangled, so a lookup by plain name finds it.
#define RUBY_EXPORT extern "C" __declspec(dllexport)

// A variable in 1.8: the exception being raised, read and reset by the
// embedder after a failed rb_protect.
extern "C" {
// raise() stores the new exception here before it jumps. The value is the literal for Qnil, which
// is only declared further down.
__declspec(dllexport) VALUE ruby_errinfo = 4;  // nil
// The release, which the library reads before anything else.
__declspec(dllexport) extern const char ruby_version[] = "1.8.7";
}

namespace {

// Immediate values never collide with objects: Fixnums have the low bit set, and objects are even,
// aligned addresses registered in heap. Qfalse is 0, so a null VALUE counts as false rather than
// as an invalid value.
constexpr VALUE Qfalse = 0, Qtrue = 2, Qnil = 4;
constexpr unsigned long T_OBJECT = 0x01, T_CLASS = 0x03, T_STRING = 0x07, T_ARRAY = 0x09;
constexpr unsigned long kTypeMask = 0x3f;
constexpr int kTagRaise = 6;
// Bytes past a String's end that are neither counted nor zero: a reader
// that looks for a terminator instead of using len reads them too.
constexpr long kTail = 16;

// Must stay the first member of every object struct: typeOf() and className() read any heap VALUE
// through this type before knowing what it really is.
struct RBasic {
    unsigned long flags;
    VALUE klass;
};
struct RString {
    RBasic basic;
    long len;
    char* ptr;
    long capa;
};
struct RClass {
    RBasic basic;
    std::string name;
};
// len repeats items.size() and is not updated by itself; whoever fills items must set it too. The
// elements live in a vector, so callers get at them through rb_funcall2 with join.
struct RArray {
    RBasic basic;
    long len;
    std::vector<VALUE> items;
};
// Exceptions and plain objects share this: message and backtrace are only
// answered for exceptions.
struct RObject {
    RBasic basic;
    // Zero marks a plain object. make() zeroes the struct, so only code that builds an exception
    // sets this, and rb_funcall2 relies on that difference.
    VALUE message;
    VALUE backtrace;
};

DoubleHost* host = nullptr;
std::set<VALUE> heap;  // never freed: the library may read a result late
std::map<std::string, RClass*> classes;
std::vector<std::string> symbols;
// Innermost last. rb_protect pushes its target and pops it on a normal return; raise() pops it
// when it jumps, so each entry is removed exactly once.
std::vector<void**> protects;  // jump targets of the active rb_protect calls
// Holds addresses of the embedder's variables, not the objects in them. rooted() reads through
// each one at call time, so a variable must outlive its registration.
std::set<VALUE*> roots;
VALUE service = 0;
// Moves forward only, through NtInitialize, ruby_init and ruby_finalize; no entry point sets it
// back to Loaded.
enum class Phase { Loaded, SysInit, Running, Finalised } phase = Phase::Loaded;

// Without a host there is nowhere to report to, so the process ends with code 70. Attaching must
// therefore come before any other entry point that records.
void record(const std::string& line) {
    if (host == nullptr) {
        std::fprintf(stderr, "FATAL: the interpreter double was called before the harness attached: %s\n",
                     line.c_str());
        std::fflush(stderr);
        ExitProcess(70);
    }
    host->record(line.c_str());
}

// Reports and returns. A caller that can't go on with the bad input has to return by itself.
void fault(const std::string& what) { record("FAULT " + what); }

// T must begin with a member named basic. The parentheses in new T() zero the remaining fields,
// and entering the address in heap is what makes isHeap() accept the object.
template <class T>
T* make(unsigned long type, VALUE klass) {
    T* object = new T();
    object->basic.flags = type;
    object->basic.klass = klass;
    heap.insert(reinterpret_cast<VALUE>(object));
    return object;
}

// Creates a class on first use and returns the same VALUE for that name afterwards, so classes can
// be compared by VALUE. The reference into the map lets the assignment fill the slot.
VALUE classNamed(const std::string& name) {
    RClass*& c = classes[name];
    if (c == nullptr) {
        c = make<RClass>(T_CLASS, 0);
        c->name = name;
    }
    return reinterpret_cast<VALUE>(c);
}

// Only looks the number up and never dereferences it, so it can be asked about garbage. typeOf()
// does dereference and needs this check first.
bool isHeap(VALUE v) { return heap.count(v) != 0; }
unsigned long typeOf(VALUE v) { return reinterpret_cast<RBasic*>(v)->flags & kTypeMask; }
bool isString(VALUE v) { return isHeap(v) && typeOf(v) == T_STRING; }
bool isValue(VALUE v) { return (v & 1) || v == Qfalse || v == Qtrue || v == Qnil || isHeap(v); }

// The order matters: immediates and unknown values are dealt with before anything is dereferenced,
// and classes before klass is followed, because a class's own klass is 0. The returned pointer
// stays valid since classes are never freed.
const char* className(VALUE v) {
    if (v & 1) return "Fixnum";
    if (v == Qnil) return "NilClass";
    if (v == Qtrue) return "TrueClass";
    if (v == Qfalse) return "FalseClass";
    if (!isHeap(v)) return "(not a Ruby value)";
    if (typeOf(v) == T_CLASS) return "Class";
    return reinterpret_cast<RClass*>(reinterpret_cast<RBasic*>(v)->klass)->name.c_str();
}

// For "abc", len is 3 and 20 bytes are allocated: the text, 16 times 'Z', then a zero at index 19.
// strlen on ptr would give 19 instead of 3.
VALUE newString(const std::string& bytes) {
    RString* s = make<RString>(T_STRING, classNamed("String"));
    s->len = static_cast<long>(bytes.size());
    s->capa = s->len;
    s->ptr = new char[bytes.size() + kTail + 1];
    std::memcpy(s->ptr, bytes.data(), bytes.size());
    std::memset(s->ptr + bytes.size(), 'Z', kTail);
    s->ptr[bytes.size() + kTail] = '\0';
    return reinterpret_cast<VALUE>(s);
}

// Goes by len, so embedded zero bytes survive and the tail is left out. The caller must know that
// the value is a String.
std::string bytesOf(VALUE string) {
    const RString* s = reinterpret_cast<const RString*>(string);
    return std::string(s->ptr, static_cast<size_t>(s->len));
}

std::string describe(VALUE v) {
    if (isString(v)) return "\"" + escapeBytes(bytesOf(v)) + "\"";
    if (v == service && v != 0) return "HelloService";
    return className(v);
}

// Builds the exception, records it and jumps to the innermost rb_protect. The jump runs no
// destructors in the frames it skips, so nothing between here and rb_protect may count on C++
// cleanup.
[[noreturn]] void raise(const char* klass, const std::string& message) {
    RObject* error = make<RObject>(T_OBJECT, classNamed(klass));
    error->message = newString(message);
    if (host->noBacktrace) {
        error->backtrace = Qnil;
    } else {
        RArray* frames = make<RArray>(T_ARRAY, classNamed("Array"));
        frames->items = {newString("HelloService.rb:21:in `fail'"), newString("HelloService.rb:4")};
        frames->len = static_cast<long>(frames->items.size());
        error->backtrace = reinterpret_cast<VALUE>(frames);
    }
    record(std::string("raise ") + klass + ": " + message);
    // With no jump target there is nowhere to go, and returning would break noreturn. The process
    // ends with code 71, distinct from the 70 used when no host is attached.
    if (protects.empty()) {
        fault(std::string("Ruby raised ") + klass + " with no rb_protect active");
        std::fprintf(stderr, "FATAL: Ruby raised %s outside rb_protect: the library would crash here\n", klass);
        std::fflush(stderr);
        ExitProcess(71);
    }
    ruby_errinfo = reinterpret_cast<VALUE>(error);
    // The target is popped before the jump, so a further raise after rb_protect has returned goes
    // to the next outer one. rb_protect must not pop again on this path.
    void** target = protects.back();
    protects.pop_back();
    __builtin_longjmp(target, 1);
}

// Entry points that run Ruby code can raise; the library must never call
// them outside rb_protect.
void enter(const char* entry, bool runsRuby) {
    // Both checks only report; the entry point then carries on.
    if (phase != Phase::Running) fault(std::string(entry) + " called while the interpreter is not running");
    if (runsRuby && protects.empty()) fault(std::string(entry) + " called outside rb_protect");
}

bool rooted(VALUE v) {
    for (VALUE* root : roots)
        if (*root == v) return true;
    return false;
}

VALUE serviceCall(const std::string& method, int argc, const VALUE* argv) {
    // Checked on every call, start and stop included: some registered variable must hold the
    // service at that moment.
    if (!rooted(service)) fault("HelloService called while no registered address holds it");
    if (method == "start" || method == "stop") return Qnil;
    if (method == "fail") raise("RuntimeError", "failed on purpose");
    if (method != "hello") raise("NoMethodError", "undefined method `" + method + "' for HelloService");
    if (argc != 1) raise("ArgumentError", "wrong number of arguments (" + std::to_string(argc) + " for 1)");
    if (!isString(argv[0]))
        raise("TypeError", std::string("can't convert ") + className(argv[0]) + " into String");
    const std::string bytes = bytesOf(argv[0]);
    switch (host->helloMode) {
        case HelloMode::Greet: return newString("Hello, " + bytes);
        case HelloMode::Echo: return newString(bytes);
        // A Fixnum is its number shifted left by one with the low bit set, so 42 becomes 85.
        case HelloMode::Fixnum: return (42 << 1) | 1;
        case HelloMode::Nil: return Qnil;
        // Not a String, but rb_check_string_type converts a Greeting by its class name. An Opaque
        // gets nil there instead.
        case HelloMode::Convertible: return reinterpret_cast<VALUE>(make<RObject>(T_OBJECT, classNamed("Greeting")));
        case HelloMode::Opaque: return reinterpret_cast<VALUE>(make<RObject>(T_OBJECT, classNamed("Opaque")));
        case HelloMode::Raise: raise("ArgumentError", "hello refused");
    }
    return Qnil;
}

}  // namespace

RUBY_EXPORT void vantrel_double_attach(DoubleHost* h) { host = h; }

// Created in NtInitialize and closed in ruby_finalize.
HANDLE closedAtFinalise = nullptr;

RUBY_EXPORT void NtInitialize(int* argc, char*** argv) {
    if (phase != Phase::Loaded) fault("NtInitialize called twice or after ruby_init");
    if (argc == nullptr || argv == nullptr || *argv == nullptr || (*argv)[0] == nullptr) {
        fault("NtInitialize given a null argc, argv or argv[0]");
        return;
    }
    // Compares the pointer, not the contents: the host remembers the vector that NtInitialize last
    // put in place, so passing that one in again is noticed.
    if (*argv == host->earlierArguments) {
        fault("NtInitialize given the argument vector of an earlier life");
        return;
    }
    record("NtInitialize argc=" + std::to_string(*argc) + " argv[0]=\"" + escapeBytes((*argv)[0]) + "\"");
    // As 1.8's: the process's command line in a vector of its own, from its
    // malloc, in place of the embedder's.
    char** vector = static_cast<char**>(std::malloc(2 * sizeof(char*) + sizeof "ruby"));
    // One block holds both the two pointers and the text: the string starts right after vector[1],
    // so a single free would release everything.
    vector[0] = std::strcpy(reinterpret_cast<char*>(vector + 2), "ruby");
    vector[1] = nullptr;
    *argv = vector;
    *argc = 1;
    host->earlierArguments = vector;
    // As 1.8's: its thread's handle and an interrupt event, kept for the
    // process's life; and an event it closes itself at finalisation.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &host->keptForLife[0], 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    // ruby_finalize leaves both keptForLife handles open; the host has their values to tell them
    // from others.
    host->keptForLife[1] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    closedAtFinalise = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    phase = Phase::SysInit;
}

// Set by the first initialisation, as Ruby's own Object class.
extern "C" {
__declspec(dllexport) unsigned long rb_cObject = 0;
// The class of stack overflows, made by ruby_init; the running thread, one word.
__declspec(dllexport) VALUE rb_eSysStackError = 0;
// Stays null, so rb_thread_reset_raised expects a null thread.
__declspec(dllexport) void* rb_curr_thread = nullptr;
}

RUBY_EXPORT void ruby_init() {
    record("ruby_init");
    // Recorded first and checked second, so in the log a fault follows the call that caused it.
    if (phase != Phase::SysInit) fault("ruby_init called without NtInitialize first, or twice");
    phase = Phase::Running;
    // Just a non-zero marker that is not in heap, so isValue() rejects it as a receiver or
    // argument.
    rb_cObject = 0x1234;
    rb_eSysStackError = classNamed("SystemStackError");
    if (host->leakPerLife != 0) {
        // The volatile store keeps the allocation from being optimised away. Nothing frees it, so
        // each life costs leakPerLife bytes.
        static void* volatile leaked = nullptr;
        leaked = std::malloc(host->leakPerLife);
        if (leaked == nullptr) fault("ruby_init: no memory left for this life");
    }
}

RUBY_EXPORT void ruby_set_stack_size(size_t size) {
    record("ruby_set_stack_size " + std::to_string(size));
    if (phase != Phase::Running) fault("ruby_set_stack_size called before ruby_init");
}

RUBY_EXPORT void ruby_init_loadpath() {
    record("ruby_init_loadpath");
    if (phase != Phase::Running) fault("ruby_init_loadpath called before ruby_init");
}

RUBY_EXPORT void ruby_finalize() {
    record("ruby_finalize");
    if (phase != Phase::Running) fault("ruby_finalize called while not running");
    CloseHandle(closedAtFinalise);
    // Created straight after the close, when Windows may hand out the handle value just freed. A
    // late second close of the old event could then hit this mutex, which the host can observe.
    host->madeAfterClose = CreateMutexA(nullptr, FALSE, nullptr);
    phase = Phase::Finalised;
}

// The first return from setjmp runs the body; a raise comes back here a second time with 1 and
// takes the path below. On failure the result is nil, state is non-zero and ruby_errinfo holds the
// exception.
RUBY_EXPORT VALUE rb_protect(VALUE (*body)(VALUE), VALUE data, int* state) {
    record("rb_protect");
    // Five words is the buffer size __builtin_setjmp needs. It lives in this frame, so it is only
    // valid as a target until rb_protect returns.
    void* target[5];
    if (__builtin_setjmp(target) == 0) {
        protects.push_back(target);
        VALUE result = body(data);
        protects.pop_back();
        if (state != nullptr) *state = 0;
        return result;
    }
    if (state != nullptr) *state = kTagRaise;
    return Qnil;
}

RUBY_EXPORT VALUE rb_require(const char* feature) {
    enter("rb_require", true);
    record(std::string("rb_require ") + feature);
    if (host->requireFails || std::strcmp(feature, "HelloService.rb") != 0)
        raise("LoadError", std::string("no such file to load -- ") + feature);
    return Qtrue;
}

RUBY_EXPORT VALUE rb_eval_string(const char* source) {
    enter("rb_eval_string", true);
    // The first line is enough to tell the library's sources apart.
    record(std::string("rb_eval_string ") + std::string(source, std::strcspn(source, "\n")));
    // Compares only the first 20 characters, the line with its newline; whatever source follows is
    // accepted without being run.
    if (std::strncmp(source, "$stdout.sync = true\n", 20) == 0) return Qnil;
    if (std::strcmp(source, "HelloService.instance") != 0)
        raise("NameError", std::string("undefined local variable or method for ") + source);
    // Made once and returned by every later evaluation. It is not rooted here: the caller must
    // register an address holding it before calling its methods.
    if (service == 0) service = reinterpret_cast<VALUE>(make<RObject>(T_OBJECT, classNamed("HelloService")));
    return service;
}

RUBY_EXPORT VALUE rb_str_new(const char* bytes, long length) {
    enter("rb_str_new", false);
    record("rb_str_new " + std::to_string(length));
    if (length < 0) {
        fault("rb_str_new given a negative length");
        return newString("");
    }
    // Without bytes, Ruby leaves the contents for the caller to write; a
    // marker shows a caller that forgot.
    if (bytes == nullptr) return newString(std::string(static_cast<size_t>(length), '\xcd'));
    return newString(std::string(bytes, static_cast<size_t>(length)));
}

// IDs are the symbol's position plus one, shifted left by eight: the first name gets 256, the
// second 512. Zero is never an ID, and a known name gets its old ID back.
RUBY_EXPORT ID rb_intern(const char* name) {
    enter("rb_intern", false);
    record(std::string("rb_intern ") + name);
    for (size_t i = 0; i < symbols.size(); ++i)
        if (symbols[i] == name) return (i + 1) << 8;
    symbols.push_back(name);
    return symbols.size() << 8;
}

RUBY_EXPORT VALUE rb_funcall2(VALUE receiver, ID id, int argc, const VALUE* argv) {
    enter("rb_funcall2", true);
    // Reverses rb_intern: 512 gives index 1. An ID of 0 wraps round to a huge index, which the
    // range check refuses.
    size_t index = (id >> 8) - 1;
    if ((id & 0xff) != 0 || index >= symbols.size()) {
        fault("rb_funcall2 given an ID that rb_intern never returned");
        return Qnil;
    }
    if (!isValue(receiver) || argc < 0 || (argc > 0 && argv == nullptr)) {
        fault("rb_funcall2 given a bad receiver or argument array");
        return Qnil;
    }
    const std::string& method = symbols[index];
    std::string line = "call " + describe(receiver) + "." + method + "(";
    for (int i = 0; i < argc; ++i) {
        if (!isValue(argv[i])) fault("rb_funcall2 given an argument that is not a Ruby value");
        line += (i ? ", " : "") + describe(argv[i]);
    }
    // Recorded before dispatch, so a call that raises still appears in the log, ahead of its raise
    // line.
    record(line + ")");

    if (receiver == service && service != 0) return serviceCall(method, argc, argv);
    if (isHeap(receiver) && typeOf(receiver) == T_OBJECT) {
        const RObject* error = reinterpret_cast<const RObject*>(receiver);
        if (method == "message" && error->message) return error->message;
        // Tests message, not backtrace, because message is what marks an exception; a nil
        // backtrace is a valid answer.
        if (method == "backtrace" && error->message) return error->backtrace;
    }
    // Joins only arrays of Strings, since bytesOf() does not check the elements. The separator
    // goes before every element but the first.
    if (isHeap(receiver) && typeOf(receiver) == T_ARRAY && method == "join" && argc == 1 && isString(argv[0])) {
        const RArray* array = reinterpret_cast<const RArray*>(receiver);
        std::string joined;
        for (size_t i = 0; i < array->items.size(); ++i)
            joined += (i ? bytesOf(argv[0]) : "") + bytesOf(array->items[i]);
        return newString(joined);
    }
    // Everything not answered above ends here, such as join sent to a nil backtrace, which raises
    // for NilClass.
    raise("NoMethodError", "undefined method `" + method + "' for " + className(receiver));
}

RUBY_EXPORT void rb_gc_register_address(VALUE* address) {
    enter("rb_gc_register_address", false);
    record("rb_gc_register_address");
    // Registering twice is reported because the set keeps one entry, and a single unregister would
    // remove it.
    if (!roots.insert(address).second) fault("rb_gc_register_address given an address already registered");
}

RUBY_EXPORT void rb_gc_unregister_address(VALUE* address) {
    enter("rb_gc_unregister_address", false);
    record("rb_gc_unregister_address");
    if (roots.erase(address) == 0) fault("rb_gc_unregister_address given an address never registered");
}

RUBY_EXPORT const char* rb_obj_classname(VALUE v) {
    enter("rb_obj_classname", false);
    if (!isValue(v)) fault("rb_obj_classname given something that is not a Ruby value");
    record(std::string("rb_obj_classname ") + className(v));
    return className(v);
}

// Counts as running Ruby, because a conversion may call the object's own methods. A value that
// can't be converted gives nil rather than a raise.
RUBY_EXPORT VALUE rb_check_string_type(VALUE v) {
    enter("rb_check_string_type", true);
    record(std::string("rb_check_string_type ") + className(v));
    if (isString(v)) return v;
    if (isHeap(v) && std::strcmp(className(v), "Greeting") == 0) return newString("Hello, converted");
    return Qnil;
}

// What the library needs for overflows and for a raise entered again: the
// double's collector never runs.
RUBY_EXPORT int rb_during_gc() { return 0; }

RUBY_EXPORT VALUE rb_exc_new2(VALUE klass, const char* message) {
    record(std::string("rb_exc_new2 ") + message);
    // rb_eSysStackError is itself 0 until ruby_init, so a zero class needs its own test.
    if (klass == 0 || klass != rb_eSysStackError) fault("rb_exc_new2 given a class the library never looked up");
    RObject* error = make<RObject>(T_OBJECT, classNamed("SystemStackError"));
    error->message = newString(message);
    error->backtrace = Qnil;
    return reinterpret_cast<VALUE>(error);
}

RUBY_EXPORT void rb_exc_raise(VALUE error) {
    if (!isHeap(error) || typeOf(error) != T_OBJECT) fault("rb_exc_raise given something that is not an exception");
    // raise() builds a new exception of the same class and message, so ruby_errinfo ends up with a
    // different VALUE from the one passed in, and its backtrace follows the host's noBacktrace
    // setting.
    raise(className(error), bytesOf(reinterpret_cast<RObject*>(error)->message));
}

// A process without Ruby threads of its own: the wait between calls waits
// outside the scheduler.
RUBY_EXPORT int rb_thread_alone() { return 1; }
struct WaitTime {
    long seconds;
    long microseconds;
};
// rb_thread_alone always answers 1, so a caller that heeds it never gets here.
RUBY_EXPORT void rb_thread_wait_for(WaitTime) { fault("rb_thread_wait_for with no other thread"); }

RUBY_EXPORT int rb_thread_reset_raised(void* thread) {
    record("rb_thread_reset_raised");
    if (thread != rb_curr_thread) fault("rb_thread_reset_raised given another thread");
    return 0;
}
