#include "jni/JNIRuby.h"

#include <string>

#include "jni/boundary.h"
#include "jni/java_exception.h"
#include "jni/local_ref.h"
#include "ruby/RubyManager.h"

namespace {

// The interpreter library that the user named, or the newest installed.
constexpr const char* kRubyProperty = "sample.vantrel.ruby";

// The system property name, in modified UTF-8 (UTF-8 for every character of
// the Basic Multilingual Plane but NUL); false when it is unset or empty.
// Throws JavaExceptionPending when the lookup raised.
bool systemProperty(JNIEnv* env, const char* name, std::string& value) {
    LocalRef<jclass> system(env, env->FindClass("java/lang/System"));
    checkPending(env);
    jmethodID get = env->GetStaticMethodID(system.get(), "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    checkPending(env);
    LocalRef<jstring> key(env, env->NewStringUTF(name));
    checkPending(env);
    LocalRef<jstring> found(env, static_cast<jstring>(env->CallStaticObjectMethod(system.get(), get, key.get())));
    checkPending(env);
    if (!found) return false;
    UtfChars chars(env, found.get());
    if (chars.get() == nullptr) throw JavaExceptionPending();  // OutOfMemoryError
    value = chars.get();
    return !value.empty();
}

}  // namespace

jboolean JNICALL Java_JNIRubyService_start(JNIEnv* env, jobject) {
    return boundary(env, jboolean(JNI_FALSE), [env] {
        std::string named;
        bool given = systemProperty(env, kRubyProperty, named);
        return RubyManager::getInstance()->start(given ? named.c_str() : nullptr) ? JNI_TRUE : JNI_FALSE;
    });
}

jboolean JNICALL Java_JNIRubyService_stop(JNIEnv* env, jobject) {
    return boundary(env, jboolean(JNI_FALSE), [] { return RubyManager::getInstance()->stop() ? JNI_TRUE : JNI_FALSE; });
}

void JNICALL Java_JNIRubyService_fail(JNIEnv* env, jobject) {
    boundary(env, [] { RubyManager::getInstance()->fail(); });
}
