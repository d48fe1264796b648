// The copies between Java byte arrays and strings, and a Ruby error's way
// out of the boundary, through the tests' JNIEnv, which also reports every
// JNI call the library makes wrongly.
#include <gtest/gtest.h>
#include <jni.h>

#include <string>

#include "fake_jni.h"
#include "jni/boundary.h"
#include "jni/java_exception.h"
#include "jni/java_utility.h"
#include "ruby/ruby_error.h"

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

// A Ruby error leaves exactly its RubyException pending (or, where its
// bytes can't be made, the JVM's OutOfMemoryError), and no local reference
// that the boundary took outlives it.
using Boundary = JavaBytes;

TEST_F(Boundary, ARubyErrorLeavesOneExceptionAndNoLocalReference) {
    struct Case {
        bool refuseArrays;
        const char* pending;
    } cases[] = {{false, "RubyException"}, {true, "java/lang/OutOfMemoryError"}};
    for (const Case& c : cases) {
        jvm.refuseNewByteArray = c.refuseArrays;
        boundary(env(), [] { throw RubyError("NameError", "undefined local variable", "a.rb:1\nb.rb:2"); });
        const JavaObject* thrown = jvm.takePending();
        ASSERT_NE(thrown, nullptr) << c.pending;
        EXPECT_EQ(thrown->className, c.pending);
        if (!c.refuseArrays)
            EXPECT_EQ(thrown->fields, (std::vector<std::string>{"NameError", "undefined local variable", "a.rb:1\nb.rb:2"}));
        EXPECT_EQ(jvm.leakedLocalRefs(), 0) << c.pending;
    }
}

}  // namespace
