// The copies between Java byte arrays and strings, through the tests'
// JNIEnv, which also reports every JNI call the library makes wrongly.
#include <gtest/gtest.h>
#include <jni.h>

#include <string>

#include "fake_jni.h"
#include "jni/java_exception.h"
#include "jni/java_utility.h"

namespace {

class JavaBytes : public ::testing::Test {
protected:
    ~JavaBytes() override {
        EXPECT_EQ(jvm.takeFaults(), std::vector<std::string>());
        EXPECT_EQ(jvm.leakedClassRefs(), 0);
    }

    JNIEnv* env() { return jvm.env(); }
    jbyteArray array(const std::string& bytes) { return jvm.newArray(bytes); }
    std::string bytesOf(jbyteArray made) {
        const JavaObject* array = jvm.lookUp(made);
        return array != nullptr ? array->bytes : std::string();
    }
    // The class of the pending exception; empty when none.
    std::string pending() const { return jvm.pending != nullptr ? jvm.pending->className : std::string(); }

    FakeJvm jvm;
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
        EXPECT_EQ(bytesOf(made), bytes) << bytes.size() << " bytes";
    }
    EXPECT_EQ(pending(), "");
}

TEST_F(JavaBytes, EmptyCopiesNothing) {
    EXPECT_EQ(java_byte_array2string(env(), array("")), "");
    jbyteArray made = string2java_byte_array(env(), "");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(bytesOf(made).size(), 0u);
    EXPECT_EQ(jvm.calls("GetByteArrayRegion"), 0);
    EXPECT_EQ(jvm.calls("SetByteArrayRegion"), 0);
}

TEST_F(JavaBytes, ANullArrayIsANullPointerException) {
    EXPECT_THROW(java_byte_array2string(env(), nullptr), JavaExceptionPending);
    EXPECT_EQ(pending(), "java/lang/NullPointerException");
}

// The JVM's own OutOfMemoryError stays the one pending, and nothing is
// written into the array that was never made.
TEST_F(JavaBytes, ARefusedArrayLeavesTheJvmsErrorPending) {
    jvm.refuseNewByteArray = true;
    EXPECT_THROW(string2java_byte_array(env(), "abc"), JavaExceptionPending);
    EXPECT_EQ(pending(), "java/lang/OutOfMemoryError");
    EXPECT_EQ(jvm.calls("SetByteArrayRegion"), 0);
}

}  // namespace
