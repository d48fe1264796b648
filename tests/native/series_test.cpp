// The series of the interpreter library, chosen at start: each series the
// library reads with its own String layout, and every library it must
// refuse, with why on standard error and nothing changed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ruby/HelloRuby.h"
#include "ruby/RubyManager.h"

namespace fs = std::filesystem;

namespace {

RubyManager& ruby() { return *RubyManager::getInstance(); }

// The release that the library loaded under this name says it is.
std::string loadedRelease(const char* name) {
    void* library = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return "not loaded";
    std::string release = static_cast<const char*>(dlsym(library, "ruby_version"));
    dlclose(library);
    return release;
}

struct Readable {
    const char* fake;
    const char* release;
};

void PrintTo(const Readable& series, std::ostream* out) { *out << series.release; }

class ReadSeries : public testing::TestWithParam<Readable> {};

// Strings of every form the series has (empty, embedded, just past
// embedding, on the heap) cross both ways, byte for byte, through hello
// and the exchange: the library reads the fake's answer by the series'
// layout.
TEST_P(ReadSeries, StartsAndReadsItsStrings) {
    const Readable& series = GetParam();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ruby().start(series.fake)) << ruby().startFailure();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ruby().startFailure(), "");
    EXPECT_EQ(loadedRelease(series.fake), series.release);
    HelloRuby::getInstance()->start();
    for (size_t length : {0, 1, 21, 22, 23, 24, 100, 613, 614, 615, 1023, 1024, 1025, 4096}) {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
        EXPECT_EQ(HelloRuby::getInstance()->hello(bytes), "<" + bytes + ">") << length;
        HelloRuby::Exchange exchange(*HelloRuby::getInstance(), length);
        std::memcpy(exchange.argument(), bytes.data(), length);
        ruby_series::Bytes answer = exchange.call();
        EXPECT_EQ(std::string(answer.data, static_cast<size_t>(answer.length)), "<" + bytes + ">") << length;
    }
    EXPECT_EQ(ruby().eval("nil"), ruby_series::nil());
    HelloRuby::getInstance()->stop();
    EXPECT_TRUE(ruby().stop());
}

INSTANTIATE_TEST_SUITE_P(Series, ReadSeries,
                         testing::Values(Readable{FAKE_3_1, "3.1.2"}, Readable{FAKE_3_2, "3.2.9"},
                                         Readable{FAKE_3_3, "3.3.8"}, Readable{FAKE_3_4, "3.4.11"}),
                         [](const testing::TestParamInfo<Readable>& info) {
                             std::string name = info.param.release;
                             for (char& c : name) c = c == '.' ? '_' : c;
                             return name;
                         });

struct Refused {
    const char* name;
    const char* file;
    const char* why;  // in the line on standard error
};

void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.name; }

class RefuseLibrary : public testing::TestWithParam<Refused> {};

struct sigaction disposition(int sig) {
    struct sigaction action = {};
    sigaction(sig, nullptr, &action);
    return action;
}

