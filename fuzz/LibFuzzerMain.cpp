// The entry of a libFuzzer program built from one harness.
#include "FuzzHarness.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (fuzz::harnesses().size() != 1) {
        std::fprintf(stderr, "a fuzzer program holds exactly one harness\n");
        std::abort();
    }
    fuzz::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::harnesses().front().entry(data, size);
}
