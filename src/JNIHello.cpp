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
    return boundary(env, jbyteArray(nullptr), [&] {
        std::string input = java_byte_array2string(env, bytes);
        std::string output = HelloRuby::getInstance()->hello(input);
        return string2java_byte_array(env, std::move(output));
    });
}
