// The entry-point table, the manager and the hello bridge against a fake
// interpreter library that the tests put in place or take away.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "ruby/HelloRuby.h"
#include "ruby/RubyManager.h"

namespace fs = std::filesystem;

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

const fs::path kInterpreter = FAKE_INTERPRETER;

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

void clearCalls() { fake<void (*)()>("fake_clear")(); }
long protects() { return fake<long (*)()>("fake_protects")(); }

RubyManager& ruby() { return *RubyManager::getInstance(); }

// The fake at kInterpreter, named as the system property would name it.
bool start() { return ruby().start(kInterpreter.c_str()); }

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
    install(FAKE_3_3);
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
    char** environment = environ;
    uninstall();
    EXPECT_FALSE(start());
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_EQ(ruby().functions().library, nullptr);

    install(FAKE_3_3);
    ASSERT_TRUE(start());
    EXPECT_NE(ruby().session(), 0u);
    // Ruby reads its stack as unlimited, the process's limit stays; Ruby
    // never takes environ over.
    EXPECT_EQ(environ, environment);
    // Between the roots and the start-up script, the layout check
    // (series_test.cpp) calls into the interpreter.
    const std::string started = "ruby_sysinit(0,\"\") ruby_init_stack(on its stack) ruby_init(stack unlimited) "
                                "stack(63 MiB,running on it) "
                                "ruby_options(ruby,--disable=gems,rubyopt,-e,) "
                                "rb_gc_register_address rb_gc_register_address rb_gc_register_address "
                                "rb_gc_register_address ";
    EXPECT_EQ(calls().substr(0, started.size()), started);
    EXPECT_NE(calls().find(" rb_set_end_proc rb_eval_string(...)"), std::string::npos) << calls();
    EXPECT_EQ(calls().substr(calls().rfind(' ')), " rb_eval_string(...)");
    clearCalls();
    EXPECT_TRUE(ruby().stop());
    // Ruby's threads are ended inside finalisation, by the end procedure
    // registered just before the start-up script.
    EXPECT_EQ(calls(), "ruby_finalize");
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_EQ(ruby().functions().library, nullptr);
}

TEST(RubyManager, AMissingEntryPointFailsStartAndReleasesTheLibrary) {
    install(FAKE_incomplete);
    EXPECT_FALSE(start());
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_FALSE(platform::isLoaded(kInterpreter.c_str()));
    install(FAKE_3_3);
    EXPECT_TRUE(start());
}

// The process's claim, as another copy of the library would try to take it:
// a start that never runs the interpreter gives it back, a start while
// another copy holds it loads nothing, and once the interpreter ran it
// stays with this copy, also after stop.
TEST(RubyManager, OnlyAStartThatRunsTheInterpreterKeepsTheProcessClaim) {
    platform::ProcessClaim other;
    uninstall();
    EXPECT_FALSE(start());
    install(FAKE_incomplete);
    EXPECT_FALSE(start());
    ASSERT_TRUE(other.take()) << "a start that never ran the interpreter kept the claim";

    install(FAKE_3_3);
    EXPECT_FALSE(start());
    EXPECT_FALSE(platform::isLoaded(kInterpreter.c_str())) << "a refused start loaded the interpreter";
    other.give();

    ASSERT_TRUE(start());
    EXPECT_FALSE(other.take());
    EXPECT_TRUE(ruby().stop());
    EXPECT_FALSE(other.take()) << "stop gave the claim up: another copy could initialise Ruby again";
}

TEST(RubyManager, StopBeforeStartTouchesNothing) {
    install(FAKE_3_3);
    EXPECT_FALSE(ruby().stop());
    EXPECT_FALSE(platform::isLoaded(kInterpreter.c_str()));
    ruby().fail();
    EXPECT_EQ(ruby().session(), 0u);
}

TEST(RubyManager, StopReportsARefusedReleaseAndIsStoppedAnyway) {
    install(FAKE_3_3);
    ASSERT_TRUE(start());
    refusals = 1;
    EXPECT_FALSE(ruby().stop());
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_EQ(ruby().functions().library, nullptr);
    EXPECT_THROW(ruby().eval("1"), StateError);
}

