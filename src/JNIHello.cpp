#include "JNIHello.h"

#include "HelloRuby.h"
#include "java_utility.h"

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

jbyteArray JNICALL Java_JNIHelloService_helloJNI(JNIEnv* env, jobject, jbyteArray bytes) {
    // Straight between the Java arrays and Ruby's own String buffers: one
    // copy each way.
    return boundary(env, jbyteArray(nullptr), [&] {
        jsize length = java_byte_array_length(env, bytes);
        return HelloRuby::getInstance()->hello(
            static_cast<size_t>(length), [&](char* into) { java_byte_array_read(env, bytes, length, into); },
            [&](ruby_abi::Bytes answer) {
                return bytes2java_byte_array(env, answer.data, static_cast<size_t>(answer.length));
            });
    });
}