// Refused before anything of it runs but its loading: start is false, the
// library is released, no signal disposition changed, and the line says why.
TEST_P(RefuseLibrary, StartIsFalseWithNothingChanged) {
    const Refused& refused = GetParam();
    struct sigaction before = disposition(SIGVTALRM);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ruby().start(refused.file));
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "sample.vantrel: Ruby not started: " + ruby().startFailure() + "\n");
    EXPECT_NE(ruby().startFailure().find(refused.why), std::string::npos) << ruby().startFailure();
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_EQ(ruby().functions().library, nullptr);
    EXPECT_EQ(dlopen(refused.file, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(disposition(SIGVTALRM).sa_handler, before.sa_handler);
    EXPECT_THROW(ruby().eval("1"), StateError);
    // A library it reads starts afterwards: the refusal left nothing behind.
    EXPECT_TRUE(ruby().start(FAKE_3_4)) << ruby().startFailure();
    EXPECT_EQ(ruby().startFailure(), "");
}

const char* notALibrary() {
    static const std::string path = [] {
        std::string file = (fs::temp_directory_path() / "vantrel-not-a-library.so").string();
        std::ofstream(file) << "not a shared object\n";
        return file;
    }();
    return path.c_str();
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, RefuseLibrary,
    testing::Values(Refused{"Older", FAKE_2_7, "is Ruby 2.7.8, a series this library does not read (it reads Ruby "
                                               "3.4, 3.3, 3.2 and 3.1)"},
                    Refused{"Later", FAKE_4_0, "is Ruby 4.0.0, a series this library does not read"},
                    Refused{"NotRuby", NOT_RUBY, "is not a Ruby interpreter library"},
                    Refused{"NotALibrary", notALibrary(), "cannot open"},
                    Refused{"Absent", "/nonexistent/libruby-3.3.so.3.3", "cannot open /nonexistent/libruby-3.3.so.3.3"},
                    Refused{"MissingEntryPoint", FAKE_incomplete, "(Ruby 3.3) lacks the entry point rb_intern"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// A library that says it is a series it reads but lays out its values
// another way is caught by the check after initialisation: start is false
// and the interpreter is stopped, never used.
class CheckLayout : public testing::TestWithParam<Refused> {};

TEST_P(CheckLayout, StartIsFalseAndTheInterpreterStopped) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ruby().start(GetParam().file));
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find(GetParam().why), std::string::npos) << line;
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_THROW(HelloRuby::getInstance()->start(), StateError);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CheckLayout,
                         testing::Values(Refused{"OldStringsIn3_3", FAKE_3_3_old_strings,
                                                 "(Ruby 3.3) lays out its values otherwise than that series does"},
                                         Refused{"NewNilIn3_1", FAKE_3_1_new_nil,
                                                 "(Ruby 3.1) lays out its values otherwise than that series does"}),
                         [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// Without a name, the newest series it reads that the system's search finds,
// decided by what the library says it is, not by its file name: in the
// program's run path (staged by the build) a "libruby-3.4.so.3.4" that is
// Ruby 2.7 is passed over for 3.3, and 3.1 and 4.0 are there too.
TEST(DefaultSeries, TheNewestReadableInstalledSeries) {
    const fs::path search = FAKE_SEARCH;
    for (const char* file : {"libruby-3.4.so.3.4", "libruby-3.3.so.3.3", "libruby-3.1.so.3.1", "libruby-4.0.so.4.0"})
        ASSERT_TRUE(fs::exists(search / file)) << file;  // or the system's own Ruby would start here
    ASSERT_TRUE(ruby().start()) << ruby().startFailure();
    EXPECT_EQ(loadedRelease("libruby-3.3.so.3.3"), "3.3.8");
    EXPECT_EQ(loadedRelease("libruby-3.4.so.3.4"), "not loaded");
    EXPECT_EQ(loadedRelease("libruby-3.1.so.3.1"), "not loaded");
    HelloRuby::getInstance()->start();
    EXPECT_EQ(HelloRuby::getInstance()->hello("x"), "<x>");
    EXPECT_TRUE(ruby().stop());
    // The stopped interpreter is still mapped: neither the default choice
    // nor another series starts.
    EXPECT_FALSE(ruby().start());
    EXPECT_FALSE(ruby().start(FAKE_3_4));
}

}  // namespace

// The first life from a library with a soname of its own, opened by path:
// after stop, neither the default choice (a copy of that series in the
// search folder) nor another library named starts a second interpreter,
// and each refusal says why.
TEST(DefaultSeries, NoSecondInterpreterAfterALifeFromAnyFile) {
    ASSERT_TRUE(ruby().start(FAKE_3_3)) << ruby().startFailure();
    EXPECT_TRUE(ruby().stop());
    for (const char* named : {static_cast<const char*>(nullptr), FAKE_3_4}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ruby().start(named));
        std::string line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(line, "sample.vantrel: Ruby not started: " + std::string(FAKE_3_3) +
                            " holds an interpreter that this process initialised before; Ruby starts once per process\n");
    }
    EXPECT_EQ(loadedRelease("libruby-3.3.so.3.3"), "not loaded");
    EXPECT_EQ(loadedRelease(FAKE_3_4), "not loaded");
}
