// Owners for what a native takes from the JVM, released whichever way the
// native leaves (a return, or a JavaExceptionPending on its way to the
// boundary). Both releases are allowed while an exception is pending.
#pragma once

#include <jni.h>

// One local reference; null owns nothing.
template <class Reference>
class LocalRef {
public:
    LocalRef(JNIEnv* env, Reference reference) : env(env), reference(reference) {}
    ~LocalRef() {
        if (reference != nullptr) env->DeleteLocalRef(reference);
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;

    Reference get() const { return reference; }
    explicit operator bool() const { return reference != nullptr; }

private:
    JNIEnv* env;
    Reference reference;
};

// A String's characters in modified UTF-8; null where the JVM could not
// make them (OutOfMemoryError pending then).
class UtfChars {
public:
    UtfChars(JNIEnv* env, jstring string) : env(env), string(string), chars(env->GetStringUTFChars(string, nullptr)) {}
    ~UtfChars() {
        if (chars != nullptr) env->ReleaseStringUTFChars(string, chars);
    }
    UtfChars(const UtfChars&) = delete;
    UtfChars& operator=(const UtfChars&) = delete;

    const char* get() const { return chars; }

private:
    JNIEnv* env;
    jstring string;
    const char* chars;
};
