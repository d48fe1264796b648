#include "jni/JNIHello.h"

#include "jni/boundary.h"
#include "jni/java_utility.h"
#include "ruby/HelloRuby.h"

// start and stop report failure by exception; a normal return is true
// whatever the Ruby method returned.
jboolean JNICALL Java_JNIHelloService_start(JNIEnv* env, jobject) {
    return boundary(env, jboolean(JNI_FALSE), [] {
        HelloRuby::getInstance()->start();
        return jboolean(JNI_TRUE);
    });
}

jboolean JNICALL Java_JNIHelloService_stop(JNIEnv* env, jobject) {
    return boundary(env, jboolean(JNI_FALSE), [] {
        HelloRuby::getInstance()->stop();
        return jboolean(JNI_TRUE);
    });
}

void JNICALL Java_JNIHelloService_fail(JNIEnv* env, jobject) {
    boundary(env, [] { HelloRuby::getInstance()->fail(); });
}

// Straight between the Java arrays and the exchange, which hands Ruby the
// bytes and reads its answer in place: one copy each way.
jbyteArray JNICALL Java_JNIHelloService_helloJNI(JNIEnv* env, jobject, jbyteArray bytes) {
    return boundary(env, jbyteArray(nullptr), [env, bytes] {
        jsize length = java_byte_array_length(env, bytes);
        HelloRuby::Exchange exchange(*HelloRuby::getInstance(), static_cast<size_t>(length));
        java_byte_array_read(env, bytes, length, exchange.argument());
        ruby_series::Bytes answer = exchange.call();
        return bytes2java_byte_array(env, answer.data, static_cast<size_t>(answer.length));
    });
}
