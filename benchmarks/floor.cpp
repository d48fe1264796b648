// The floor for the bridge benchmark: the same Ruby HelloService#hello call
// made natively, in the JVM process, on the thread that started the
// interpreter, with no JVM crossing per call. It finds the interpreter that
// libsample.vantrel already loaded (dlopen with RTLD_NOLOAD) and never
// loads or links one of its own.
//
// The library runs Ruby on a stack of its own, and Ruby's collector scans
// only that one: the floor's loop runs there too (its top is where Ruby
// records its stack start), and the values it holds between calls sit in
// registered slots as the bridge's do.
#include <dlfcn.h>
#include <jni.h>
#include <time.h>

#include <cstring>
#include <vector>

// Only inline accessors of the headers are used; entry points come by dlsym.
#include <ruby.h>

namespace {

struct Ruby {
    VALUE (*str_new)(const char*, long);
    ID (*intern)(const char*);
    VALUE (*funcallv)(VALUE, ID, int, const VALUE*);
    VALUE (*protect)(VALUE (*)(VALUE), VALUE, int*);
    VALUE (*eval_string)(const char*);
    VALUE (*errinfo)();
    void (*set_errinfo)(VALUE);
    void (*gc_register_address)(VALUE*);
    size_t (*stack_length)(VALUE**);
};

Ruby rb;
VALUE service = 0;  // HelloService.instance: its class holds it, so it stays alive
VALUE held[2];      // a call's argument and result, registered as collector roots
char* rubyStackTop = nullptr;

// Calls function(argument) with the stack pointer at top and comes back.
extern "C" void vantrel_floor_stack_call(void* top, void (*function)(void*), void* argument);
__asm__(
    ".text\n"
    ".globl vantrel_floor_stack_call\n"
    ".hidden vantrel_floor_stack_call\n"
    ".type vantrel_floor_stack_call, @function\n"
    "vantrel_floor_stack_call:\n"
    "    pushq %rbp\n"
    "    movq %rsp, %rbp\n"
    "    movq %rdi, %rsp\n"
    "    movq %rdx, %rdi\n"
    "    callq *%rsi\n"
    "    movq %rbp, %rsp\n"
    "    popq %rbp\n"
    "    retq\n"
    ".size vantrel_floor_stack_call, .-vantrel_floor_stack_call\n");

template <class Work>
void onRubyStack(Work& work) {
    vantrel_floor_stack_call(rubyStackTop, [](void* w) { (*static_cast<Work*>(w))(); }, &work);
}
std::vector<char> sink;  // where result bytes are copied, reused across calls

template <class F>
bool find(void* library, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(library, name));
    return f != nullptr;
}

long now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// How the loop differs from the plain floor.
enum Mode : int {
    kPlain = 0,          // one rb_protect around the loop, rb_intern per call
    kCachedId = 1,       // as kPlain, with the ID interned once before the loop
    kProtectEach = 2,    // rb_protect around each call's rb_str_new and rb_funcallv
    kSwitchEach = 3,     // as kProtectEach, each protected call on a stack switch of its own
    kInternOnly = 4,     // rb_intern("hello") alone, iterations times
    kJniEach = 5,        // the bare bridge's whole call, array calls included, with no return to Java
    kFenceEach = 6,      // as kSwitchEach, with a full memory fence after each call, as a JNI call makes one
    kFenceOnly = 7,      // the fence alone, iterations times
};

struct Loop {
    const char* data;
    long length;
    long iterations;
    int mode;
    ID cached;
    long checked;  // bytes read back, so that nothing is optimised away
};

// Copies the String's bytes out by its length, as the bridge reads a result.
void readOut(VALUE result, Loop& loop) {
    if (!RB_TYPE_P(result, T_STRING)) {
        loop.checked = -1;
        return;
    }
    const char* bytes;
    long read;
    RSTRING_GETMEM(result, bytes, read);
    auto length = static_cast<size_t>(read);
    if (sink.size() < length) sink.resize(length);
    if (length != 0) memcpy(sink.data(), bytes, length);
    loop.checked += read;
}

