#include "jni/boundary.h"

#include <new>
#include <string>

#include "jni/java_exception.h"
#include "jni/java_utility.h"
#include "ruby/ruby_error.h"

namespace {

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
    env->DeleteLocalRef(type);
    checkPending(env);
    env->Throw(thrown);
}

}  // namespace

void throwCurrentAsJava(JNIEnv* env) noexcept {
    try {
        throw;
    } catch (const JavaExceptionPending&) {
    } catch (const RubyError& error) {
        try {
            throwRubyException(env, error);
        } catch (const JavaExceptionPending&) {
        } catch (...) {
            throwJava(env, "java/lang/OutOfMemoryError", "out of native memory reporting a Ruby exception");
        }
    } catch (const StateError& error) {
        throwJava(env, "java/lang/IllegalStateException", error.what());
    } catch (const std::bad_alloc&) {
        throwJava(env, "java/lang/OutOfMemoryError", "out of native memory copying bytes");
    } catch (const std::exception& error) {
        throwJava(env, "java/lang/RuntimeException", error.what());
    } catch (...) {
        throwJava(env, "java/lang/RuntimeException", "unexpected native failure");
    }
}
