#include "jni/java_exception.h"

#include "jni/local_ref.h"

void throwJava(JNIEnv* env, const char* className, const char* message) noexcept {
    if (env->ExceptionCheck()) return;
    LocalRef<jclass> type(env, env->FindClass(className));
    if (!type) return;  // FindClass left its own error pending
    env->ThrowNew(type.get(), message);
}
