// Drives sample.vantrel.dll as a 32-bit Windows JVM would: loads it, finds
// each native under both export names, and calls it through the stdcall
// convention with a JNIEnv of its own. The interpreter is the double in
// ruby18_double.cpp. kernel32's loader functions are replaced in the
// library's import table, so every LoadLibraryA, GetProcAddress and
// FreeLibrary the library makes is seen (and can be refused).
//
// One scenario a process: the library's interpreter state is process-wide.
// The scenarios are the wine bed's part of tests/scenarios.txt.
// Usage: harness <sample.vantrel.dll> <folder of the double> <scenario>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "double_host.h"
#include "fake_jni.h"

// Calls fn with count 32-bit arguments and reports how many bytes of them
// the callee left on the stack: 0 for a stdcall callee, which pops its own.
extern "C" uint32_t stdcall_probe(const void* fn, const uint32_t* args, int count, int* leftover);
asm(R"(
    .text
    .globl _stdcall_probe
_stdcall_probe:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    movl %esp, %edi
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    movl %edi, %ecx
    subl %esp, %ecx
    movl %edi, %esp
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace {

using Log = std::vector<std::string>;

// ---- results -------------------------------------------------------------

int passed = 0;
int failed = 0;
std::string step;  // what the scenario is doing, for failure messages

std::string join(const Log& lines) {
    std::string out;
    for (const std::string& line : lines) out += "\n      " + line;
    return out.empty() ? " (nothing)" : out;
}

bool check(bool ok, const std::string& what) {
    ++(ok ? passed : failed);
    if (!ok) std::printf("FAIL [%s] %s\n", step.c_str(), what.c_str());
    return ok;
}

void checkLog(const Log& actual, const Log& expected, const std::string& what) {
    check(actual == expected, what + ":\n    expected" + join(expected) + "\n    actual" + join(actual));
}

// The lines that start with one of prefixes, in order.
Log only(const Log& lines, std::initializer_list<std::string> prefixes) {
    Log out;
    for (const std::string& line : lines)
        for (const std::string& prefix : prefixes)
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(line);
                break;
            }
    return out;
}

// ---- the interpreter double and the library's loader calls ---------------

Log rubyLog;
Log loaderLog;
Log loaderFaults;
DoubleHost host{[](const char* line) { rubyLog.push_back(line); }, HelloMode::Greet, false, false, 0, nullptr};

HMODULE doubleModule = nullptr;
std::string hiddenEntry;        // GetProcAddress answers null for this name
bool releaseBeforeFree = false;  // release the double once behind the library's back

HMODULE WINAPI loadLibraryHook(LPCSTR name) {
    HMODULE module = LoadLibraryA(name);
    loaderLog.push_back(std::string("LoadLibraryA ") + name + (module ? " -> loaded" : " -> missing"));
    if (module != nullptr) {
        if (auto attach = reinterpret_cast<DoubleAttach>(reinterpret_cast<void*>(GetProcAddress(module, kDoubleAttach)))) {
            attach(&host);
            doubleModule = module;
        }
    }
    return module;
}

FARPROC WINAPI getProcAddressHook(HMODULE module, LPCSTR name) {
    if (HIWORD(reinterpret_cast<uintptr_t>(name)) == 0) {
        loaderFaults.push_back("GetProcAddress by ordinal");
        return GetProcAddress(module, name);
    }
    // The interpreter's heap takes the C runtime's allocation functions and
    // kernel32's LoadLibraryA, which its imports lead to.
    if (module != doubleModule && (module == GetModuleHandleA("msvcrt.dll") || module == GetModuleHandleA("kernel32.dll")))
        return GetProcAddress(module, name);
    loaderLog.push_back(std::string("GetProcAddress ") + name);
    if (module != doubleModule) loaderFaults.push_back(std::string("GetProcAddress ") + name + " on a foreign handle");
    if (hiddenEntry == name) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return GetProcAddress(module, name);
}

BOOL WINAPI freeLibraryHook(HMODULE module) {
    if (module != doubleModule) loaderFaults.push_back("FreeLibrary on a handle that is not the double's");
    if (releaseBeforeFree) FreeLibrary(module);
    BOOL released = FreeLibrary(module);
    loaderLog.push_back(std::string("FreeLibrary -> ") + (released ? "1" : "0"));
    return released;
}

// Points module's import of dll!function at replacement.
bool patchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    auto base = reinterpret_cast<BYTE*>(module);
    auto dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
        auto names = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (names->u1.Ordinal & IMAGE_ORDINAL_FLAG32) continue;
            auto byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
            DWORD old;
            VirtualProtect(&slots->u1.Function, sizeof(DWORD), PAGE_READWRITE, &old);
            slots->u1.Function = reinterpret_cast<DWORD>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(DWORD), old, &old);
            return true;
        }
    }
    return false;
}

