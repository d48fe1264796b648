#include "jni/JNIRuby.h"

#include "jni/boundary.h"
#include "ruby/RubyManager.h"

jboolean JNICALL Java_JNIRubyService_start(JNIEnv* env, jobject) {
    return boundary(env, jboolean(JNI_FALSE), [] { return RubyManager::getInstance()->start() ? JNI_TRUE : JNI_FALSE; });
}

jboolean JNICALL Java_JNIRubyService_stop(JNIEnv* env, jobject) {
    return boundary(env, jboolean(JNI_FALSE), [] { return RubyManager::getInstance()->stop() ? JNI_TRUE : JNI_FALSE; });
}

void JNICALL Java_JNIRubyService_fail(JNIEnv*, jobject) { RubyManager::getInstance()->fail(); }
