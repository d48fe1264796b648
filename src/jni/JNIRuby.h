// Natives of the Java class JNIRubyService.
#pragma once

#include <jni.h>

extern "C" {
JNIEXPORT jboolean JNICALL Java_JNIRubyService_start(JNIEnv* env, jobject self);
JNIEXPORT jboolean JNICALL Java_JNIRubyService_stop(JNIEnv* env, jobject self);
JNIEXPORT void JNICALL Java_JNIRubyService_fail(JNIEnv* env, jobject self);
}
