// Bytes between Java arrays and std::string, and the one boundary that
// every exported function runs its work in.
#pragma once

#include <jni.h>

#include <cstddef>
#include <string>

// A Java exception is already pending; the boundary leaves it as it is.
struct JavaExceptionPending {};

// The array's length. Throws JavaExceptionPending with a
// NullPointerException pending for a null array.
jsize java_byte_array_length(JNIEnv* env, jbyteArray array);

// Copies the array's first length bytes into into: the one copy from Java
// (hello reads straight into Ruby's new String). length is the array's
// own, from java_byte_array_length.
void java_byte_array_read(JNIEnv* env, jbyteArray array, jsize length, char* into);

// Exactly the array's bytes, empty for an empty array. Throws
// JavaExceptionPending with a NullPointerException pending for a null array.
std::string java_byte_array2string(JNIEnv* env, jbyteArray array);

// A new local array holding exactly these bytes. Throws
// JavaExceptionPending when the JVM can't make it (OutOfMemoryError pending,
// also for more bytes than any Java array holds).
jbyteArray bytes2java_byte_array(JNIEnv* env, const char* data, size_t length);

// As bytes2java_byte_array, from a string.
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