bool doubleMapped() { return GetModuleHandleA(kDoubleName) != nullptr; }

unsigned long rubyErrinfo() {
    auto slot = reinterpret_cast<unsigned long*>(GetProcAddress(GetModuleHandleA(kDoubleName), "ruby_errinfo"));
    return slot ? *slot : 0;
}

// ---- the natives -----------------------------------------------------------

enum Native { RubyStart, RubyStop, RubyFail, HelloStart, HelloStop, HelloFail, HelloJNI, kNatives };

struct NativeName {
    const char* plain;
    int argumentBytes;
};
const NativeName kNativeNames[kNatives] = {
    {"Java_JNIRubyService_start", 8},  {"Java_JNIRubyService_stop", 8},    {"Java_JNIRubyService_fail", 8},
    {"Java_JNIHelloService_start", 8}, {"Java_JNIHelloService_stop", 8},   {"Java_JNIHelloService_fail", 8},
    {"Java_JNIHelloService_helloJNI", 12},
};
const void* natives[kNatives];

FakeJvm* jvm = nullptr;
jobject receiver = nullptr;  // the Java object the method is invoked on; the library ignores it

struct Call {
    uint32_t value;            // jboolean in the low byte, or a jbyteArray
    const JavaObject* thrown;  // the exception left pending, null when none
    Log ruby;                  // what reached the interpreter
    Log loader;                // the library's loader calls
};

Call invoke(Native native, jbyteArray array = nullptr) {
    rubyLog.clear();
    loaderLog.clear();
    const NativeName& name = kNativeNames[native];
    uint32_t args[] = {reinterpret_cast<uint32_t>(jvm->env()), reinterpret_cast<uint32_t>(receiver),
                       reinterpret_cast<uint32_t>(array)};
    int leftover = 0;
    uint32_t value = stdcall_probe(natives[native], args, name.argumentBytes / 4, &leftover);
    Call call{value, jvm->takePending(), rubyLog, loaderLog};

    std::string who = name.plain;
    if (native == HelloJNI) {
        const JavaObject* result = jvm->lookUp(reinterpret_cast<jobject>(value));
        check(!call.thrown || value == 0, who + " returned an array with an exception pending");
        check(call.thrown || (result && result->kind == JavaObject::Kind::ByteArray),
              who + " returned no byte array and threw nothing");
    }
    check(leftover == 0, who + " left " + std::to_string(leftover) + " bytes on the stack: not stdcall");
    for (const std::string& fault : jvm->takeFaults()) check(false, who + ": JNI misuse: " + fault);
    for (const std::string& fault : std::exchange(loaderFaults, {})) check(false, who + ": " + fault);
    for (const std::string& line : only(call.ruby, {"FAULT "})) check(false, who + ": interpreter misuse: " + line);
    int leaked = jvm->leakedClassRefs();
    check(leaked == 0, who + " kept " + std::to_string(leaked) + " FindClass reference(s) undeleted");
    int kept = jvm->leakedLocalRefs(native == HelloJNI ? reinterpret_cast<jobject>(value) : nullptr);
    check(kept == 0, who + " kept " + std::to_string(kept) + " other local reference(s) undeleted");
    return call;
}

