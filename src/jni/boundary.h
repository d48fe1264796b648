// The one boundary that every exported function runs its work in: no C++
// exception crosses into the JVM.
#pragma once

#include <jni.h>

// Maps the exception being handled to a pending Java exception: RubyError
// to RubyException, StateError to IllegalStateException, std::bad_alloc to
// OutOfMemoryError, JavaExceptionPending to the one already pending,
// anything else to RuntimeException. Call only from a catch handler.
void throwCurrentAsJava(JNIEnv* env) noexcept;

// Runs work; when it throws, the exception becomes a Java one and the
// result is neutral.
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
