/*
 * Copies bytes between Java arrays and std::string, and turns the C++ exception being handled into
 * a pending Java one. A helper that fails leaves a Java exception pending and then throws
 * JavaExceptionPending, which unwinds the C++ frames. throwCurrentAsJava catches that marker and
 * adds nothing to it. A RubyError takes a longer path: its three texts go through
 * string2java_byte_array into the constructor of RubyException.
 */
#include "java_utility.h"

#include <cstdint>
#include <limits>
#include <new>

#include "RubyManager.h"

namespace {

#ifndef _WIN32
// Small arrays keep the plain region copy; the pinned copy pays where the
// zero-fill is a pass of its own (measured by benchmarks/).
constexpr jsize kPinnedCopyMinimum = 4096;
#endif

// Needed after JNI calls that can raise: C++ runs on past a pending Java exception, and most JNI
// functions must not be called while one is pending.
void checkPending(JNIEnv* env) {
    if (env->ExceptionCheck()) throw JavaExceptionPending();
}

// Ruby text may be any bytes; Java decodes it, so nothing here needs to be
// valid modified UTF-8.
void throwRubyException(JNIEnv* env, const RubyError& error) {
    jclass type = env->FindClass("RubyException");
    checkPending(env);
    jmethodID constructor = env->GetMethodID(type, "<init>", "([B[B[B)V");
    if (constructor == nullptr) {
        env->DeleteLocalRef(type);
        throw JavaExceptionPending();
    }
    jbyteArray rubyClass = string2java_byte_array(env, error.rubyClass);
    jbyteArray message = string2java_byte_array(env, error.message);
    jbyteArray backtrace = string2java_byte_array(env, error.backtrace);
    auto thrown = static_cast<jthrowable>(env->NewObject(type, constructor, rubyClass, message, backtrace));
    // DeleteLocalRef is allowed while an exception is pending, so the reference goes before the
    // check that may throw.
    env->DeleteLocalRef(type);
    checkPending(env);
    env->Throw(thrown);
}

}  // namespace

std::string java_byte_array2string(JNIEnv* env, jbyteArray array) {
    if (array == nullptr) {
        throwJava(env, "java/lang/NullPointerException", "the byte array is null");
        throw JavaExceptionPending();
    }
    jsize length = env->GetArrayLength(array);
    if (length == 0) return std::string();
#ifndef _WIN32
    // Large arrays are copied once, straight from the pinned Java array into
    // the string, instead of zero-filling the string and copying over it.
    // Nothing but the copy happens while pinned: no JNI call, no Ruby.
    if (length >= kPinnedCopyMinimum) {
        const void* pinned = env->GetPrimitiveArrayCritical(array, nullptr);
        if (pinned == nullptr) {
            // A null pointer may come without a Java exception, so one already pending is kept and
            // otherwise an OutOfMemoryError is raised here.
            checkPending(env);
            throwJava(env, "java/lang/OutOfMemoryError", "the byte array could not be read");
            throw JavaExceptionPending();
        }
        std::string bytes;
        // The assignment allocates and may throw std::bad_alloc; the array has to be released on
        // that path too, before any other JNI call.
        try {
            bytes.assign(static_cast<const char*>(pinned), static_cast<size_t>(length));
        } catch (...) {
            env->ReleasePrimitiveArrayCritical(array, const_cast<void*>(pinned), JNI_ABORT);
            throw;
        }
        // JNI_ABORT skips copying back into the Java array, since the bytes were only read.
        env->ReleasePrimitiveArrayCritical(array, const_cast<void*>(pinned), JNI_ABORT);
        return bytes;
    }
#endif
    std::string bytes(static_cast<size_t>(length), '\0');
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(&bytes[0]));
    checkPending(env);
    return bytes;
}

jbyteArray string2java_byte_array(JNIEnv* env, std::string bytes) {
    // Checked before the narrowing cast: jsize ends at 2147483647, so a string of 2147483648 bytes
    // is refused instead of becoming a negative length.
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<jsize>::max())) {
        std::string message = "a String of " + std::to_string(bytes.size()) +
                              " bytes does not fit in a Java array";
        throwJava(env, "java/lang/OutOfMemoryError", message.c_str());
        throw JavaExceptionPending();
    }
    auto length = static_cast<jsize>(bytes.size());
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) {
        checkPending(env);
        throwJava(env, "java/lang/OutOfMemoryError", "no Java array could be made");
        throw JavaExceptionPending();
    }
    if (length != 0) {
        env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes.data()));
        checkPending(env);
    }
    return array;
}

void throwJava(JNIEnv* env, const char* className, const char* message) noexcept {
    // The first error wins, and FindClass must not run while an exception is pending.
    if (env->ExceptionCheck()) return;
    jclass type = env->FindClass(className);
    if (type == nullptr) return;  // FindClass left its own error pending
    env->ThrowNew(type, message);
    env->DeleteLocalRef(type);
}

void throwCurrentAsJava(JNIEnv* env) noexcept {
    try {
        // Rethrows the current exception to sort it by type; with none being handled this would
        // end the process.
        throw;
    } catch (const JavaExceptionPending&) {
    } catch (const RubyError& error) {
        // string2java_byte_array takes its string by value, so reporting can itself run out of
        // memory. An exception leaving this noexcept function would end the process.
        try {
            throwRubyException(env, error);
        } catch (const JavaExceptionPending&) {
        } catch (...) {
            throwJava(env, "java/lang/OutOfMemoryError", "out of native memory reporting a Ruby exception");
        }
    } catch (const StateError& error) {
        throwJava(env, "java/lang/IllegalStateException", error.what());
    } catch (const std::bad_alloc&) {
        // The specific types stand before std::exception, their base, which would otherwise catch
        // them first.
        throwJava(env, "java/lang/OutOfMemoryError", "out of native memory copying bytes");
    } catch (const std::exception& error) {
        throwJava(env, "java/lang/RuntimeException", error.what());
    } catch (...) {
        throwJava(env, "java/lang/RuntimeException", "unexpected native failure");
    }
}
