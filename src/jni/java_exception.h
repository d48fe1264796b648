// Throwing into Java: the one helper, and what tells the boundary that a
// Java exception is already pending.
#pragma once

#include <jni.h>

// A Java exception is already pending; the boundary leaves it as it is.
struct JavaExceptionPending {};

// Leaves exactly one exception pending: a new className(message), unless
// one is pending already (that one stays). Never throws.
void throwJava(JNIEnv* env, const char* className, const char* message) noexcept;

// Throws JavaExceptionPending when a Java exception is pending.
inline void checkPending(JNIEnv* env) {
    if (env->ExceptionCheck()) throw JavaExceptionPending();
}
