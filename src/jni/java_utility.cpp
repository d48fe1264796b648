#include "jni/java_utility.h"

#include <limits>

#include "jni/java_exception.h"

namespace {

// The ways an exchange fails, out of its hot code: every call runs that
// code between the JVM's and Ruby's, and they share the instruction cache.
[[noreturn, gnu::cold, gnu::noinline]] void nullArray(JNIEnv* env) {
    throwJava(env, "java/lang/NullPointerException", "the byte array is null");
    throw JavaExceptionPending();
}

[[noreturn, gnu::cold, gnu::noinline]] void tooLongForJava(JNIEnv* env, size_t length) {
    std::string message = "a String of " + std::to_string(length) + " bytes does not fit in a Java array";
    throwJava(env, "java/lang/OutOfMemoryError", message.c_str());
    throw JavaExceptionPending();
}

[[noreturn, gnu::cold, gnu::noinline]] void noArray(JNIEnv* env) {
    checkPending(env);
    throwJava(env, "java/lang/OutOfMemoryError", "no Java array could be made");
    throw JavaExceptionPending();
}

}  // namespace

jsize java_byte_array_length(JNIEnv* env, jbyteArray array) {
    if (array == nullptr) nullArray(env);
    return env->GetArrayLength(array);
}

// A region outside the array is the one thing the copy fails on, so with
// the array's own length nothing can be pending after it: no check follows.
void java_byte_array_read(JNIEnv* env, jbyteArray array, jsize length, char* into) {
    if (length == 0) return;
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(into));
}

std::string java_byte_array2string(JNIEnv* env, jbyteArray array) {
    jsize length = java_byte_array_length(env, array);
    if (length == 0) return std::string();
    std::string bytes(static_cast<size_t>(length), '\0');
    java_byte_array_read(env, array, length, &bytes[0]);
    return bytes;
}

jbyteArray bytes2java_byte_array(JNIEnv* env, const char* data, size_t length) {
    if (length > static_cast<size_t>(std::numeric_limits<jsize>::max())) tooLongForJava(env, length);
    auto size = static_cast<jsize>(length);
    jbyteArray array = env->NewByteArray(size);
    if (array == nullptr) noArray(env);
    // The whole of a new array: within its bounds, so the copy can't raise.
    if (size != 0) env->SetByteArrayRegion(array, 0, size, reinterpret_cast<const jbyte*>(data));
    return array;
}

jbyteArray string2java_byte_array(JNIEnv* env, std::string bytes) {
    return bytes2java_byte_array(env, bytes.data(), bytes.size());
}
