// Bytes between Java arrays and std::string, and the one boundary that
// every exported function runs its work in.
#pragma once

#include <jni.h>

#include <string>

// A Java exception is already pending; the boundary leaves it as it is.
struct JavaExceptionPending {};

// Exactly the array's bytes. Throws JavaExceptionPending with a
// NullPointerException pending for a null array.
std::string java_byte_array2string(JNIEnv* env, jbyteArray array);

// A new local array holding exactly the string's bytes. Throws
// JavaExceptionPending when the JVM can't make it (OutOfMemoryError pending,
// also for strings longer than any Java array).
jbyteArray string2java_byte_array(JNIEnv* env, std::string bytes);

// Leaves exactly one exception pending: a new className(message), unless
// one is pending already. Never throws.
void throwJava(JNIEnv* env, const char* className, const char* message) noexcept;

// Maps the exception being handled to a pending Java exception: RubyError
// to RubyException, StateError to IllegalStateException, std::bad_alloc to
// OutOfMemoryError, anything else to RuntimeException. Call only from a
// catch handler.
void throwCurrentAsJava(JNIEnv* env) noexcept;

// Runs work; when it throws, the exception becomes a Java one and the
// result is neutral. Nothing escapes into the JVM.
template <class Result, class Work>
Result boundary(JNIEnv* env, Result neutral, Work&& work) noexcept {
    try {
        return work();
    } catch (...) {
        throwCurrentAsJava(env);
        return neutral;
    }
}

template <class Work>
void boundary(JNIEnv* env, Work&& work) noexcept {
    try {
        work();
    } catch (...) {
        throwCurrentAsJava(env);
    }
}
