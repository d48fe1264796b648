#include "jni/java_exception.h"

void throwJava(JNIEnv* env, const char* className, const char* message) noexcept {
    if (env->ExceptionCheck()) return;
    jclass type = env->FindClass(className);
    if (type == nullptr) return;  // FindClass left its own error pending
    env->ThrowNew(type, message);
    env->DeleteLocalRef(type);
}
