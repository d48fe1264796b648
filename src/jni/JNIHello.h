// Natives of the Java class JNIHelloService.
#pragma once

#include <jni.h>

extern "C" {
JNIEXPORT jboolean JNICALL Java_JNIHelloService_start(JNIEnv* env, jobject self);
JNIEXPORT jboolean JNICALL Java_JNIHelloService_stop(JNIEnv* env, jobject self);
JNIEXPORT void JNICALL Java_JNIHelloService_fail(JNIEnv* env, jobject self);
// Returns null with a Java exception pending when the exchange throws or the array is null.
JNIEXPORT jbyteArray JNICALL Java_JNIHelloService_helloJNI(JNIEnv* env, jobject self, jbyteArray bytes);
}
