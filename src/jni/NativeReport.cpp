#include "jni/NativeReport.h"

#include <string>
#include <vector>

#include "jni/boundary.h"
#include "jni/java_exception.h"
#include "jni/java_utility.h"
#include "jni/local_ref.h"
#include "platform/interpreter_hint.h"
#include "platform/platform.h"
#include "ruby/RubyManager.h"
#include "ruby/start_report.h"

namespace {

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
        return lines(env, {VANTREL_VERSION, platform::kPlatformName, platform::ownFile()});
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
    try {
        // The class of the named package beside this library's own classes;
        // absent (a class library of its own), the line on standard error is all.
        LocalRef<jclass> report(env, env->FindClass("sample/vantrel/NativeReport"));
        jmethodID refused = report ? env->GetStaticMethodID(report.get(), "refused", "([B)V") : nullptr;
        if (refused != nullptr) {
            LocalRef<jbyteArray> bytes(env, string2java_byte_array(env, why));
            env->CallStaticVoidMethod(report.get(), refused, bytes.get());
        }
    } catch (...) {
        // The refusal stands; only its record is lost.
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
}
