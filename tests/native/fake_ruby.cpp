// A stand-in for the interpreter library: the entry points the bridge looks
// up, recording each call, with the version data and the String layout of
// the series it is built as (FAKE_API_MAJOR/MINOR, FAKE_FLAGS_LENGTH,
// FAKE_QNIL), and signal handling done the way Ruby does it at start-up.
// It uses no Ruby headers: what it lays out is the test's statement of
// each series, written independently of the library's table.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using VALUE = unsigned long;
using ID = unsigned long;

FAKE_EXPORT const int ruby_api_version[3] = {FAKE_API_MAJOR, FAKE_API_MINOR, 0};
FAKE_EXPORT const char ruby_version[] = FAKE_RELEASE;

namespace {
constexpr VALUE Qfalse = 0;
constexpr VALUE Qnil = FAKE_QNIL;
constexpr VALUE Qtrue = 0x14;
constexpr VALUE kSymbolA = (VALUE(1) << 8) | 0x0c;
constexpr VALUE kFlonum = 0x8000000000000002;
VALUE fixnum(long n) { return (static_cast<VALUE>(n) << 1) | 1; }

constexpr VALUE kTypeString = 0x05;
constexpr VALUE kTypeObject = 0x01;
constexpr VALUE kNoEmbed = VALUE(1) << 13;

// The object layouts: word 0 the flags, word 1 the class.
#if FAKE_FLAGS_LENGTH
// Up to 24 bytes in a 40-byte slot, from word 2, the length in flag bits
// 14 to 18; beyond, length and pointer in words 2 and 3.
constexpr long kEmbedMax = 23;
constexpr unsigned kEmbedWord = 2;
#else
// Embedded up to the largest slot (640 bytes), from word 3; the length is
// word 2 either way.
constexpr long kEmbedMax = 640 - 3 * 8 - 1;
constexpr unsigned kEmbedWord = 3;
#endif

std::string calls;
int raiseNext = 0;  // the next protected call raises
VALUE error = Qnil;
VALUE errorObject[2] = {kTypeObject, 0};  // flags and class, as a heap object has

long protects = 0;  // protected calls so far

void record(const std::string& call) {
    if (!calls.empty()) calls += ' ';
    calls += call;
}

std::string hex(const char* bytes, long length) {
    if (length > 64) return "<" + std::to_string(length) + " bytes>";
    std::string out;
    char digits[3];
    for (long i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
        out += digits;
    }
    return out;
}

bool isString(VALUE value) {
    return (value & 7) == 0 && value != Qfalse && value != Qnil &&
           (*reinterpret_cast<const VALUE*>(value) & 0x1f) == kTypeString;
}

char* bytesOf(VALUE string) {
    auto* words = reinterpret_cast<VALUE*>(string);
    if (words[0] & kNoEmbed) return reinterpret_cast<char*>(words[3]);
    return reinterpret_cast<char*>(words + kEmbedWord);
}

long lengthOf(VALUE string) {
    auto* words = reinterpret_cast<VALUE*>(string);
#if FAKE_FLAGS_LENGTH
    if (!(words[0] & kNoEmbed)) return static_cast<long>((words[0] >> 14) & 0x1f);
#endif
    return static_cast<long>(words[2]);
}

VALUE makeString(const char* bytes, long length) {
    auto* words = static_cast<VALUE*>(std::calloc(1, 8 * 5 + static_cast<size_t>(kEmbedMax) + 1));
    char* data;
    if (length <= kEmbedMax) {
        words[0] = kTypeString;
#if FAKE_FLAGS_LENGTH
        words[0] |= static_cast<VALUE>(length) << 14;
#else
        words[2] = static_cast<VALUE>(length);
#endif
        data = reinterpret_cast<char*>(words + kEmbedWord);
    } else {
        words[0] = kTypeString | kNoEmbed;
        words[2] = static_cast<VALUE>(length);
        data = new char[length + 1];
        words[3] = reinterpret_cast<VALUE>(data);
    }
    std::memcpy(data, bytes, static_cast<size_t>(length));
    data[length] = '\0';
    return reinterpret_cast<VALUE>(words);
}

void rubyHandler(int) {}

// Whether at is on the calling thread's stack as pthread_getattr_np reports
// it, and that stack's size, as Ruby measures its own.
bool onThreadStack(const volatile void* at, size_t& size) {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    void* low = nullptr;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    auto* address = static_cast<const volatile char*>(at);
    return address > static_cast<char*>(low) && address < static_cast<char*>(low) + size;
}
}  // namespace