VALUE plainLoop(VALUE argument) {
    Loop& loop = *reinterpret_cast<Loop*>(argument);
    for (long i = 0; i < loop.iterations; ++i) {
        held[0] = rb.str_new(loop.data, loop.length);
        ID method = loop.mode == kCachedId ? loop.cached : rb.intern("hello");
        held[1] = rb.funcallv(service, method, 1, &held[0]);
        readOut(held[1], loop);
    }
    held[0] = held[1] = Qnil;
    return Qnil;
}

struct NewString {
    const Loop* loop;
};
VALUE newString(VALUE argument) {
    const Loop& loop = *reinterpret_cast<NewString*>(argument)->loop;
    return rb.str_new(loop.data, loop.length);
}
VALUE callHello(VALUE argument) {
    VALUE* string = reinterpret_cast<VALUE*>(argument);
    return rb.funcallv(service, rb.intern("hello"), 1, string);
}

// Each protected call, on its own switch when asked; false when one raised.
template <class Body>
VALUE protectedCall(bool switchEach, VALUE (*body)(VALUE), Body* data, int& state) {
    VALUE result = Qnil;
    auto call = [&] { result = rb.protect(body, reinterpret_cast<VALUE>(data), &state); };
    if (switchEach)
        onRubyStack(call);
    else
        call();
    return result;
}

bool protectedEach(Loop& loop, bool switchEach, bool fence = false) {
    NewString make{&loop};
    bool ok = true;
    for (long i = 0; i < loop.iterations && ok; ++i) {
        int state = 0;
        held[0] = protectedCall(switchEach, &newString, &make, state);
        if (state != 0) break;
        held[1] = protectedCall(switchEach, &callHello, &held[0], state);
        if (state != 0) break;
        readOut(held[1], loop);
        if (fence) __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    ok = loop.checked >= 0 && (loop.iterations == 0 || held[1] != Qnil);
    held[0] = held[1] = Qnil;
    return ok;
}

std::vector<char> bytesOf(JNIEnv* env, jbyteArray array) {
    std::vector<char> bytes(static_cast<size_t>(env->GetArrayLength(array)));
    if (!bytes.empty()) env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
    return bytes;
}

void clearError() { rb.set_errinfo(Qnil); }

bool jniEach(JNIEnv* env, jbyteArray payload, long iterations);

}  // namespace

extern "C" {

// Finds the loaded interpreter and the started service; false when either
// is missing.
JNIEXPORT jboolean JNICALL Java_BenchFloor_prepare(JNIEnv*, jclass) {
    void* library = dlopen(VANTREL_RUBY_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return JNI_FALSE;
    bool found = find(library, "rb_str_new", rb.str_new) && find(library, "rb_intern", rb.intern) &&
                 find(library, "rb_funcallv", rb.funcallv) && find(library, "rb_protect", rb.protect) &&
                 find(library, "rb_eval_string", rb.eval_string) && find(library, "rb_errinfo", rb.errinfo) &&
                 find(library, "rb_set_errinfo", rb.set_errinfo) &&
                 find(library, "rb_gc_register_address", rb.gc_register_address) &&
                 find(library, "ruby_stack_length", rb.stack_length);
    dlclose(library);  // libsample.vantrel keeps it mapped
    if (!found) return JNI_FALSE;
    // Ruby's stack start less where this frame is, from any stack.
    VALUE* here = nullptr;
    size_t words = rb.stack_length(&here);
    rubyStackTop = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(here) + words * sizeof(VALUE));
    rubyStackTop = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(rubyStackTop) & ~uintptr_t(15));
    int state = 0;
    auto find = [&] {
        held[0] = held[1] = Qnil;
        rb.gc_register_address(&held[0]);
        rb.gc_register_address(&held[1]);
        service = rb.protect([](VALUE) { return rb.eval_string("HelloService.instance"); }, Qnil, &state);
    };
    onRubyStack(find);
    if (state != 0) {
        clearError();
        return JNI_FALSE;
    }
    return JNI_TRUE;
}