TEST(RubyManager, AFinalisedInterpreterIsNeverStartedAgain) {
    install(FAKE_3_3);
    ASSERT_TRUE(start());
    ASSERT_TRUE(ruby().stop());
    EXPECT_FALSE(start());
    EXPECT_EQ(ruby().session(), 0u);
}

// An interpreter that something else in the process initialised (another
// copy of the library, loaded by another class loader) is left alone.
TEST(RubyManager, AnInterpreterInitialisedElsewhereIsNeverInitialisedAgain) {
    install(FAKE_3_3);
    void* elsewhere = dlopen(kInterpreter.c_str(), RTLD_NOW);
    ASSERT_NE(elsewhere, nullptr);
    reinterpret_cast<void (*)()>(dlsym(elsewhere, "ruby_init"))();
    clearCalls();
    EXPECT_FALSE(start());
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(ruby().session(), 0u);
    EXPECT_EQ(ruby().functions().library, nullptr);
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

    install(FAKE_3_3);
    ASSERT_TRUE(start());
    // SIGSEGV goes through the library's dispatcher, on an alternate stack,
    // with the host's mask.
    struct sigaction fault = disposition(SIGSEGV);
    EXPECT_NE(fault.sa_handler, hostHandler);
    EXPECT_TRUE(fault.sa_flags & SA_ONSTACK);
    EXPECT_TRUE(sigismember(&fault.sa_mask, SIGUSR1));
    for (int sig : {SIGINT}) {
        struct sigaction now = disposition(sig);
        EXPECT_EQ(now.sa_handler, hostHandler) << sig;
        EXPECT_EQ(now.sa_flags, hostFlags) << sig;
        EXPECT_TRUE(sigismember(&now.sa_mask, SIGUSR1)) << sig;
    }
    // Where the host had nothing, Ruby keeps what it needs for itself; what
    // else it installs while it starts, nobody asked for. SIGSEGV's handler
    // it reads back as its own, which the dispatcher runs for it: Ruby puts
    // back what it reads when it is done with a handler of its own.
    EXPECT_NE(disposition(SIGVTALRM).sa_handler, SIG_DFL);
    EXPECT_EQ(disposition(SIGUSR1).sa_handler, SIG_DFL);
    EXPECT_EQ(calls().find("saw another SIGSEGV handler"), std::string::npos) << calls();
    // Ruby code's trap on a signal nobody else has is installed.
    fake<void (*)(int)>("fake_trap")(SIGUSR1);
    EXPECT_NE(disposition(SIGUSR1).sa_handler, SIG_DFL);
    fake<void (*)(int)>("fake_trap")(SIGINT);
    EXPECT_EQ(disposition(SIGINT).sa_handler, hostHandler);

    // A handler the host installs while Ruby runs is the host's too.
    sigaction(SIGUSR2, &host, nullptr);

    ASSERT_TRUE(ruby().stop());
    EXPECT_EQ(disposition(SIGVTALRM).sa_handler, SIG_DFL);
    EXPECT_EQ(disposition(SIGUSR1).sa_handler, SIG_DFL);
    EXPECT_EQ(disposition(SIGSEGV).sa_handler, hostHandler);
    EXPECT_EQ(disposition(SIGUSR2).sa_handler, hostHandler);
}

sigjmp_buf recovery;
void* faultSeen = nullptr;
void recordingHostHandler(int, siginfo_t* info, void*) {
    faultSeen = info->si_addr;
    siglongjmp(recovery, 1);
}

// A fault that isn't Ruby's stack overflowing reaches the host's handler
// with its details, on the starting thread and on any other.
TEST(RubyManager, FaultsOutsideRubyReachTheHostsHandler) {
    struct sigaction host = {};
    host.sa_sigaction = recordingHostHandler;
    host.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &host, nullptr);
    install(FAKE_3_3);
    ASSERT_TRUE(start());
    ASSERT_NE(disposition(SIGSEGV).sa_sigaction, recordingHostHandler);
    auto fault = [] {
        faultSeen = nullptr;
        if (sigsetjmp(recovery, 1) == 0) *static_cast<volatile int*>(reinterpret_cast<void*>(16)) = 1;
        return faultSeen;
    };
    EXPECT_EQ(fault(), reinterpret_cast<void*>(16));
    std::thread other([&] { EXPECT_EQ(fault(), reinterpret_cast<void*>(16)); });
    other.join();
    ASSERT_TRUE(ruby().stop());
    EXPECT_EQ(disposition(SIGSEGV).sa_sigaction, recordingHostHandler);
}

