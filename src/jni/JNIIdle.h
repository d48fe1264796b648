// Natives of the Java class sample.vantrel.RubyIdle: RubyThread's wait for
// its next call.
#pragma once

#include <jni.h>

extern "C" {
JNIEXPORT void JNICALL Java_sample_vantrel_RubyIdle_await(JNIEnv* env, jclass type);
JNIEXPORT void JNICALL Java_sample_vantrel_RubyIdle_wake(JNIEnv* env, jclass type);
}