// Runs the loop iterations times and returns the nanoseconds it took, or -1
// when Ruby raised or hello returned something other than a String.
JNIEXPORT jlong JNICALL Java_BenchFloor_run(JNIEnv* env, jclass, jbyteArray payload, jlong iterations, jint mode) {
    std::vector<char> bytes = bytesOf(env, payload);
    Loop loop{bytes.data(), static_cast<long>(bytes.size()), static_cast<long>(iterations), mode, 0, 0};
    if (mode == kCachedId) loop.cached = rb.intern("hello");
    long start = now();
    bool ok = true;
    if (mode == kJniEach) {
        ok = jniEach(env, payload, loop.iterations);
    } else if (mode == kSwitchEach || mode == kFenceEach) {
        ok = protectedEach(loop, true, mode == kFenceEach);
    } else if (mode == kFenceOnly) {
        for (long i = 0; i < loop.iterations; ++i) __atomic_thread_fence(__ATOMIC_SEQ_CST);
    } else {
        auto work = [&] {
            if (mode == kInternOnly) {
                volatile ID last = 0;
                for (long i = 0; i < loop.iterations; ++i) last = rb.intern("hello");
                ok = last != 0 || loop.iterations == 0;
            } else if (mode == kProtectEach) {
                ok = protectedEach(loop, false);
            } else {
                int state = 0;
                rb.protect(&plainLoop, reinterpret_cast<VALUE>(&loop), &state);
                ok = state == 0;
            }
        };
        onRubyStack(work);
    }
    long elapsed = now() - start;
    if (!ok) clearError();
    return ok && loop.checked >= 0 ? elapsed : -1;
}

// One call, returning the result's bytes, to check the floor answers what
// the bridge answers.
JNIEXPORT jbyteArray JNICALL Java_BenchFloor_hello(JNIEnv* env, jclass, jbyteArray payload) {
    std::vector<char> bytes = bytesOf(env, payload);
    Loop loop{bytes.data(), static_cast<long>(bytes.size()), 1, kPlain, 0, 0};
    int state = 0;
    auto work = [&] { rb.protect(&plainLoop, reinterpret_cast<VALUE>(&loop), &state); };
    onRubyStack(work);
    if (state != 0 || loop.checked < 0) {
        clearError();
        return nullptr;
    }
    jbyteArray result = env->NewByteArray(static_cast<jsize>(loop.checked));
    if (result != nullptr && loop.checked != 0)
        env->SetByteArrayRegion(result, 0, static_cast<jsize>(loop.checked), reinterpret_cast<const jbyte*>(sink.data()));
    return result;
}

// The JNI floor: the four array calls that helloJNI makes (length, read,
// new array, write), with no Ruby. The answer's bytes come from a buffer.
JNIEXPORT jbyteArray JNICALL Java_BenchFloor_jniOnly(JNIEnv* env, jclass, jbyteArray payload, jint answerLength) {
    static std::vector<jbyte> in, out;
    jsize length = env->GetArrayLength(payload);
    if (in.size() < static_cast<size_t>(length)) in.resize(static_cast<size_t>(length));
    if (out.size() < static_cast<size_t>(answerLength)) out.assign(static_cast<size_t>(answerLength), 'x');
    if (length != 0) env->GetByteArrayRegion(payload, 0, length, in.data());
    jbyteArray result = env->NewByteArray(answerLength);
    if (result != nullptr && answerLength != 0) env->SetByteArrayRegion(result, 0, answerLength, out.data());
    return result;
}

// The bare bridge: helloJNI's own shape with every check left out. Per
// Java call the four array calls and, on a switch onto Ruby's stack, one
// protected call that makes the String and calls hello; above 1 KiB the
// String is made first, in a protected call of its own, and the array read
// straight into it. Null when Ruby raised. The difference to the bridge is
// what the library's own code costs.
VALUE bareHello(VALUE argument) {
    const Loop& loop = *reinterpret_cast<const Loop*>(argument);
    if (loop.data != nullptr) held[0] = rb.str_new(loop.data, loop.length);
    held[1] = rb.funcallv(service, rb.intern("hello"), 1, &held[0]);
    return Qnil;
}