bool boolean(const Call& call) { return (call.value & 0xff) != 0; }

// What a native returns when it leaves an exception: false or null.
bool neutral(Native native, const Call& call) {
    if (native == RubyFail || native == HelloFail) return true;  // void
    return native == HelloJNI ? call.value == 0 : !boolean(call);
}

std::string bytesOf(const Call& call) {
    const JavaObject* a = jvm->lookUp(reinterpret_cast<jobject>(call.value));
    return a ? a->bytes : std::string();
}

// Checks that the call threw exactly className, with message (or, for a
// RubyException, the Ruby message) containing fragment.
void checkThrown(const Call& call, const std::string& className, const std::string& fragment) {
    if (!check(call.thrown != nullptr, "expected " + className + ", nothing was thrown")) return;
    check(call.thrown->className == className, "expected " + className + ", got " + call.thrown->className);
    bool ruby = className == "RubyException";
    if (ruby && !check(call.thrown->fields.size() == 3, "RubyException not made with its 3 byte arrays")) return;
    const std::string& message = ruby ? call.thrown->fields[1] : call.thrown->message;
    check(message.find(fragment) != std::string::npos,
          "message \"" + escapeBytes(message) + "\" does not contain \"" + fragment + "\"");
}

void checkNothingThrown(const Call& call) {
    check(call.thrown == nullptr,
          "unexpected " + (call.thrown ? call.thrown->className + ": " + call.thrown->message : std::string()));
}

// ---- expectations ----------------------------------------------------------

// ruby_version first: the release, which says the series before anything
// of the library runs.
const char* const kEntryPoints[] = {
    "ruby_version",     "NtInitialize",     "ruby_init",     "ruby_init_loadpath",     "ruby_finalize",
    "rb_require",       "rb_eval_string", "rb_str_new",            "rb_funcall2",
    "rb_intern",        "rb_protect",    "ruby_errinfo",           "ruby_set_stack_size", "rb_exc_new2",
    "rb_exc_raise", "rb_eSysStackError", "rb_during_gc", "rb_curr_thread", "rb_thread_reset_raised",
    "rb_thread_alone", "rb_thread_wait_for", "rb_gc_register_address",
    "rb_gc_unregister_address", "rb_obj_classname", "rb_check_string_type",
};
const std::string kLoad = std::string("LoadLibraryA ") + kDoubleName;
// Start gives Ruby the limit of its own 64 MiB stack less 1 MiB, makes the
// slots where the library holds Ruby values between calls roots of the
// collector, turns output write-through on and continuations off.
const Log kInitialise = {"NtInitialize argc=0 argv[0]=\"\"", "ruby_init", "ruby_set_stack_size 66060288",
                         "ruby_init_loadpath",
                         "rb_protect", "rb_gc_register_address", "rb_protect", "rb_gc_register_address",
                         "rb_protect", "rb_gc_register_address", "rb_protect", "rb_gc_register_address",
                         "rb_protect", "rb_eval_string $stdout.sync = true"};

// After ruby_version the library asks for ruby_api_version too, which 1.8
// does not have.
Log lookups() {
    Log out;
    for (const char* entry : kEntryPoints) {
        out.push_back(std::string("GetProcAddress ") + entry);
        if (std::strcmp(entry, "ruby_version") == 0) out.push_back("GetProcAddress ruby_api_version");
    }
    return out;
}

