#include <malloc.h>

#include "platform/memory.h"

namespace kv::platform {

void tuneAllocator() {
    mallopt(M_ARENA_MAX, 2);
    // Blocks of a push (the row list, its JSON) come from the heap, not from fresh mappings...
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // ...and the heap is trimmed only when far more than a push is free at its top.
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace kv::platform
