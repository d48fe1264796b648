#include "fake_jni.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Slot names in table order, taken from the JDK's jni.h at configure time.
const char* const kSlotNames[] = {
#include "jni_slot_names.inc"
};
constexpr size_t kSlots = sizeof(kSlotNames) / sizeof(kSlotNames[0]);
static_assert(sizeof(JNINativeInterface_) == kSlots * sizeof(void*), "slot list does not match jni.h");

template <size_t Slot>
void unexpectedSlot() {
    std::fprintf(stderr, "FATAL: the library called JNI function %s, which it has no business using\n",
                 kSlotNames[Slot]);
    std::fflush(stderr);
    std::_Exit(3);
}

template <size_t... Slot>
void fillUnexpected(void** slots, std::index_sequence<Slot...>) {
    ((slots[Slot] = reinterpret_cast<void*>(&unexpectedSlot<Slot>)), ...);
}

// The one constructor and the one static method the library may ask for.
char rubyExceptionInit;
char systemGetProperty;
const char* const kKnownClasses[] = {
    "RubyException",           "java/lang/IllegalStateException", "java/lang/NullPointerException",
    "java/lang/OutOfMemoryError", "java/lang/RuntimeException",  "java/lang/System",
};

}  // namespace

FakeJvm& jvmOf(JNIEnv* env) { return *reinterpret_cast<FakeJvm::Env*>(env)->jvm; }

namespace {

using Kind = JavaObject::Kind;

jsize JNICALL GetArrayLength(JNIEnv* env, jarray array) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter("GetArrayLength")) return 0;
    JavaObject* a = jvm.deref(array, Kind::ByteArray, "GetArrayLength");
    return a ? static_cast<jsize>(a->bytes.size()) : 0;
}

bool inBounds(FakeJvm& jvm, const JavaObject* a, jsize start, jsize len) {
    if (start < 0 || len < 0 || static_cast<size_t>(start) + static_cast<size_t>(len) > a->bytes.size()) {
        jvm.throwNew("java/lang/ArrayIndexOutOfBoundsException", "region out of bounds");
        return false;
    }
    return true;
}

void JNICALL GetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, jbyte* buf) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter("GetByteArrayRegion")) return;
    JavaObject* a = jvm.deref(array, Kind::ByteArray, "GetByteArrayRegion");
    if (a == nullptr || !inBounds(jvm, a, start, len)) return;
    if (buf == nullptr && len > 0) return jvm.fault("GetByteArrayRegion given a null buffer");
    std::memcpy(buf, a->bytes.data() + start, static_cast<size_t>(len));
}

void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, const jbyte* buf) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter("SetByteArrayRegion")) return;
    JavaObject* a = jvm.deref(array, Kind::ByteArray, "SetByteArrayRegion");
    if (a == nullptr || !inBounds(jvm, a, start, len)) return;
    if (buf == nullptr && len > 0) return jvm.fault("SetByteArrayRegion given a null buffer");
    std::memcpy(&a->bytes[0] + start, buf, static_cast<size_t>(len));
}

jbyteArray JNICALL NewByteArray(JNIEnv* env, jsize len) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter("NewByteArray")) return nullptr;
    if (len < 0) {
        jvm.throwNew("java/lang/NegativeArraySizeException", std::to_string(len));
        return nullptr;
    }
    if (jvm.refuseNewByteArray) {
        jvm.throwNew("java/lang/OutOfMemoryError", "Java heap space");
        return nullptr;
    }
    JavaObject* a = jvm.make(Kind::ByteArray);
    a->bytes.assign(static_cast<size_t>(len), '\0');
    a->localRef = true;
    return reinterpret_cast<jbyteArray>(a);
}

jboolean JNICALL ExceptionCheck(JNIEnv* env) {
    FakeJvm& jvm = jvmOf(env);
    jvm.enter("ExceptionCheck", true);
    return jvm.pending != nullptr ? JNI_TRUE : JNI_FALSE;
}

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter("FindClass")) return nullptr;
    for (const char* known : kKnownClasses) {
        if (std::strcmp(known, name) == 0) {
            JavaObject* c = jvm.make(Kind::Class);
            c->className = name;
            c->localClassRef = true;
            return reinterpret_cast<jclass>(c);
        }
    }
    jvm.throwNew("java/lang/NoClassDefFoundError", name);
    return nullptr;
}

// The methods the library may ask for: RubyException's constructor and
// System.getProperty.
struct KnownMethod {
    const char* className;
    const char* name;
    const char* sig;
    bool isStatic;
    char* id;
};
const KnownMethod kKnownMethods[] = {
    {"RubyException", "<init>", "([B[B[B)V", false, &rubyExceptionInit},
    {"java/lang/System", "getProperty", "(Ljava/lang/String;)Ljava/lang/String;", true, &systemGetProperty},
};

