#include "jni/JNIIdle.h"

#include "jni/boundary.h"
#include "ruby/ruby_idle.h"

void JNICALL Java_sample_vantrel_RubyIdle_await(JNIEnv* env, jclass) {
    boundary(env, [] { ruby_idle::await(); });
}

void JNICALL Java_sample_vantrel_RubyIdle_wake(JNIEnv* env, jclass) {
    boundary(env, [] { ruby_idle::wake(); });
}