FAKE_EXPORT const char* fake_calls() { return calls.c_str(); }
FAKE_EXPORT void fake_clear() { calls.clear(); }
FAKE_EXPORT void fake_raise_next() { raiseNext = 1; }
FAKE_EXPORT long fake_protects() { return protects; }

FAKE_EXPORT void ruby_sysinit(int* argc, char*** argv) {
    record("ruby_sysinit(" + std::to_string(*argc) + ",\"" + (*argv)[0] + "\")");
}

// Where Ruby's main thread's stack is: the address must be on the stack
// that pthread_getattr_np reports for this thread.
FAKE_EXPORT void ruby_init_stack(volatile VALUE* address) {
    size_t size = 0;
    record(onThreadStack(address, size) ? "ruby_init_stack(on its stack)" : "ruby_init_stack(elsewhere)");
}

// Set by the first initialisation, as Ruby's own.
extern "C" {
__attribute__((visibility("default"))) VALUE rb_cObject = 0;
}

FAKE_EXPORT void ruby_init() {
    rb_cObject = fixnum(1);
    struct rlimit stack;
    getrlimit(RLIMIT_STACK, &stack);
    record(stack.rlim_cur == RLIM_INFINITY ? "ruby_init(stack unlimited)" : "ruby_init(stack limited)");
    // What the process's children would inherit.
    struct rlimit real;
    prlimit(0, RLIMIT_STACK, nullptr, &real);
    if (real.rlim_cur == RLIM_INFINITY) record("ruby_init(process stack unlimited)");
    // The thread's stack as Ruby measures it, and whether Ruby runs on it.
    char here = 0;
    size_t size = 0;
    bool inside = onThreadStack(&here, size);
    record("stack(" + std::to_string(size >> 20) + " MiB," + (inside ? "running on it)" : "elsewhere)"));
    // What Ruby does: force its own fault handler, and take the timer signal.
    struct sigaction action = {};
    action.sa_handler = rubyHandler;
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGVTALRM, &action, nullptr);
    signal(SIGINT, rubyHandler);
    signal(SIGUSR1, rubyHandler);
    struct sigaction seen = {};
    sigaction(SIGSEGV, nullptr, &seen);
    if (seen.sa_handler != rubyHandler) record("ruby_init(saw another SIGSEGV handler)");
}

// Ruby code's trap, after start.
FAKE_EXPORT void fake_trap(int sig) { signal(sig, rubyHandler); }

FAKE_EXPORT void ruby_init_loadpath() { record("ruby_init_loadpath"); }

extern char** environ;

// Ruby's process title support: it empties environ, then refills it.
FAKE_EXPORT void ruby_init_setproctitle(int, char**) {
    record("ruby_init_setproctitle");
    static char* empty[] = {nullptr};
    environ = empty;
}

FAKE_EXPORT void* ruby_options(int argc, char** argv) {
    ruby_init_setproctitle(argc, argv);
    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(i ? "," : "") + argv[i];
    record("ruby_options(" + args + ")");
    return reinterpret_cast<void*>(Qtrue);
}

FAKE_EXPORT int ruby_executable_node(void* node, int* status) {
    *status = 0;
    return node != nullptr;
}

FAKE_EXPORT void ruby_finalize() { record("ruby_finalize"); }
FAKE_EXPORT void rb_set_end_proc(void (*)(VALUE), VALUE) { record("rb_set_end_proc"); }
FAKE_EXPORT void* rb_thread_call_without_gvl(void* (*wait)(void*), void* data, void (*)(void*), void*) {
    record("rb_thread_call_without_gvl");
    return wait(data);
}

