// Process-wide memory allocator settings.
#pragma once

namespace kv::platform {

// Every push to the page builds and frees several megabytes; keep that memory in the process
// instead of handing it back to the kernel after each push and faulting it in again for the
// next, which costs more than building the push itself. Also caps the number of allocator
// arenas, so the many short-lived worker threads do not each keep such a reserve. Call once,
// first thing in main.
void tuneAllocator();

}  // namespace kv::platform
