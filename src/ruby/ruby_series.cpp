// The layout of each series and how a library says which it is. No Ruby
// headers: the series are facts of their own, and one build reads them all.
#include "ruby/ruby_series.h"

#include <cstdio>
#include <cstring>

namespace ruby_series {

namespace {

#if VANTREL_RUBY18
// The 1.8 object header and String body: flags, class, length, pointer;
// the bytes are never embedded.
constexpr Layout ruby18() {
    Layout layout{};
    layout.qnil = 4;
    layout.qtrue = 2;
    layout.immediateMask = 3;
    layout.typeMask = 0x3f;
    layout.typeString = 0x07;
    layout.heapMask = 0;
    layout.heapWhen = 0;
    layout.lengthWord = 2;
    layout.pointerWord = 3;
    layout.embedWord = 0;
    layout.embedLengthMask = 0;
    layout.embedLengthShift = 0;
    return layout;
}
constexpr Layout kRuby18 = ruby18();
#else
// What the later series share: immediates with one of the low three bits
// set (Flonums on 64-bit), the type in the low five flag bits, a String's
// length and pointer in words 2 and 3 when its bytes live outside the
// object, which a flag says.
constexpr Layout laterSeries() {
    Layout layout{};
    layout.qtrue = 0x14;
    layout.immediateMask = 0x07;
    layout.typeMask = 0x1f;
    layout.typeString = 0x05;
    layout.heapMask = VALUE(1) << 13;
    layout.heapWhen = VALUE(1) << 13;
    layout.lengthWord = 2;
    layout.pointerWord = 3;
    return layout;
}

// Up to 3.1: an embedded String's bytes from word 2, its length in five
// flag bits; nil is 8.
constexpr Layout ruby31() {
    Layout layout = laterSeries();
    layout.qnil = 0x08;
    layout.embedWord = 2;
    layout.embedLengthMask = VALUE(0x1f) << 14;
    layout.embedLengthShift = 14;
    return layout;
}
constexpr Layout kRuby31 = ruby31();

// From 3.2 (variable-width slots): the length is word 2 for either form
// (3.3 moved it out of the union, to the same place) and embedded bytes
// start at word 3; nil became 4.
constexpr Layout ruby32() {
    Layout layout = laterSeries();
    layout.qnil = 0x04;
    layout.embedWord = 3;
    layout.embedLengthMask = 0;
    layout.embedLengthShift = 0;
    return layout;
}
constexpr Layout kRuby32 = ruby32();
#endif

}  // namespace

#if VANTREL_RUBY18
const Series kSeries[] = {
    {"1.8", 1, 8, {"msvcrt-ruby18.dll", nullptr, nullptr}, kRuby18, false},
};
#else
// 3.1 and 3.2 could be built with either String form (USE_RVARGC); start
// checks every series against what its interpreter says.
const Series kSeries[] = {
    {"3.4", 3, 4, {"libruby-3.4.so.3.4", "libruby.so.3.4", nullptr}, kRuby32, true},
    {"3.3", 3, 3, {"libruby-3.3.so.3.3", "libruby.so.3.3", nullptr}, kRuby32, true},
    {"3.2", 3, 2, {"libruby-3.2.so.3.2", "libruby.so.3.2", nullptr}, kRuby32, true},
    {"3.1", 3, 1, {"libruby-3.1.so.3.1", "libruby.so.3.1", nullptr}, kRuby31, true},
};
#endif
const int kSeriesCount = sizeof kSeries / sizeof kSeries[0];

Layout current = kSeries[0].layout;

void use(const Series& series) { current = series.layout; }

std::string knownSeries() {
    std::string names;
    for (int i = 0; i < kSeriesCount; ++i) {
        if (i > 0) names += i + 1 == kSeriesCount ? " and " : ", ";
        names += kSeries[i].name;
    }
    return names;
}

const Series* identify(const char* file, void* (*symbol)(void*, const char*), void* library, std::string& reason) {
    // ruby_version is the release ("3.3.8"); ruby_api_version, from 2.1 on,
    // the series whose interface it has, which is what decides.
    const auto* release = static_cast<const char*>(symbol(library, "ruby_version"));
    const auto* api = static_cast<const int*>(symbol(library, "ruby_api_version"));
    int major = -1;
    int minor = -1;
    std::string named;
    if (release != nullptr) {
        size_t length = strnlen(release, 32);
        named.assign(release, length);
        if (length < 32) std::sscanf(named.c_str(), "%d.%d", &major, &minor);
    }
    if (api != nullptr) {
        major = api[0];
        minor = api[1];
    }
    if (release == nullptr && api == nullptr) {
        reason = std::string(file) + " is not a Ruby interpreter library (it exports no ruby_version)";
        return nullptr;
    }
    for (int i = 0; i < kSeriesCount; ++i) {
        if (kSeries[i].major == major && kSeries[i].minor == minor) return &kSeries[i];
    }
    if (named.empty()) named = std::to_string(major) + "." + std::to_string(minor);
    reason = std::string(file) + " is Ruby " + named + ", a series this library does not read (it reads Ruby " +
             knownSeries() + ")";
    return nullptr;
}

}  // namespace ruby_series
