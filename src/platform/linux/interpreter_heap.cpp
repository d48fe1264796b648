// The interpreter allocates from the process's allocator, as any library
// does: what it frees when it finalises goes back there, and what it keeps
// stays with the mapped library.
#include "platform/interpreter_heap.h"

namespace platform {

void InterpreterHeap::adopt(HINSTANCE) {}

void InterpreterHeap::release(bool) {}

}  // namespace platform
