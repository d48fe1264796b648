// Natives of the Java class sample.vantrel.NativeReport: what a start
// decided, for the named package to ask; and the refusal handed to Java's
// logging.
#pragma once

#include <jni.h>

extern "C" {
JNIEXPORT jbyteArray JNICALL Java_sample_vantrel_NativeReport_startFailure(JNIEnv* env, jclass type);
JNIEXPORT jbyteArray JNICALL Java_sample_vantrel_NativeReport_running(JNIEnv* env, jclass type);
JNIEXPORT jbyteArray JNICALL Java_sample_vantrel_NativeReport_library(JNIEnv* env, jclass type);
JNIEXPORT jbyteArray JNICALL Java_sample_vantrel_NativeReport_survey(JNIEnv* env, jclass type, jbyteArray named);
JNIEXPORT void JNICALL Java_sample_vantrel_NativeReport_prependLoadPath(JNIEnv* env, jclass type, jbyteArray folders);
}

// Hands this thread's last refusal to NativeReport.refused, which logs it.
// Never throws and leaves no exception pending: the refusal's own line on
// standard error is written already, whatever Java's logging does.
void logRefusal(JNIEnv* env) noexcept;
