// The Ruby floor: HelloService#hello called from a C program that embeds
// Ruby directly, in a process of its own with no JVM in it. Each call makes
// what the bridge makes: a String of the payload, the method name interned
// (through the function, not the header's caching macro), the call, and a
// copy of the result's bytes out. One rb_protect around each round's loop.
//
//   vantrel-bench-ruby ROUNDS ROUND_MS SIZE...
//
// Run in the folder holding HelloService.rb. Prints one line a size:
//   RUBY_FLOOR <size> <median ns> <min ns> <max ns> <iterations> <answer bytes>
#include <ruby.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

VALUE service = Qnil;
std::vector<char> sink;  // where result bytes are copied, reused across calls

long now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

struct Loop {
    const char* data;
    long length;
    long iterations;
    long checked;  // bytes read back, so that nothing is optimised away
};

VALUE loopBody(VALUE argument) {
    Loop& loop = *reinterpret_cast<Loop*>(argument);
    for (long i = 0; i < loop.iterations; ++i) {
        volatile VALUE string = rb_str_new(loop.data, loop.length);
        VALUE argumentValue = string;
        VALUE result = rb_funcallv(service, (rb_intern)("hello"), 1, &argumentValue);
        if (!RB_TYPE_P(result, T_STRING)) {
            loop.checked = -1;
            return Qnil;
        }
        auto length = static_cast<size_t>(RSTRING_LEN(result));
        if (sink.size() < length) sink.resize(length);
        if (length != 0) memcpy(sink.data(), RSTRING_PTR(result), length);
        loop.checked += static_cast<long>(length);
    }
    return Qnil;
}

// Nanoseconds for iterations calls; exits when Ruby raised.
long timeLoop(const std::vector<char>& payload, long iterations, long* answer) {
    Loop loop{payload.data(), static_cast<long>(payload.size()), iterations, 0};
    int state = 0;
    long start = now();
    rb_protect(&loopBody, reinterpret_cast<VALUE>(&loop), &state);
    long elapsed = now() - start;
    if (state != 0 || loop.checked < 0) {
        std::fprintf(stderr, "the Ruby floor's call failed\n");
        std::exit(1);
    }
    if (answer != nullptr && iterations > 0) *answer = loop.checked / iterations;
    return elapsed;
}

// As Bench.java calibrates: grow n until a round takes a tenth of the
// target, then scale it twice.
long calibrate(const std::vector<char>& payload, long roundNanos) {
    long n = 1;
    while (true) {
        long t = timeLoop(payload, n, nullptr);
        if (t >= roundNanos / 10) break;
        n *= t < roundNanos / 1000 ? 16 : 4;
    }
    long estimate = std::max(1L, static_cast<long>(static_cast<double>(n) * roundNanos / timeLoop(payload, n, nullptr)));
    return std::max(1L, static_cast<long>(static_cast<double>(estimate) * roundNanos / timeLoop(payload, estimate, nullptr)));
}

long parseSize(const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end == 'K' || *end == 'k') value *= 1024;
    if (*end == 'M' || *end == 'm') value *= 1024 * 1024;
    return value;
}

VALUE prepare(VALUE) {
    rb_eval_string("$LOAD_PATH.push('.') unless $LOAD_PATH.include?('.'); require 'HelloService.rb'");
    service = rb_eval_string("HelloService.instance");
    rb_funcallv(service, rb_intern("start"), 0, nullptr);
    return Qnil;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ROUNDS ROUND_MS SIZE...\n", argv[0]);
        return 2;
    }
    int rounds = std::atoi(argv[1]);
    long roundNanos = std::atol(argv[2]) * 1000000L;

    // As the library starts Ruby: core library complete, gems and RUBYOPT off.
    int rubyArgc = 0;
    char** rubyArgv = nullptr;
    ruby_sysinit(&rubyArgc, &rubyArgv);
    RUBY_INIT_STACK;
    ruby_init();
    static char program[] = "ruby", disable[] = "--disable=gems,rubyopt", script[] = "-e", source[] = "";
    char* options[] = {program, disable, script, source, nullptr};
    int status = 0;
    if (!ruby_executable_node(ruby_options(4, options), &status)) return 1;
    rb_gc_register_address(&service);
    int state = 0;
    rb_protect(&prepare, Qnil, &state);
    if (state != 0) {
        std::fprintf(stderr, "HelloService.rb could not be started\n");
        return 1;
    }

    for (int i = 3; i < argc; ++i) {
        long size = parseSize(argv[i]);
        std::vector<char> payload(static_cast<size_t>(size));
        for (long b = 0; b < size; ++b) payload[static_cast<size_t>(b)] = static_cast<char>(b * 31 + 7);
        long iterations = calibrate(payload, roundNanos);
        long answer = 0;
        timeLoop(payload, iterations, &answer);  // warm-up round
        std::vector<double> perCall;
        for (int r = 0; r < rounds; ++r)
            perCall.push_back(static_cast<double>(timeLoop(payload, iterations, nullptr)) / static_cast<double>(iterations));
        std::vector<double> sorted = perCall;
        std::sort(sorted.begin(), sorted.end());
        size_t n = sorted.size();
        double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        std::printf("RUBY_FLOOR %ld %.1f %.1f %.1f %ld %ld\n", size, median, sorted.front(), sorted.back(), iterations,
                    answer);
        std::fflush(stdout);
    }
    return ruby_cleanup(0);
}