Log concat(Log a, const Log& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string dllDirectory;

void makeDoubleFindable() { check(SetDllDirectoryA(dllDirectory.c_str()) != 0, "SetDllDirectoryA failed"); }

// A full start that the rest of a scenario builds on.
void startRuby() {
    Call call = invoke(RubyStart);
    check(boolean(call), "JNIRubyService.start returned false");
    checkLog(call.ruby, kInitialise, "start's calls into the interpreter");
}

void startHello() {
    Call call = invoke(HelloStart);
    checkNothingThrown(call);
    check(boolean(call), "JNIHelloService.start returned false");
}

Call hello(const std::string& bytes) { return invoke(HelloJNI, jvm->newArray(bytes)); }

std::string range(int from, int to) {
    std::string out;
    for (int c = from; c <= to; ++c) out += static_cast<char>(c);
    return out;
}

// ---- scenarios -------------------------------------------------------------

void startStop() {
    step = "stop and fail before any start";
    Call call = invoke(RubyStop);
    check(!boolean(call), "stop before start returned true");
    checkNothingThrown(call);
    checkLog(call.loader, {}, "loader calls of stop before start");
    call = invoke(RubyFail);
    checkNothingThrown(call);
    checkLog(call.loader, {}, "loader calls of fail");

    step = "start with the interpreter library absent";
    call = invoke(RubyStart);
    check(!boolean(call), "start returned true without an interpreter library");
    checkNothingThrown(call);
    checkLog(call.loader, {kLoad + " -> missing"}, "loader calls");

    step = "start with the interpreter library present";
    makeDoubleFindable();
    call = invoke(RubyStart);
    check(boolean(call), "start returned false");
    checkNothingThrown(call);
    checkLog(call.loader, concat({kLoad + " -> loaded"}, lookups()), "load, then the lookups in order");
    checkLog(call.ruby, kInitialise, "calls into the interpreter");

    step = "fail while started";
    call = invoke(RubyFail);
    checkNothingThrown(call);
    checkLog(call.ruby, {}, "calls into the interpreter");

    step = "stop";
    call = invoke(RubyStop);
    check(boolean(call), "stop returned false");
    checkLog(call.ruby, {"ruby_finalize"}, "calls into the interpreter");
    checkLog(call.loader, {"FreeLibrary -> 1"}, "loader calls");
    check(!doubleMapped(), "the interpreter library is still mapped after stop");

    step = "start again once the library is gone";
    call = invoke(RubyStart);
    check(boolean(call), "start after a full unload returned false");
    checkLog(call.ruby, kInitialise, "calls into the interpreter");
    check(boolean(invoke(RubyStop)), "second stop returned false");
    check(!boolean(invoke(RubyStop)), "stop after stop returned true");
}

void missingEntryPoint() {
    makeDoubleFindable();
    for (const char* entry : kEntryPoints) {
        step = std::string("start with ") + entry + " missing";
        hiddenEntry = entry;
        size_t logged = jvm->refusals.size();
        Call call = invoke(RubyStart);
        check(!boolean(call), "start returned true");
        checkNothingThrown(call);
        // Why, handed to Java's logging too.
        check(jvm->refusals.size() == logged + 1 &&
                  jvm->refusals.back().find(entry) != std::string::npos,
              "NativeReport.refused was not handed why");
        checkLog(call.ruby, {}, "calls into the interpreter");
        // The lookups may stop at the gap or go on; either way they keep the
        // order, reach the gap, and the library is released.
        Log looked = only(call.loader, {"GetProcAddress "});
        Log expected = lookups();
        expected.resize(looked.size() <= expected.size() ? looked.size() : expected.size());
        checkLog(looked, expected, "lookups");
        check(std::find(looked.begin(), looked.end(), "GetProcAddress " + hiddenEntry) != looked.end(),
              "the missing entry point was never looked up");
        check(!call.loader.empty() && call.loader.back() == "FreeLibrary -> 1", "the library was not released");
        check(!doubleMapped(), "the interpreter library is still mapped");
    }
    step = "start with every entry point present";
    hiddenEntry.clear();
    startRuby();
    check(boolean(invoke(RubyStop)), "stop returned false");
}

void restartWhileMapped() {
    makeDoubleFindable();
    step = "stop while the harness also holds the library";
    startRuby();
    HMODULE pin = LoadLibraryA(kDoubleName);
    check(!boolean(invoke(RubyStop)), "stop returned true though the harness keeps the library mapped");
    check(doubleMapped(), "the harness's own load of the library was released too");

    step = "start while the finalised interpreter is still mapped";
    size_t logged = jvm->refusals.size();
    Call call = invoke(RubyStart);
    check(!boolean(call), "start returned true: Ruby 1.8 would be initialised twice");
    checkNothingThrown(call);
    check(jvm->refusals.size() == logged + 1 &&
              jvm->refusals.back().find("initialised before") != std::string::npos,
          "NativeReport.refused was not handed why");
    checkLog(call.ruby, {}, "calls into the interpreter");
    FreeLibrary(pin);
    check(!doubleMapped(), "the refused start kept a load of the library");

    step = "start once the library is gone";
    startRuby();
    check(boolean(invoke(RubyStop)), "stop returned false");
}

// Each life leaks what 1.8 would: more lives than the 32-bit address space
// holds, unless what a life took goes with its library.
// Each life leaks 128 MiB and keeps two handles open, as 1.8's do: both go
// with the life, and no handle but those.
void lives() {
    makeDoubleFindable();
    constexpr int kLives = 24;
    host.leakPerLife = 128u << 20;
    for (int life = 1; life <= kLives && failed == 0; ++life) {
        step = "life " + std::to_string(life) + " of " + std::to_string(kLives) + ", each leaking 128 MiB";
        startRuby();
        check(boolean(invoke(RubyStop)), "stop returned false");
        DWORD flags = 0;
        check(!GetHandleInformation(host.keptForLife[0], &flags), "the interpreter's thread handle is still open");
        check(!GetHandleInformation(host.keptForLife[1], &flags), "the interpreter's event is still open");
        check(GetHandleInformation(host.madeAfterClose, &flags), "a handle made after the interpreter closed its own was closed");
        CloseHandle(host.madeAfterClose);
    }
    host.leakPerLife = 0;
}

void releaseRefused() {
    makeDoubleFindable();
    startRuby();
    startHello();

    step = "stop when the platform refuses to release the library";
    releaseBeforeFree = true;
    Call call = invoke(RubyStop);
    releaseBeforeFree = false;
    check(!boolean(call), "stop returned true though FreeLibrary failed");
    checkNothingThrown(call);
    checkLog(call.loader, {"FreeLibrary -> 0"}, "loader calls");

    step = "the manager is stopped all the same";
    checkThrown(hello("x"), "java/lang/IllegalStateException", "");
    check(!boolean(invoke(RubyStop)), "a second stop returned true");
    startRuby();
    check(boolean(invoke(RubyStop)), "stop returned false");
}

void cycle() {
    makeDoubleFindable();
    step = "JNIRubyService.start";
    startRuby();

    step = "JNIHelloService.start";
    Call call = invoke(HelloStart);
    checkNothingThrown(call);
    check(boolean(call), "returned false");
    checkLog(only(call.ruby, {"rb_require", "rb_eval_string", "rb_gc_"}), {"rb_require HelloService.rb",
                                                            "rb_eval_string HelloService.instance",
                                                            "rb_gc_register_address"},
             "interpreter calls");
    checkLog(only(call.ruby, {"call "}), {"call HelloService.start()"}, "Ruby method calls");

    step = "helloJNI";
    call = hello("JNI");
    checkNothingThrown(call);
    check(bytesOf(call) == "Hello, JNI", "result \"" + escapeBytes(bytesOf(call)) + "\"");
    checkLog(only(call.ruby, {"call "}), {"call HelloService.hello(\"JNI\")"}, "Ruby method calls");

    step = "JNIHelloService.fail";
    call = invoke(HelloFail);
    checkThrown(call, "RubyException", "failed on purpose");
    if (call.thrown && call.thrown->fields.size() == 3) {
        check(call.thrown->fields[0] == "RuntimeError", "Ruby class \"" + call.thrown->fields[0] + "\"");
        check(call.thrown->fields[2] == "HelloService.rb:21:in `fail'\nHelloService.rb:4",
              "backtrace \"" + escapeBytes(call.thrown->fields[2]) + "\"");
    }
    Log calls = only(call.ruby, {"call "});
    check(!calls.empty() && calls.front() == "call HelloService.fail()", "fail was not called first");
    check(rubyErrinfo() == 4, "ruby_errinfo was not reset to nil");

    step = "helloJNI after a Ruby error";
    check(bytesOf(hello("again")) == "Hello, again", "the service did not answer");

    step = "JNIHelloService.stop";
    call = invoke(HelloStop);
    checkNothingThrown(call);
    check(boolean(call), "returned false");
    checkLog(only(call.ruby, {"call "}), {"call HelloService.stop()"}, "Ruby method calls");
    checkLog(only(call.ruby, {"rb_gc_"}), {"rb_gc_unregister_address"}, "collector calls");

    step = "JNIRubyService.stop";
    call = invoke(RubyStop);
    check(boolean(call), "returned false");
    checkLog(call.ruby, {"ruby_finalize"}, "calls into the interpreter");
}

void bytes() {
    makeDoubleFindable();
    startRuby();
    startHello();
    std::string large;
    for (int i = 0; i < 70000; ++i) large += static_cast<char>(i * 31);
    struct Row {
        const char* name;
        HelloMode mode;
        std::string input;
        std::string expected;
    } rows[] = {
        {"empty, greeted", HelloMode::Greet, "", "Hello, "},
        {"empty both ways", HelloMode::Echo, "", ""},
        {"one zero byte", HelloMode::Echo, std::string(1, '\0'), std::string(1, '\0')},
        {"zero bytes inside and at the end", HelloMode::Echo, std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
        {"bytes 128 to 255", HelloMode::Echo, range(128, 255), range(128, 255)},
        {"every byte value", HelloMode::Greet, range(0, 255), "Hello, " + range(0, 255)},
        {"70000 bytes", HelloMode::Echo, large, large},
    };
    for (const Row& row : rows) {
        step = std::string("helloJNI: ") + row.name;
        host.helloMode = row.mode;
        Call call = hello(row.input);
        checkNothingThrown(call);
        std::string actual = bytesOf(call);
        check(actual == row.expected, "got " + std::to_string(actual.size()) + " bytes \"" +
                                          escapeBytes(actual.substr(0, 40)) + "\"");
        checkLog(only(call.ruby, {"call "}), {"call HelloService.hello(\"" + escapeBytes(row.input) + "\")"},
                 "what Ruby received");
    }
}

void rubyErrors() {
    makeDoubleFindable();
    startRuby();

    step = "JNIHelloService.start when the script can't be required";
    host.requireFails = true;
    Call call = invoke(HelloStart);
    host.requireFails = false;
    checkThrown(call, "RubyException", "no such file to load -- HelloService.rb");
    if (call.thrown && call.thrown->fields.size() == 3)
        check(call.thrown->fields[0] == "LoadError", "Ruby class \"" + call.thrown->fields[0] + "\"");
    check(rubyErrinfo() == 4, "ruby_errinfo was not reset to nil");
    checkThrown(hello("x"), "java/lang/IllegalStateException", "");
    startHello();

    struct Row {
        const char* name;
        HelloMode mode;
        bool noBacktrace;
        const char* rubyClass;  // null: no exception, the result is expected
        const char* fragment;   // of the Ruby message, or the result
        const char* backtrace;
    } rows[] = {
        {"hello returns a Fixnum", HelloMode::Fixnum, false, "TypeError", "Fixnum", ""},
        {"hello returns nil", HelloMode::Nil, false, "TypeError", "NilClass", ""},
        {"hello returns an object without to_str", HelloMode::Opaque, false, "TypeError", "Opaque", ""},
        {"hello returns an object with to_str", HelloMode::Convertible, false, nullptr, "Hello, converted", ""},
        {"hello raises", HelloMode::Raise, false, "ArgumentError", "hello refused",
         "HelloService.rb:21:in `fail'\nHelloService.rb:4"},
        {"hello raises with no backtrace", HelloMode::Raise, true, "ArgumentError", "hello refused", ""},
    };
    for (const Row& row : rows) {
        step = std::string("helloJNI: ") + row.name;
        host.helloMode = row.mode;
        host.noBacktrace = row.noBacktrace;
        call = hello("bytes");
        host.noBacktrace = false;
        if (row.rubyClass == nullptr) {
            checkNothingThrown(call);
            check(bytesOf(call) == row.fragment, "result \"" + escapeBytes(bytesOf(call)) + "\"");
        } else {
            checkThrown(call, "RubyException", row.fragment);
            if (call.thrown && call.thrown->fields.size() == 3) {
                check(call.thrown->fields[0] == row.rubyClass, "Ruby class \"" + call.thrown->fields[0] + "\"");
                check(call.thrown->fields[2] == row.backtrace,
                      "backtrace \"" + escapeBytes(call.thrown->fields[2]) + "\"");
            }
        }
        if (row.mode != HelloMode::Raise)
            check(!only(call.ruby, {"rb_check_string_type "}).empty(),
                  "a non-String result was not offered to rb_check_string_type");
        check(rubyErrinfo() == 4, "ruby_errinfo was not reset to nil");
        host.helloMode = HelloMode::Greet;
        check(bytesOf(hello("after")) == "Hello, after", "the service did not answer afterwards");
    }

    step = "helloJNI when Java can't make the result array";
    jvm->refuseNewByteArray = true;
    call = hello("bytes");
    jvm->refuseNewByteArray = false;
    checkThrown(call, "java/lang/OutOfMemoryError", "Java heap space");
}

void misuse() {
    makeDoubleFindable();
    struct Row {
        const char* name;
        Native native;
        bool nullArray;
        const char* thrown;
    };
    auto run = [](const Row* rows, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            step = rows[i].name;
            Call call = invoke(rows[i].native, rows[i].nullArray ? nullptr : jvm->newArray("x"));
            checkThrown(call, rows[i].thrown, "");
            check(!call.thrown || neutral(rows[i].native, call), "returned a non-neutral value with an exception");
            checkLog(only(call.ruby, {"call "}), {}, "Ruby method calls");
        }
    };
    const char* const state = "java/lang/IllegalStateException";
    const Row beforeRuby[] = {
        {"JNIHelloService.start before JNIRubyService.start", HelloStart, false, state},
        {"JNIHelloService.stop before JNIRubyService.start", HelloStop, false, state},
        {"JNIHelloService.fail before JNIRubyService.start", HelloFail, false, state},
        {"helloJNI before JNIRubyService.start", HelloJNI, false, state},
    };
    run(beforeRuby, sizeof(beforeRuby) / sizeof(beforeRuby[0]));

    startRuby();
    const Row beforeHello[] = {
        {"JNIHelloService.stop before JNIHelloService.start", HelloStop, false, state},
        {"JNIHelloService.fail before JNIHelloService.start", HelloFail, false, state},
        {"helloJNI before JNIHelloService.start", HelloJNI, false, state},
    };
    run(beforeHello, sizeof(beforeHello) / sizeof(beforeHello[0]));

    startHello();
    const Row started[] = {
        {"helloJNI with a null array", HelloJNI, true, "java/lang/NullPointerException"},
    };
    run(started, sizeof(started) / sizeof(started[0]));

    check(boolean(invoke(RubyStop)), "stop returned false");
    const Row afterStop[] = {
        {"helloJNI after JNIRubyService.stop", HelloJNI, false, state},
        {"JNIHelloService.start after JNIRubyService.stop", HelloStart, false, state},
    };
    run(afterStop, sizeof(afterStop) / sizeof(afterStop[0]));
}

// sample.vantrel.ruby names the interpreter library, by path, in place of
// the search for msvcrt-ruby18.dll; empty, it is as if unset.
void named() {
    const std::string path = dllDirectory + "\\" + kDoubleName;
    step = "start with the library that sample.vantrel.ruby names";
    jvm->properties["sample.vantrel.ruby"] = path;
    Call call = invoke(RubyStart);
    check(boolean(call), "start returned false");
    checkNothingThrown(call);
    check(!call.loader.empty() && call.loader.front() == "LoadLibraryA " + path + " -> loaded",
          "the named library was not the one loaded");
    checkLog(call.ruby, kInitialise, "calls into the interpreter");
    check(boolean(invoke(RubyStop)), "stop returned false");

    step = "start with sample.vantrel.ruby naming a missing file";
    jvm->properties["sample.vantrel.ruby"] = dllDirectory + "\\missing.dll";
    call = invoke(RubyStart);
    check(!boolean(call), "start returned true");
    checkNothingThrown(call);
    checkLog(call.loader, {"LoadLibraryA " + dllDirectory + "\\missing.dll -> missing"}, "loader calls");

    step = "start with sample.vantrel.ruby empty, the double not on the search path";
    jvm->properties["sample.vantrel.ruby"] = "";
    call = invoke(RubyStart);
    check(!boolean(call), "start returned true");
    checkLog(call.loader, {kLoad + " -> missing"}, "loader calls");
}

struct Scenario {
    const char* name;
    void (*run)();
} const kScenarios[] = {
    {"start-stop", startStop},
    {"missing-entry-point", missingEntryPoint},
    {"restart-while-mapped", restartWhileMapped},
    {"lives", lives},
    {"release-refused", releaseRefused},
    {"named-interpreter", named},
    {"cycle", cycle},
    {"bytes", bytes},
    {"ruby-errors", rubyErrors},
    {"misuse", misuse},
};

// Wine takes Windows paths; CTest hands over Unix ones (Z: is the Unix root).
std::string windowsPath(std::string path) {
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

LONG WINAPI crashed(EXCEPTION_POINTERS* info) {
    std::printf("FAIL [%s] crashed: exception 0x%08lx at %p\n", step.c_str(), info->ExceptionRecord->ExceptionCode,
                info->ExceptionRecord->ExceptionAddress);
    std::fflush(stdout);
    ExitProcess(5);
}

}  // namespace

int main(int argc, char** argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(crashed);
    const Scenario* scenario = nullptr;
    for (const Scenario& s : kScenarios)
        if (argc == 4 && std::strcmp(argv[3], s.name) == 0) scenario = &s;
    if (scenario == nullptr) {
        std::fprintf(stderr, "usage: harness <sample.vantrel.dll> <double folder> <scenario>\nscenarios:");
        for (const Scenario& s : kScenarios) std::fprintf(stderr, " %s", s.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    dllDirectory = windowsPath(argv[2]);

    step = "load the library";
    HMODULE library = LoadLibraryA(windowsPath(argv[1]).c_str());
    if (!check(library != nullptr, "LoadLibraryA(" + windowsPath(argv[1]) + ") failed")) return 1;
    for (int n = 0; n < kNatives; ++n) {
        std::string plain = kNativeNames[n].plain;
        std::string decorated = plain + "@" + std::to_string(kNativeNames[n].argumentBytes);
        FARPROC a = GetProcAddress(library, plain.c_str());
        FARPROC b = GetProcAddress(library, decorated.c_str());
        check(a != nullptr, plain + " is not exported");
        check(b != nullptr, decorated + " is not exported");
        check(a == b, plain + " and " + decorated + " are different functions");
        natives[n] = reinterpret_cast<const void*>(a ? a : b);
    }
    bool hooked = patchImport(library, "kernel32.dll", "LoadLibraryA", reinterpret_cast<void*>(&loadLibraryHook)) &
                  patchImport(library, "kernel32.dll", "GetProcAddress", reinterpret_cast<void*>(&getProcAddressHook)) &
                  patchImport(library, "kernel32.dll", "FreeLibrary", reinterpret_cast<void*>(&freeLibraryHook));
    check(hooked, "the library does not import LoadLibraryA, GetProcAddress and FreeLibrary from kernel32");
    if (failed != 0) return 1;

    FakeJvm fake;
    jvm = &fake;
    receiver = fake.newArray("");  // stands for the Java object; never looked at
    step = scenario->name;
    scenario->run();

    std::printf("%s: %d passed, %d failed\n", scenario->name, passed, failed);
    return failed == 0 ? 0 : 1;
}