TEST(RubyManager, OnlyTheStartingThreadMayUseIt) {
    install(FAKE_3_3);
    ASSERT_TRUE(start());
    std::thread other([] {
        EXPECT_THROW(start(), StateError);
        EXPECT_THROW(ruby().eval("1"), StateError);
        EXPECT_THROW(ruby().stop(), StateError);
    });
    other.join();
    EXPECT_NE(ruby().session(), 0u);
    EXPECT_TRUE(ruby().stop());
}

TEST(RubyManager, ServicesPassEveryByteAndPointerUnchanged) {
    install(FAKE_3_3);
    ASSERT_TRUE(start());
    clearCalls();
    ruby().newString("");
    ruby().newString(std::string("a\0\xff", 3));
    EXPECT_EQ(calls(), "rb_str_new(,0) rb_str_new(6100ff,3)");
    // A count of 0 hands the argument pointer on as given.
    auto* given = reinterpret_cast<VALUE*>(0x10);
    EXPECT_EQ(ruby().execute(1, "probe", 0, given), 3u);  // the fake's Integer 1
}

TEST(RubyManager, ARubyExceptionBecomesRubyErrorAndRubyStaysUsable) {
    install(FAKE_3_3);
    ASSERT_TRUE(start());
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
    EXPECT_EQ(ruby().eval("nil"), ruby_series::nil());
}

TEST(HelloRuby, TheServiceIsHeldAsACollectorRootWhileRunning) {
    install(FAKE_3_3);
    ASSERT_TRUE(start());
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
    install(FAKE_3_3);
    ASSERT_TRUE(start());
    HelloRuby::getInstance()->start();
    EXPECT_EQ(HelloRuby::getInstance()->hello(std::string("\0x\0", 3)), std::string("<\0x\0>", 5));
    EXPECT_EQ(HelloRuby::getInstance()->hello(""), "<>");

    // The exchange: a small argument goes through the exchange's buffer,
    // with the String made and hello called in one protected call; a large
    // one is written straight into Ruby's new String. The answer is read in
    // place either way.
    auto exchange = [](const std::string& bytes) {
        HelloRuby::Exchange call(*HelloRuby::getInstance(), bytes.size());
        std::memcpy(call.argument(), bytes.data(), bytes.size());
        ruby_series::Bytes answer = call.call();
        return std::string(answer.data, static_cast<size_t>(answer.length));
    };
    clearCalls();
    long before = protects();
    EXPECT_EQ(exchange(std::string("\xff\0z", 3)), std::string("<\xff\0z>", 5));
    EXPECT_EQ(calls(), "rb_str_new(ff007a,3) rb_funcallv(hello,1,args)");
    EXPECT_EQ(protects() - before, 1);

    clearCalls();
    before = protects();
    std::string large(1025, 'q');
    EXPECT_EQ(exchange(large), "<" + large + ">");
    EXPECT_EQ(calls(), "rb_str_new(null,1025) rb_funcallv(hello,1,args)");
    EXPECT_EQ(protects() - before, 2);
}

TEST(HelloRuby, ARaiseInTheOneProtectedCallReleasesWhatItHeld) {
    install(FAKE_3_3);
    ASSERT_TRUE(start());
    HelloRuby::getInstance()->start();
    // Every slot is taken and given back on each exchange, so a leak shows
    // as "too many Ruby values held" within a few calls.
    for (int i = 0; i < 8; ++i) {
        fake<void (*)()>("fake_raise_next")();
        EXPECT_THROW(HelloRuby::getInstance()->hello("x"), RubyError);
    }
    EXPECT_EQ(HelloRuby::getInstance()->hello("x"), "<x>");
}

TEST(HelloRuby, NothingWorksBeforeTheInterpreterStarts) {
    EXPECT_THROW(HelloRuby::getInstance()->start(), StateError);
    EXPECT_THROW(HelloRuby::getInstance()->hello(""), StateError);
}

}  // namespace
