// Bytes between Java arrays and the library: exactly the array's bytes,
// zero bytes included, no character-set conversion.
#pragma once

#include <jni.h>

#include <cstddef>
#include <string>

// The array's length. Throws JavaExceptionPending with a
// NullPointerException pending for a null array.
jsize java_byte_array_length(JNIEnv* env, jbyteArray array);

// Copies the array's first length bytes into into: the one copy from Java
// (helloJNI reads straight into the exchange's argument). length is the
// array's own, from java_byte_array_length.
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
