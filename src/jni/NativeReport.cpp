#include "jni/NativeReport.h"

#include <string>
#include <vector>

#include "jni/boundary.h"
#include "jni/java_exception.h"
#include "jni/java_utility.h"
#include "platform/platform.h"
#include "ruby/RubyManager.h"
#include "ruby/start_report.h"

namespace {

// As the jar names its natives' folders.
#if defined(_WIN32)
#define VANTREL_OS "windows"
#else
#define VANTREL_OS "linux"
#endif
#if defined(__x86_64__)
#define VANTREL_ARCH "x86_64"
#elif defined(__aarch64__)
#define VANTREL_ARCH "aarch64"
#elif defined(__i386__)
#define VANTREL_ARCH "x86"
#else
#define VANTREL_ARCH "unknown"
#endif

// Lines, one byte array: Java decodes it as UTF-8, which never fails on
// the bytes of a path.
jbyteArray lines(JNIEnv* env, const std::vector<std::string>& all) {
    std::string joined;
    for (const std::string& line : all) joined += (joined.empty() ? "" : "\n") + line;
    return string2java_byte_array(env, joined);
}

}  // namespace

jbyteArray JNICALL Java_sample_vantrel_NativeReport_startFailure(JNIEnv* env, jclass) {
    return boundary(env, jbyteArray(nullptr), [env] {
        const char* why = start_report::lastRefusal();
        return why != nullptr ? string2java_byte_array(env, why) : nullptr;
    });
}

jbyteArray JNICALL Java_sample_vantrel_NativeReport_running(JNIEnv* env, jclass) {
    return boundary(env, jbyteArray(nullptr), [env] {
        start_report::Running found;
        return start_report::running(found) ? lines(env, {found.release, found.series, found.file}) : nullptr;
    });
}

jbyteArray JNICALL Java_sample_vantrel_NativeReport_library(JNIEnv* env, jclass) {
    return boundary(env, jbyteArray(nullptr), [env] {
        return lines(env, {VANTREL_VERSION, VANTREL_OS "-" VANTREL_ARCH, platform::ownFile()});
    });
}

jbyteArray JNICALL Java_sample_vantrel_NativeReport_survey(JNIEnv* env, jclass, jbyteArray named) {
    return boundary(env, jbyteArray(nullptr), [env, named] {
        std::string name = named != nullptr ? java_byte_array2string(env, named) : std::string();
        return lines(env, start_report::survey(named != nullptr ? name.c_str() : nullptr));
    });
}

void JNICALL Java_sample_vantrel_NativeReport_prependLoadPath(JNIEnv* env, jclass, jbyteArray folders) {
    boundary(env, [env, folders] {
        std::string list = java_byte_array2string(env, folders);
        std::vector<std::string> each;
        for (size_t begin = 0, end; begin < list.size(); begin = end + 1) {
            end = list.find('\n', begin);
            if (end == std::string::npos) end = list.size();
            if (end > begin) each.push_back(list.substr(begin, end - begin));
        }
        RubyManager::getInstance()->requireUsable();
        start_report::prependLoadPath(each);
    });
}

void logRefusal(JNIEnv* env) noexcept {
    const char* why = start_report::lastRefusal();
    if (why == nullptr || env->ExceptionCheck()) return;
    // The class of the named package beside this library's own classes;
    // absent (a class library of its own), the line on standard error is all.
    jclass report = env->FindClass("sample/vantrel/NativeReport");
    if (report == nullptr) {
        env->ExceptionClear();
        return;
    }
    jmethodID refused = env->GetStaticMethodID(report, "refused", "([B)V");
    if (refused != nullptr) {
        try {
            jbyteArray bytes = string2java_byte_array(env, why);
            env->CallStaticVoidMethod(report, refused, bytes);
            env->DeleteLocalRef(bytes);
        } catch (const JavaExceptionPending&) {
            // cleared below
        }
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->DeleteLocalRef(report);
}
