#include "jni/JNIIdle.h"

#include "jni/boundary.h"
#include "ruby/ruby_idle.h"

jboolean JNICALL Java_sample_vantrel_RubyIdle_await(JNIEnv* env, jclass) {
    return boundary(env, jboolean(JNI_FALSE), [] { return ruby_idle::await() ? JNI_TRUE : JNI_FALSE; });
}

void JNICALL Java_sample_vantrel_RubyIdle_wake(JNIEnv*, jclass) { ruby_idle::wake(); }
