// A JNIEnv of the tests' own, in place of a JVM, for the native tests and
// the Windows harness alike. Only the functions the library may use are
// implemented, with the checks -Xcheck:jni would make (valid handles, no
// call with an exception pending but the few that are allowed then); every
// other slot ends the process, naming the function.
#pragma once

#include <jni.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct JavaObject {
    enum class Kind { ByteArray, Class, Throwable, String } kind;
    std::string className;            // of a class or throwable
    std::string bytes;                // of a byte array; a String's modified UTF-8
    std::string message;              // ThrowNew's message
    std::vector<std::string> fields;  // RubyException(byte[] class, byte[] message, byte[] backtrace)
    bool localClassRef = false;       // a class reference made by FindClass
    bool localRef = false;            // any other local reference handed to the library
    int charsOut = 0;                 // GetStringUTFChars not yet released
    bool deleted = false;
};

class FakeJvm {
public:
    FakeJvm();
    FakeJvm(const FakeJvm&) = delete;
    FakeJvm& operator=(const FakeJvm&) = delete;

    JNIEnv* env() { return reinterpret_cast<JNIEnv*>(&fakeEnv); }

    jbyteArray newArray(const std::string& bytes);
    // The object behind a handle the library returned; null for null.
    const JavaObject* lookUp(jobject handle);

    // Everything the library did wrong through JNI since the last call.
    std::vector<std::string> takeFaults();
    // The exception left pending, now caught; null when none.
    const JavaObject* takePending();
    // Class references from FindClass that were never deleted.
    int leakedClassRefs();
    // The other local references handed to the library (strings, arrays,
    // throwables) that it neither deleted nor returned as returned.
    int leakedLocalRefs(jobject returned = nullptr);
    // How often the library called function.
    int calls(const std::string& function) const;

    // NewByteArray fails as when the Java heap is exhausted.
    bool refuseNewByteArray = false;
    // What System.getProperty answers; null for a name not here.
    std::map<std::string, std::string> properties;

    // Used by the JNI functions.
    JavaObject* make(JavaObject::Kind kind);
    JavaObject* find(jobject handle);
    JavaObject* deref(jobject handle, JavaObject::Kind kind, const char* function);
    void fault(const std::string& what) { faults.push_back(what); }
    // Checks that function may be called now; false with an exception pending.
    bool enter(const char* function, bool allowedWhilePending = false);
    void throwNew(const char* className, const std::string& message);

    JavaObject* pending = nullptr;

private:
    struct Env {
        const JNINativeInterface_* functions;
        FakeJvm* jvm;
    } fakeEnv;
    JNINativeInterface_ table;
    std::deque<std::unique_ptr<JavaObject>> objects;
    std::vector<std::string> faults;
    std::map<std::string, int> called;

    friend FakeJvm& jvmOf(JNIEnv* env);
};
