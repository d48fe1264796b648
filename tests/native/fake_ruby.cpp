// A stand-in for the interpreter library: the entry points the bridge looks
// up, recording each call, with Strings in the installed Ruby's layout and
// signal handling done the way Ruby does it at start-up.
#include <ruby.h>
// The headers turn some of these names into macros; here they are functions.
#undef rb_intern
#undef rb_str_new
#undef rb_funcallv
#undef rb_eval_string
#undef rb_require
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string calls;
int raiseNext = 0;  // the next protected call raises
VALUE error = Qnil;
VALUE errorObject[2] = {T_OBJECT, 0};  // flags and class, as a heap object has

long protects = 0;  // protected calls so far

void record(const std::string& call) {
    if (!calls.empty()) calls += ' ';
    calls += call;
}

std::string hex(const char* bytes, long length) {
    std::string out;
    char digits[3];
    for (long i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
        out += digits;
    }
    return out;
}

VALUE makeString(const char* bytes, long length) {
    auto* string = new RString();
    string->basic.flags = T_STRING | RSTRING_NOEMBED;
    string->as.heap.len = length;
    string->as.heap.ptr = new char[length + 1];
    std::memcpy(string->as.heap.ptr, bytes, static_cast<size_t>(length));
    string->as.heap.ptr[length] = '\0';
    return reinterpret_cast<VALUE>(string);
}

void rubyHandler(int) {}
}  // namespace

FAKE_EXPORT const char* fake_calls() { return calls.c_str(); }
FAKE_EXPORT void fake_clear() { calls.clear(); }
FAKE_EXPORT void fake_raise_next() { raiseNext = 1; }
FAKE_EXPORT long fake_protects() { return protects; }

FAKE_EXPORT void ruby_sysinit(int* argc, char*** argv) {
    record("ruby_sysinit(" + std::to_string(*argc) + ",\"" + (*argv)[0] + "\")");
}

// Set by the first initialisation, as Ruby's own.
__attribute__((visibility("default"))) VALUE rb_cObject = 0;

FAKE_EXPORT void ruby_init() {
    rb_cObject = INT2FIX(1);
    struct rlimit stack;
    getrlimit(RLIMIT_STACK, &stack);
    record(stack.rlim_cur == RLIM_INFINITY ? "ruby_init(stack unlimited)" : "ruby_init(stack limited)");
    // What the process's children would inherit.
    struct rlimit real;
    prlimit(0, RLIMIT_STACK, nullptr, &real);
    if (real.rlim_cur == RLIM_INFINITY) record("ruby_init(process stack unlimited)");
    // The thread's stack as Ruby measures it, and whether Ruby runs on it.
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    char here = 0;
    bool inside = &here > static_cast<char*>(low) && &here < static_cast<char*>(low) + size;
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

FAKE_EXPORT VALUE rb_require(const char* feature) {
    record(std::string("rb_require(") + feature + ")");
    return Qtrue;
}

FAKE_EXPORT VALUE rb_eval_string(const char* source) {
    record(std::string("rb_eval_string(") + (std::strncmp(source, "HelloService", 12) == 0 ? source : "...") + ")");
    return std::strcmp(source, "HelloService.instance") == 0 ? INT2FIX(7) : Qnil;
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
        const RString* in = RSTRING(args[0]);
        std::string out = "<" + std::string(in->as.heap.ptr, static_cast<size_t>(in->as.heap.len)) + ">";
        return makeString(out.data(), static_cast<long>(out.size()));
    }
    if (std::strcmp(name, "probe") == 0) return args == reinterpret_cast<const VALUE*>(0x10) ? INT2FIX(1) : INT2FIX(0);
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

FAKE_EXPORT VALUE rb_check_string_type(VALUE value) { return RB_TYPE_P(value, T_STRING) ? value : Qnil; }