jmethodID knownMethod(JNIEnv* env, const char* function, bool isStatic, jclass clazz, const char* name,
                      const char* sig) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter(function)) return nullptr;
    JavaObject* c = jvm.deref(clazz, Kind::Class, function);
    for (const KnownMethod& known : kKnownMethods) {
        if (c && c->className == known.className && known.isStatic == isStatic && std::strcmp(name, known.name) == 0 &&
            std::strcmp(sig, known.sig) == 0)
            return reinterpret_cast<jmethodID>(known.id);
    }
    jvm.throwNew("java/lang/NoSuchMethodError", std::string(name) + sig);
    return nullptr;
}

jmethodID JNICALL GetMethodID(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
    return knownMethod(env, "GetMethodID", false, clazz, name, sig);
}

jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
    return knownMethod(env, "GetStaticMethodID", true, clazz, name, sig);
}

jstring JNICALL NewStringUTF(JNIEnv* env, const char* text) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter("NewStringUTF")) return nullptr;
    if (text == nullptr) {
        jvm.fault("NewStringUTF given null");
        return nullptr;
    }
    JavaObject* string = jvm.make(Kind::String);
    string->bytes = text;
    string->localRef = true;
    return reinterpret_cast<jstring>(string);
}

// The C++ JNIEnv::CallStaticObjectMethod forwards to the V form.
jobject JNICALL CallStaticObjectMethodV(JNIEnv* env, jclass clazz, jmethodID method, va_list args) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter("CallStaticObjectMethodV")) return nullptr;
    JavaObject* c = jvm.deref(clazz, Kind::Class, "CallStaticObjectMethodV");
    if (c == nullptr || method != reinterpret_cast<jmethodID>(&systemGetProperty)) {
        jvm.fault("CallStaticObjectMethodV given a class or method that GetStaticMethodID did not give");
        return nullptr;
    }
    JavaObject* key = jvm.deref(va_arg(args, jobject), Kind::String, "System.getProperty");
    if (key == nullptr) return nullptr;
    auto found = jvm.properties.find(key->bytes);
    if (found == jvm.properties.end()) return nullptr;
    JavaObject* value = jvm.make(Kind::String);
    value->bytes = found->second;
    value->localRef = true;
    return reinterpret_cast<jobject>(value);
}

jobject JNICALL CallStaticObjectMethod(JNIEnv* env, jclass clazz, jmethodID method, ...) {
    va_list args;
    va_start(args, method);
    jobject result = CallStaticObjectMethodV(env, clazz, method, args);
    va_end(args);
    return result;
}

const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring text, jboolean* isCopy) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter("GetStringUTFChars")) return nullptr;
    JavaObject* string = jvm.deref(text, Kind::String, "GetStringUTFChars");
    if (string == nullptr) return nullptr;
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    char* copy = new char[string->bytes.size() + 1];
    std::memcpy(copy, string->bytes.c_str(), string->bytes.size() + 1);
    ++string->charsOut;
    return copy;
}

void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring text, const char* chars) {
    FakeJvm& jvm = jvmOf(env);
    jvm.enter("ReleaseStringUTFChars", true);
    JavaObject* string = jvm.deref(text, Kind::String, "ReleaseStringUTFChars");
    if (string == nullptr) return;
    if (string->charsOut == 0) return jvm.fault("ReleaseStringUTFChars without GetStringUTFChars");
    --string->charsOut;
    delete[] chars;
}

// The C++ JNIEnv::NewObject forwards to NewObjectV; C callers use NewObject.
jobject newRubyException(JNIEnv* env, const char* function, jclass clazz, jmethodID method, va_list args) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter(function)) return nullptr;
    JavaObject* c = jvm.deref(clazz, Kind::Class, function);
    if (c == nullptr || method != reinterpret_cast<jmethodID>(&rubyExceptionInit)) {
        jvm.fault(std::string(function) + " given a class or constructor that GetMethodID did not give");
        return nullptr;
    }
    JavaObject* thrown = jvm.make(Kind::Throwable);
    thrown->className = c->className;
    thrown->localRef = true;
    for (int i = 0; i < 3; ++i) {
        jobject field = va_arg(args, jobject);
        // new String(null, UTF_8) in the constructor throws.
        if (field == nullptr) {
            jvm.throwNew("java/lang/NullPointerException", "RubyException given a null byte[]");
            return nullptr;
        }
        JavaObject* a = jvm.deref(field, Kind::ByteArray, function);
        thrown->fields.push_back(a ? a->bytes : std::string());
    }
    return reinterpret_cast<jobject>(thrown);
}

jobject JNICALL NewObject(JNIEnv* env, jclass clazz, jmethodID method, ...) {
    va_list args;
    va_start(args, method);
    jobject made = newRubyException(env, "NewObject", clazz, method, args);
    va_end(args);
    return made;
}

jobject JNICALL NewObjectV(JNIEnv* env, jclass clazz, jmethodID method, va_list args) {
    return newRubyException(env, "NewObjectV", clazz, method, args);
}

