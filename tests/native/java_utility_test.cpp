// The copies between Java byte arrays and strings, through a JNIEnv of the
// test's own: arrays are strings behind handles, and a pending exception is
// the name of its class.
#include <gtest/gtest.h>
#include <jni.h>

#include <deque>
#include <string>

#include "jni/java_exception.h"
#include "jni/java_utility.h"

namespace {

struct FakeEnv {
    const JNINativeInterface_* functions;
    std::deque<std::string> arrays;
    std::string pending;  // class of the pending exception; empty when none
    int regionReads = 0;
    int regionWrites = 0;
    bool refuseNewArray = false;
};

FakeEnv& fakeOf(JNIEnv* env) { return *reinterpret_cast<FakeEnv*>(env); }
std::string& arrayOf(jarray array) { return *reinterpret_cast<std::string*>(array); }

jsize JNICALL getArrayLength(JNIEnv*, jarray array) { return static_cast<jsize>(arrayOf(array).size()); }

void JNICALL getByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, jbyte* into) {
    ++fakeOf(env).regionReads;
    arrayOf(array).copy(reinterpret_cast<char*>(into), static_cast<size_t>(length), static_cast<size_t>(start));
}

void JNICALL setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, const jbyte* from) {
    ++fakeOf(env).regionWrites;
    arrayOf(array).replace(static_cast<size_t>(start), static_cast<size_t>(length), reinterpret_cast<const char*>(from),
                           static_cast<size_t>(length));
}

jbyteArray JNICALL newByteArray(JNIEnv* env, jsize length) {
    FakeEnv& fake = fakeOf(env);
    if (fake.refuseNewArray) {
        fake.pending = "java/lang/OutOfMemoryError";
        return nullptr;
    }
    fake.arrays.emplace_back(static_cast<size_t>(length), '\0');
    return reinterpret_cast<jbyteArray>(&fake.arrays.back());
}

jboolean JNICALL exceptionCheck(JNIEnv* env) { return fakeOf(env).pending.empty() ? JNI_FALSE : JNI_TRUE; }

jclass JNICALL findClass(JNIEnv*, const char* name) { return reinterpret_cast<jclass>(const_cast<char*>(name)); }

jint JNICALL throwNew(JNIEnv* env, jclass type, const char*) {
    fakeOf(env).pending = reinterpret_cast<const char*>(type);
    return 0;
}

void JNICALL deleteLocalRef(JNIEnv*, jobject) {}

class JavaBytes : public ::testing::Test {
protected:
    JavaBytes() {
        table.GetArrayLength = getArrayLength;
        table.GetByteArrayRegion = getByteArrayRegion;
        table.SetByteArrayRegion = setByteArrayRegion;
        table.NewByteArray = newByteArray;
        table.ExceptionCheck = exceptionCheck;
        table.FindClass = findClass;
        table.ThrowNew = throwNew;
        table.DeleteLocalRef = deleteLocalRef;
        fake.functions = &table;
    }

    JNIEnv* env() { return reinterpret_cast<JNIEnv*>(&fake); }
    jbyteArray array(const std::string& bytes) {
        fake.arrays.push_back(bytes);
        return reinterpret_cast<jbyteArray>(&fake.arrays.back());
    }

    JNINativeInterface_ table = {};
    FakeEnv fake = {};
};

std::string everyByteValue() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    return bytes;
}

TEST_F(JavaBytes, EveryByteCrossesUnchangedBothWays) {
    for (const std::string& bytes :
         {std::string(), std::string(1, '\0'), std::string("a\0b", 3), everyByteValue(), std::string(70000, '\xff')}) {
        EXPECT_EQ(java_byte_array2string(env(), array(bytes)), bytes) << bytes.size() << " bytes";
        jbyteArray made = string2java_byte_array(env(), bytes);
        ASSERT_NE(made, nullptr) << bytes.size() << " bytes";
        EXPECT_EQ(arrayOf(made), bytes) << bytes.size() << " bytes";
    }
    EXPECT_TRUE(fake.pending.empty()) << fake.pending;
}

TEST_F(JavaBytes, EmptyCopiesNothing) {
    EXPECT_EQ(java_byte_array2string(env(), array("")), "");
    jbyteArray made = string2java_byte_array(env(), "");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(arrayOf(made).size(), 0u);
    EXPECT_EQ(fake.regionReads, 0);
    EXPECT_EQ(fake.regionWrites, 0);
}

TEST_F(JavaBytes, ANullArrayIsANullPointerException) {
    EXPECT_THROW(java_byte_array2string(env(), nullptr), JavaExceptionPending);
    EXPECT_EQ(fake.pending, "java/lang/NullPointerException");
}

// The JVM's own OutOfMemoryError stays the one pending, and nothing is
// written into the array that was never made.
TEST_F(JavaBytes, ARefusedArrayLeavesTheJvmsErrorPending) {
    fake.refuseNewArray = true;
    EXPECT_THROW(string2java_byte_array(env(), "abc"), JavaExceptionPending);
    EXPECT_EQ(fake.pending, "java/lang/OutOfMemoryError");
    EXPECT_EQ(fake.regionWrites, 0);
}

}  // namespace
