// Where the interpreter's memory comes from. On Linux, the process's
// allocator, as for any library: nothing to do. On Windows, Ruby 1.8 frees
// neither its object heaps nor what its objects hold when it finalises, so
// what a life took would stay taken after its DLL is unloaded, and a 32-bit
// process runs out of address space after a few lives. The DLL's malloc,
// calloc, realloc and free, and those of the extensions it loads, go to a
// heap of its own instead, which goes as a whole once the DLL is unmapped.
// Blocks that the C runtime made (before the heap, or for itself: strdup)
// go back to the C runtime. The handles the DLL makes for itself and never
// closes (its main thread's, its interrupt events, its unwaited children's)
// are closed once it is unmapped.
#pragma once

#include "platform.h"

namespace platform {

class InterpreterHeap {
public:
    // After the interpreter's library is loaded, before it initialises.
    // Where no heap can be made the interpreter allocates as before.
    void adopt(HINSTANCE interpreter);
    // After its library was freed: when unmapped, everything it allocated
    // goes; while it stays mapped, so does its memory.
    void release(bool unmapped);
};

}  // namespace platform