jint JNICALL Throw(JNIEnv* env, jthrowable obj) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter("Throw")) return -1;
    JavaObject* t = jvm.deref(obj, Kind::Throwable, "Throw");
    if (t == nullptr) return -1;
    jvm.pending = t;
    return 0;
}

jint JNICALL ThrowNew(JNIEnv* env, jclass clazz, const char* message) {
    FakeJvm& jvm = jvmOf(env);
    if (!jvm.enter("ThrowNew")) return -1;
    JavaObject* c = jvm.deref(clazz, Kind::Class, "ThrowNew");
    if (c == nullptr) return -1;
    jvm.throwNew(c->className.c_str(), message ? message : "");
    return 0;
}

void JNICALL DeleteLocalRef(JNIEnv* env, jobject obj) {
    FakeJvm& jvm = jvmOf(env);
    jvm.enter("DeleteLocalRef", true);
    if (obj == nullptr) return;
    JavaObject* o = jvm.find(obj);
    if (o == nullptr || o->deleted) return jvm.fault("DeleteLocalRef given a deleted or made-up reference");
    o->deleted = true;
}

}  // namespace

FakeJvm::FakeJvm() {
    fillUnexpected(reinterpret_cast<void**>(&table), std::make_index_sequence<kSlots>());
    table.GetArrayLength = &GetArrayLength;
    table.GetByteArrayRegion = &GetByteArrayRegion;
    table.SetByteArrayRegion = &SetByteArrayRegion;
    table.NewByteArray = &NewByteArray;
    table.ExceptionCheck = &ExceptionCheck;
    table.FindClass = &FindClass;
    table.GetMethodID = &GetMethodID;
    table.GetStaticMethodID = &GetStaticMethodID;
    table.NewStringUTF = &NewStringUTF;
    table.CallStaticObjectMethod = &CallStaticObjectMethod;
    table.CallStaticObjectMethodV = &CallStaticObjectMethodV;
    table.GetStringUTFChars = &GetStringUTFChars;
    table.ReleaseStringUTFChars = &ReleaseStringUTFChars;
    table.NewObject = &NewObject;
    table.NewObjectV = &NewObjectV;
    table.Throw = &Throw;
    table.ThrowNew = &ThrowNew;
    table.DeleteLocalRef = &DeleteLocalRef;
    fakeEnv = {&table, this};
}

JavaObject* FakeJvm::make(JavaObject::Kind kind) {
    objects.push_back(std::make_unique<JavaObject>());
    objects.back()->kind = kind;
    return objects.back().get();
}

jbyteArray FakeJvm::newArray(const std::string& bytes) {
    JavaObject* a = make(JavaObject::Kind::ByteArray);
    a->bytes = bytes;
    return reinterpret_cast<jbyteArray>(a);
}

JavaObject* FakeJvm::find(jobject handle) {
    for (const auto& o : objects)
        if (reinterpret_cast<jobject>(o.get()) == handle) return o.get();
    return nullptr;
}

const JavaObject* FakeJvm::lookUp(jobject handle) {
    if (handle == nullptr) return nullptr;
    JavaObject* o = find(handle);
    if (o == nullptr || o->deleted) fault("the library returned a deleted or made-up reference");
    return o;
}

JavaObject* FakeJvm::deref(jobject handle, JavaObject::Kind kind, const char* function) {
    JavaObject* o = find(handle);
    if (o == nullptr || o->deleted) {
        fault(std::string(function) + " given a null, deleted or made-up reference");
        return nullptr;
    }
    if (o->kind != kind) {
        fault(std::string(function) + " given a reference of the wrong kind");
        return nullptr;
    }
    return o;
}

bool FakeJvm::enter(const char* function, bool allowedWhilePending) {
    ++called[function];
    if (pending != nullptr && !allowedWhilePending) {
        fault(std::string(function) + " called with " + pending->className + " pending");
        return false;
    }
    return true;
}

void FakeJvm::throwNew(const char* className, const std::string& message) {
    if (pending != nullptr) fault(std::string("a second exception thrown over the pending ") + pending->className);
    JavaObject* t = make(JavaObject::Kind::Throwable);
    t->className = className;
    t->message = message;
    pending = t;
}

int FakeJvm::calls(const std::string& function) const {
    auto found = called.find(function);
    return found == called.end() ? 0 : found->second;
}

int FakeJvm::leakedLocalRefs(jobject returned) {
    int leaked = 0;
    for (auto& o : objects) {
        if (o->localRef && !o->deleted && reinterpret_cast<jobject>(o.get()) != returned) ++leaked;
        o->localRef = false;  // counted once; the native frame is gone now
    }
    return leaked;
}

std::vector<std::string> FakeJvm::takeFaults() { return std::exchange(faults, {}); }

const JavaObject* FakeJvm::takePending() { return std::exchange(pending, nullptr); }

int FakeJvm::leakedClassRefs() {
    int leaked = 0;
    for (auto& o : objects) {
        if (o->localClassRef && !o->deleted) ++leaked;
        o->localClassRef = false;  // counted once; the native frame is gone now
    }
    return leaked;
}
