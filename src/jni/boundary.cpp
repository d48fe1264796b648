#include "jni/boundary.h"

#include <new>
#include <string>

#include "jni/java_exception.h"
#include "jni/java_utility.h"
#include "jni/local_ref.h"
#include "ruby/ruby_error.h"

namespace {

// Ruby text may be any bytes; Java decodes it, so nothing here needs to be
// valid modified UTF-8.
void throwRubyException(JNIEnv* env, const RubyError& error) {
    LocalRef<jclass> type(env, env->FindClass("RubyException"));
    checkPending(env);
    jmethodID constructor = env->GetMethodID(type.get(), "<init>", "([B[B[B)V");
    checkPending(env);
    LocalRef<jbyteArray> rubyClass(env, string2java_byte_array(env, error.rubyClass));
    LocalRef<jbyteArray> message(env, string2java_byte_array(env, error.message));
    LocalRef<jbyteArray> backtrace(env, string2java_byte_array(env, error.backtrace));
    LocalRef<jthrowable> thrown(env, static_cast<jthrowable>(env->NewObject(type.get(), constructor, rubyClass.get(),
                                                                          message.get(), backtrace.get())));
    checkPending(env);
    env->Throw(thrown.get());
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