VALUE bareString(VALUE argument) {
    held[0] = rb.str_new(nullptr, reinterpret_cast<const Loop*>(argument)->length);
    return Qnil;
}

bool bareProtected(VALUE (*body)(VALUE), Loop& loop) {
    int state = 0;
    auto call = [&] { rb.protect(body, reinterpret_cast<VALUE>(&loop), &state); };
    onRubyStack(call);
    return state == 0;
}

JNIEXPORT jbyteArray JNICALL Java_BenchFloor_bare(JNIEnv* env, jclass, jbyteArray payload) {
    jsize length = env->GetArrayLength(payload);
    char small[1024];
    Loop loop{small, static_cast<long>(length), 1, kPlain, 0, 0};
    bool ok = true;
    if (length <= static_cast<jsize>(sizeof small)) {
        if (length != 0) env->GetByteArrayRegion(payload, 0, length, reinterpret_cast<jbyte*>(small));
    } else if ((ok = bareProtected(&bareString, loop))) {
        char* bytes;
        long capacity;
        RSTRING_GETMEM(held[0], bytes, capacity);
        env->GetByteArrayRegion(payload, 0, length, reinterpret_cast<jbyte*>(bytes));
        loop.data = nullptr;
    }
    ok = ok && bareProtected(&bareHello, loop);
    VALUE result = held[1];
    held[0] = held[1] = Qnil;
    if (!ok || !RB_TYPE_P(result, T_STRING)) {
        clearError();
        return nullptr;
    }
    const char* bytes;
    long read;
    RSTRING_GETMEM(result, bytes, read);
    auto answer = static_cast<jsize>(read);
    jbyteArray array = env->NewByteArray(answer);
    if (array != nullptr && answer != 0) env->SetByteArrayRegion(array, 0, answer, reinterpret_cast<const jbyte*>(bytes));
    return array;
}

// Java to Ruby and back with no array calls: the payload's bytes were
// given to setPayload. The answer's length, or -1 when Ruby raised.
std::vector<char> fixedPayload;

JNIEXPORT void JNICALL Java_BenchFloor_setPayload(JNIEnv* env, jclass, jbyteArray payload) {
    fixedPayload = bytesOf(env, payload);
}

JNIEXPORT jint JNICALL Java_BenchFloor_rubyOnly(JNIEnv*, jclass) {
    // An empty vector may have no storage, and a null data means "made already" to bareHello.
    static const char none = 0;
    const char* data = fixedPayload.empty() ? &none : fixedPayload.data();
    Loop loop{data, static_cast<long>(fixedPayload.size()), 1, kPlain, 0, 0};
    bool ok = bareProtected(&bareHello, loop);
    VALUE result = held[1];
    held[0] = held[1] = Qnil;
    if (!ok || !RB_TYPE_P(result, T_STRING)) {
        clearError();
        return -1;
    }
    return static_cast<jint>(RSTRING_LEN(result));
}

// Java to native and back, nothing done: what the crossing alone costs.
JNIEXPORT jint JNICALL Java_BenchFloor_nothing(JNIEnv*, jclass, jint value) { return value; }

}  // extern "C"

namespace {

// The bare bridge's body iterations times inside one native call: the
// same array calls and protected call, with the JVM's compiled code and
// its native crossing left out. Local references go every 256 calls.
bool jniEach(JNIEnv* env, jbyteArray payload, long iterations) {
    constexpr long kFrame = 256;
    bool ok = env->PushLocalFrame(kFrame + 8) == 0;
    for (long i = 0; i < iterations && ok; ++i) {
        if (i % kFrame == kFrame - 1) {
            env->PopLocalFrame(nullptr);
            if (env->PushLocalFrame(kFrame + 8) != 0) return false;
        }
        jbyteArray array = Java_BenchFloor_bare(env, nullptr, payload);
        ok = array != nullptr;
    }
    env->PopLocalFrame(nullptr);
    return ok;
}

}  // namespace
