// A fixed table of nonzero values that any thread may add and remove
// without a lock, and that a signal handler or a forked child may read.
#pragma once

#include <atomic>

namespace platform {

template <class Value, int kSlots>
class SlotTable {
public:
    // The slot now holding value; null when the table is full. Storing 0
    // into the slot removes the value.
    std::atomic<Value>* add(Value value) {
        for (int i = 0; i < kSlots; ++i) {
            Value free = 0;
            if (!slots[i].compare_exchange_strong(free, value)) continue;
            // Raise the high-water mark to cover this slot. Readers scan
            // only below it, so a table that has only ever held a few values
            // costs a few loads to search, even from a signal handler; it
            // never drops, so a reader can't miss a slot taken before it
            // looked.
            int seen = used.load();
            while (seen < i + 1 && !used.compare_exchange_weak(seen, i + 1)) {
            }
            return &slots[i];
        }
        return nullptr;
    }
    std::atomic<Value>* find(Value value) {
        int seen = used.load(std::memory_order_acquire);
        for (int i = 0; i < seen; ++i)
            if (slots[i].load(std::memory_order_relaxed) == value) return &slots[i];
        return nullptr;
    }
    template <class Visit>
    void forEach(Visit&& visit) {
        int seen = used.load(std::memory_order_acquire);
        for (int i = 0; i < seen; ++i) {
            Value value = slots[i].load(std::memory_order_relaxed);
            if (value != 0) visit(slots[i], value);
        }
    }

private:
    std::atomic<Value> slots[kSlots] = {};
    std::atomic<int> used{0};  // slots ever taken, from the first
};

}  // namespace platform