FAKE_EXPORT VALUE rb_require(const char* feature) {
    record(std::string("rb_require(") + feature + ")");
    return Qtrue;
}

// The literals that the library evaluates, as this series writes them.
FAKE_EXPORT VALUE rb_eval_string(const char* source) {
    record(std::string("rb_eval_string(") + (std::strncmp(source, "HelloService", 12) == 0 ? source : "...") + ")");
    if (std::strcmp(source, "HelloService.instance") == 0) return fixnum(7);
    if (std::strcmp(source, "true") == 0) return Qtrue;
    if (std::strcmp(source, "false") == 0) return Qfalse;
    if (std::strcmp(source, "1") == 0) return fixnum(1);
    if (std::strcmp(source, ":a") == 0) return kSymbolA;
    if (std::strcmp(source, "1.5") == 0) return kFlonum;
    return Qnil;
}

FAKE_EXPORT VALUE rb_str_new(const char* bytes, long length) {
    if (bytes == nullptr) {
        // Contents left for the caller, marked so that a missing fill shows.
        record("rb_str_new(null," + std::to_string(length) + ")");
        std::string marker(static_cast<size_t>(length), '\xcd');
        return makeString(marker.data(), length);
    }
    record("rb_str_new(" + hex(bytes, length) + "," + std::to_string(length) + ")");
    return makeString(bytes, length);
}

FAKE_EXPORT char* rb_string_value_ptr(volatile VALUE* string) { return bytesOf(*string); }
FAKE_EXPORT long rb_str_strlen(VALUE string) { return lengthOf(string); }

#ifndef FAKE_WITHOUT_RB_INTERN
FAKE_EXPORT ID rb_intern(const char* name) { return reinterpret_cast<ID>(strdup(name)); }
#endif

FAKE_EXPORT VALUE rb_funcallv(VALUE receiver, ID method, int count, const VALUE* args) {
    const char* name = reinterpret_cast<const char*>(method);
    record(std::string("rb_funcallv(") + name + "," + std::to_string(count) + (args ? ",args)" : ",null)"));
    if (std::strcmp(name, "message") == 0) return makeString("fake failure", 12);
    if (std::strcmp(name, "backtrace") == 0) return Qnil;
    if (std::strcmp(name, "hello") == 0 && count == 1) {
        // Answers "<" + bytes + ">" with the argument's exact length.
        std::string out = "<" + std::string(bytesOf(args[0]), static_cast<size_t>(lengthOf(args[0]))) + ">";
        return makeString(out.data(), static_cast<long>(out.size()));
    }
    if (std::strcmp(name, "probe") == 0) return args == reinterpret_cast<const VALUE*>(0x10) ? fixnum(1) : fixnum(0);
    (void)receiver;
    return Qnil;
}

FAKE_EXPORT VALUE rb_protect(VALUE (*body)(VALUE), VALUE data, int* state) {
    ++protects;
    if (raiseNext) {
        raiseNext = 0;
        error = reinterpret_cast<VALUE>(errorObject);
        *state = 6;
        return Qnil;
    }
    *state = 0;
    return body(data);
}

FAKE_EXPORT VALUE rb_errinfo() { return error; }
FAKE_EXPORT void rb_set_errinfo(VALUE value) { error = value; }

FAKE_EXPORT void rb_gc_register_address(VALUE*) { record("rb_gc_register_address"); }
FAKE_EXPORT void rb_gc_unregister_address(VALUE*) { record("rb_gc_unregister_address"); }

FAKE_EXPORT const char* rb_obj_classname(VALUE value) {
    return value == reinterpret_cast<VALUE>(errorObject) ? "FakeError" : "FakeObject";
}

FAKE_EXPORT VALUE rb_check_string_type(VALUE value) { return isString(value) ? value : Qnil; }
