// Entry of the benchmarks that measure the back end's own code: the program's allocator
// settings first, so the figures are the program's.
#include <benchmark/benchmark.h>

#include "platform/memory.h"

int main(int argc, char** argv) {
    kv::platform::tuneAllocator();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
