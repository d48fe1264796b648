// The entry-point table, the manager and the hello bridge against a fake
// interpreter library that the tests put in place or take away.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "HelloRuby.h"
#include "RubyManager.h"

namespace fs = std::filesystem;
using VALUE = unsigned long;

// The platform's release, refused on demand: this definition takes the
// place of libc's for the library's units in this program.
namespace {
int refusals = 0;
}
extern "C" int dlclose(void* library) {
    if (refusals > 0) {
        --refusals;
        return -1;
    }
    static auto real = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_NEXT, "dlclose"));
    return real(library);
}

namespace {

const fs::path kInterpreter = VANTREL_RUBY_LIBRARY;

void install(const char* fake) {
    fs::create_directories(kInterpreter.parent_path());
    fs::path staged = kInterpreter.string() + ".staged";
    fs::copy_file(fake, staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, kInterpreter);  // never a half-written library
}

void uninstall() { fs::remove(kInterpreter); }

template <class Function>
Function fake(const char* name) {
    void* library = dlopen(kInterpreter.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr) << "the fake interpreter is not loaded";
    auto function = reinterpret_cast<Function>(dlsym(library, name));
    dlclose(library);
    return function;
}

std::string calls() { return fake<const char* (*)()>("fake_calls")(); }

// Whether a setrlimit shows in the next getrlimit: under qemu's user-mode
// emulation it does not, so the fake sees the limit it started with.
bool stackLimitChangesShow() {
    struct rlimit saved = {};
    if (getrlimit(RLIMIT_STACK, &saved) != 0) return false;
    struct rlimit changed = saved;
    changed.rlim_cur = saved.rlim_cur == RLIM_INFINITY ? (8u << 20) : saved.rlim_max;
    if (changed.rlim_cur == saved.rlim_cur || setrlimit(RLIMIT_STACK, &changed) != 0) return true;
    struct rlimit seen = {};
    getrlimit(RLIMIT_STACK, &seen);
    setrlimit(RLIMIT_STACK, &saved);
    return seen.rlim_cur == changed.rlim_cur;
}
void clearCalls() { fake<void (*)()>("fake_clear")(); }

RubyManager& ruby() { return *RubyManager::getInstance(); }

// The table's own entry points, recording how they were called.
std::string forwarded;
void RUBY_CDECL ntInitialize(int* argc, char*** argv) {
    forwarded += "NtInitialize(" + std::to_string(*argc) + "," + (*argv)[0] + ") ";
}
void RUBY_CDECL rubyInit() { forwarded += "ruby_init "; }
void RUBY_CDECL rubyInitLoadpath() { forwarded += "ruby_init_loadpath "; }
void RUBY_CDECL rubyFinalize() { forwarded += "ruby_finalize "; }
VALUE RUBY_CDECL rbRequire(const char* feature) { return forwarded += std::string("rb_require(") + feature + ") ", 1; }
VALUE RUBY_CDECL rbEvalString(const char* source) { return forwarded += std::string("rb_eval_string(") + source + ") ", 2; }
VALUE RUBY_CDECL rbStrNew(const char*, long length) { return forwarded += "rb_str_new(" + std::to_string(length) + ") ", 3; }
VALUE RUBY_CDECL rbFuncall2(VALUE receiver, VALUE method, int count, const VALUE* args) {
    forwarded += "rb_funcall2(" + std::to_string(receiver) + "," + std::to_string(method) + "," +
                 std::to_string(count) + "," + std::to_string(args[0]) + ") ";
    return 4;
}
VALUE RUBY_CDECL rbIntern(const char* name) { return forwarded += std::string("rb_intern(") + name + ") ", 5; }

TEST(FunctionTable, DefaultIsEmpty) {
    RubyFunctionTable table;
    EXPECT_EQ(table.library, nullptr);
    EXPECT_EQ(table.p_NtInitialize, nullptr);
    EXPECT_EQ(table.p_ruby_init, nullptr);
    EXPECT_EQ(table.p_ruby_init_loadpath, nullptr);
    EXPECT_EQ(table.p_ruby_finalize, nullptr);
    EXPECT_EQ(table.p_rb_require, nullptr);
    EXPECT_EQ(table.p_rb_eval_string, nullptr);
    EXPECT_EQ(table.p_rb_str_new, nullptr);
    EXPECT_EQ(table.p_rb_funcall2, nullptr);
    EXPECT_EQ(table.p_rb_intern, nullptr);
}

TEST(FunctionTable, ACopyForwardsToTheSameEntryPointsAndResults) {
    int marker = 0;
    RubyFunctionTable source(&marker, ntInitialize, rubyInit, rubyInitLoadpath, rubyFinalize, rbRequire,
                             rbEvalString, rbStrNew, rbFuncall2, rbIntern);
    RubyFunctionTable copy;
    copy = RubyFunctionTable(source);
    EXPECT_EQ(copy.library, &marker);

    int argc = 0;
    char empty[] = "";
    char* slots[] = {empty};
    char** argv = slots;
    VALUE args[] = {42};
    forwarded.clear();
    copy.NtInitialize(&argc, &argv);
    copy.ruby_init();
    copy.ruby_init_loadpath();
    EXPECT_EQ(copy.rb_require("f"), 1u);
    EXPECT_EQ(copy.rb_eval_string("s"), 2u);
    EXPECT_EQ(copy.rb_str_new("abc", 3), 3u);
    EXPECT_EQ(copy.rb_funcall2(9, 8, 1, args), 4u);
    EXPECT_EQ(copy.rb_intern("m"), 5u);
    copy.ruby_finalize();
    EXPECT_EQ(forwarded,
              "NtInitialize(0,) ruby_init ruby_init_loadpath rb_require(f) rb_eval_string(s) rb_str_new(3) "
              "rb_funcall2(9,8,1,42) rb_intern(m) ruby_finalize ");
}

TEST(FunctionTable, FreeLibraryReportsARefusalAndKeepsTheHandle) {
    install(FAKE_COMPLETE);
    void* library = dlopen(kInterpreter.c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr);
    RubyFunctionTable table(library, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    refusals = 1;
    EXPECT_FALSE(table.FreeLibrary());
    EXPECT_EQ(table.library, library);
    EXPECT_TRUE(platform::isLoaded(kInterpreter.c_str()));
    EXPECT_TRUE(table.FreeLibrary());
    EXPECT_FALSE(platform::isLoaded(kInterpreter.c_str()));
}

// Ruby runs on a 64 MiB stack of its own and sees it less a reserve, so
// that its own overflow checks fire before the guard page.
TEST(RubyManager, AbsentLibraryThenPresent) {
    uninstall();
    EXPECT_FALSE(ruby().start());
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_EQ(ruby().functions().library, nullptr);

    install(FAKE_COMPLETE);
    ASSERT_TRUE(ruby().start());
    EXPECT_NE(ruby().session(), 0u);
    struct rlimit limit = {};
    getrlimit(RLIMIT_STACK, &limit);
    const bool unlimited = stackLimitChangesShow() || limit.rlim_cur == RLIM_INFINITY;
    EXPECT_EQ(calls(),
              std::string("ruby_sysinit(0,\"\") ruby_init(stack ") + (unlimited ? "unlimited" : "limited") +
              ") stack(63 MiB,running on it) "
              "ruby_options(ruby,--disable=gems,rubyopt,-e,) "
              "rb_gc_register_address rb_gc_register_address rb_gc_register_address rb_gc_register_address "
              "rb_eval_string(...)");
    clearCalls();
    EXPECT_TRUE(ruby().stop());
    // Ruby's threads are ended before it is finalised.
    EXPECT_EQ(calls(), "rb_eval_string(...) ruby_finalize");
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_EQ(ruby().functions().library, nullptr);
}

TEST(RubyManager, AMissingEntryPointFailsStartAndReleasesTheLibrary) {
    install(FAKE_INCOMPLETE);
    EXPECT_FALSE(ruby().start());
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_FALSE(platform::isLoaded(kInterpreter.c_str()));
    install(FAKE_COMPLETE);
    EXPECT_TRUE(ruby().start());
}

TEST(RubyManager, StopBeforeStartTouchesNothing) {
    install(FAKE_COMPLETE);
    EXPECT_FALSE(ruby().stop());
    EXPECT_FALSE(platform::isLoaded(kInterpreter.c_str()));
    ruby().fail();
    EXPECT_EQ(ruby().session(), 0u);
}

TEST(RubyManager, StopReportsARefusedReleaseAndIsStoppedAnyway) {
    install(FAKE_COMPLETE);
    ASSERT_TRUE(ruby().start());
    refusals = 1;
    EXPECT_FALSE(ruby().stop());
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_EQ(ruby().functions().library, nullptr);
    EXPECT_THROW(ruby().eval("1"), StateError);
}

TEST(RubyManager, AFinalisedInterpreterIsNeverStartedAgain) {
    install(FAKE_COMPLETE);
    ASSERT_TRUE(ruby().start());
    ASSERT_TRUE(ruby().stop());
    EXPECT_FALSE(ruby().start());
    EXPECT_EQ(ruby().session(), 0u);
}

void hostHandler(int) {}

struct sigaction disposition(int sig) {
    struct sigaction action = {};
    sigaction(sig, nullptr, &action);
    return action;
}

TEST(RubyManager, TheHostKeepsItsSignalHandlersAndGetsBackTheRest) {
    struct sigaction host = {};
    host.sa_handler = hostHandler;
    host.sa_flags = SA_RESTART;
    sigemptyset(&host.sa_mask);
    sigaddset(&host.sa_mask, SIGUSR1);
    sigaction(SIGSEGV, &host, nullptr);
    sigaction(SIGINT, &host, nullptr);
    signal(SIGVTALRM, SIG_DFL);
    const int hostFlags = disposition(SIGSEGV).sa_flags;  // as the platform reports them

    install(FAKE_COMPLETE);
    ASSERT_TRUE(ruby().start());
    for (int sig : {SIGSEGV, SIGINT}) {
        struct sigaction now = disposition(sig);
        EXPECT_EQ(now.sa_handler, hostHandler) << sig;
        EXPECT_EQ(now.sa_flags, hostFlags) << sig;
        EXPECT_TRUE(sigismember(&now.sa_mask, SIGUSR1)) << sig;
    }
    // Where the host had nothing, Ruby keeps what it installed, and it
    // reads back its own handler where the host's was kept.
    EXPECT_NE(disposition(SIGVTALRM).sa_handler, SIG_DFL);
    EXPECT_EQ(calls().find("saw another"), std::string::npos) << calls();

    // A handler the host installs while Ruby runs is the host's too.
    sigaction(SIGUSR2, &host, nullptr);

    ASSERT_TRUE(ruby().stop());
    EXPECT_EQ(disposition(SIGVTALRM).sa_handler, SIG_DFL);
    EXPECT_EQ(disposition(SIGSEGV).sa_handler, hostHandler);
    EXPECT_EQ(disposition(SIGUSR2).sa_handler, hostHandler);
}

TEST(RubyManager, OnlyTheStartingThreadMayUseIt) {
    install(FAKE_COMPLETE);
    ASSERT_TRUE(ruby().start());
    std::thread other([] {
        EXPECT_THROW(ruby().start(), StateError);
        EXPECT_THROW(ruby().eval("1"), StateError);
        EXPECT_THROW(ruby().stop(), StateError);
    });
    other.join();
    EXPECT_NE(ruby().session(), 0u);
    EXPECT_TRUE(ruby().stop());
}

TEST(RubyManager, ServicesPassEveryByteAndPointerUnchanged) {
    install(FAKE_COMPLETE);
    ASSERT_TRUE(ruby().start());
    clearCalls();
    ruby().newString("");
    ruby().newString(std::string("a\0\xff", 3));
    EXPECT_EQ(calls(), "rb_str_new(,0) rb_str_new(6100ff,3)");
    // A count of 0 hands the argument pointer on as given.
    auto* given = reinterpret_cast<VALUE*>(0x10);
    EXPECT_EQ(ruby().execute(1, "probe", 0, given), 3u);  // the fake's Integer 1
}

TEST(RubyManager, ARubyExceptionBecomesRubyErrorAndRubyStaysUsable) {
    install(FAKE_COMPLETE);
    ASSERT_TRUE(ruby().start());
    fake<void (*)()>("fake_raise_next")();
    try {
        ruby().eval("raise");
        FAIL() << "no RubyError";
    } catch (const RubyError& error) {
        EXPECT_EQ(error.rubyClass, "FakeError");
        EXPECT_EQ(error.message, "fake failure");
        EXPECT_EQ(error.backtrace, "");
        EXPECT_STREQ(error.what(), "FakeError: fake failure");
    }
    EXPECT_EQ(ruby().eval("1"), ruby_abi::nil());
}

TEST(HelloRuby, TheServiceIsHeldAsACollectorRootWhileRunning) {
    install(FAKE_COMPLETE);
    ASSERT_TRUE(ruby().start());
    clearCalls();
    HelloRuby::getInstance()->start();
    EXPECT_EQ(calls(),
              "rb_require(HelloService.rb) rb_eval_string(HelloService.instance) rb_gc_register_address "
              "rb_funcallv(start,0,null)");
    clearCalls();
    HelloRuby::getInstance()->stop();
    EXPECT_EQ(calls(), "rb_funcallv(stop,0,null) rb_gc_unregister_address");
    EXPECT_THROW(HelloRuby::getInstance()->hello("x"), StateError);
}

TEST(HelloRuby, HelloReadsTheResultByItsLengthNotATerminator) {
    install(FAKE_COMPLETE);
    ASSERT_TRUE(ruby().start());
    HelloRuby::getInstance()->start();
    EXPECT_EQ(HelloRuby::getInstance()->hello(std::string("\0x\0", 3)), std::string("<\0x\0>", 5));
    EXPECT_EQ(HelloRuby::getInstance()->hello(""), "<>");

    // The copy-free form: the caller writes into Ruby's new String and
    // reads Ruby's answer in place.
    clearCalls();
    std::string answer = HelloRuby::getInstance()->hello(
        3, [](char* into) { std::memcpy(into, "\xff\0z", 3); },
        [](ruby_abi::Bytes bytes) { return std::string(bytes.data, static_cast<size_t>(bytes.length)); });
    EXPECT_EQ(answer, std::string("<\xff\0z>", 5));
    EXPECT_EQ(calls(), "rb_str_new(null,3) rb_funcallv(hello,1,args)");
}

TEST(HelloRuby, NothingWorksBeforeTheInterpreterStarts) {
    EXPECT_THROW(HelloRuby::getInstance()->start(), StateError);
    EXPECT_THROW(HelloRuby::getInstance()->hello(""), StateError);
}

}  // namespace
