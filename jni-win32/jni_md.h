/* Machine-dependent JNI types for 32-bit Windows, as a JVM for that platform
 * expects them: natives are exported and use stdcall, so each pops its own
 * arguments. Found before the JDK's platform folders because the Linux JDK
 * has no Windows variant. */
#ifndef VANTREL_JNI_MD_H
#define VANTREL_JNI_MD_H

#ifndef _WIN32
#error "jni-win32/jni_md.h is for Windows builds only"
#endif

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

/* long is 32 bits on Windows in both data models. */
typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
