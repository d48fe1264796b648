// Collector roots for the values that only the library holds between calls
// into Ruby. Ruby's collector scans the interpreter's stack, not the
// caller's, so a held value sits in one of these registered slots until
// its Held ends.
#pragma once

#include <stdexcept>

#include "ruby/ruby_series.h"

class RootPool {
public:
    // The most held at once is three: an exchange's argument and answer,
    // and the exception that its call raised while its class, message and
    // backtrace are read. One more is spare; each slot costs a collector
    // root for the interpreter's whole life.
    static constexpr int kSlots = 4;

    VALUE* begin() { return slots; }
    VALUE* end() { return slots + kSlots; }

    class Held {
    public:
        // Throws std::logic_error when every slot is taken.
        Held(RootPool& pool, VALUE value) : pool(pool), index(pool.take(value)) {}
        ~Held() { pool.give(index); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        VALUE value() const { return pool.slots[index]; }
        void replace(VALUE value) { pool.slots[index] = value; }
        VALUE* address() const { return &pool.slots[index]; }

    private:
        RootPool& pool;
        int index;
    };

private:
    int take(VALUE value) {
        int index = 0;
        while (index < kSlots && busy[index]) ++index;
        if (index == kSlots) throw std::logic_error("too many Ruby values held at once");
        busy[index] = true;
        slots[index] = value;
        return index;
    }
    void give(int index) {
        slots[index] = ruby_series::nil();
        busy[index] = false;
    }

    VALUE slots[kSlots] = {};
    bool busy[kSlots] = {};
};
