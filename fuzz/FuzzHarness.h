#pragma once

// Fuzz harnesses: one per parser of input from outside (a peer's frames and
// answers, files, the command line). A harness is a function over one input
// that must neither crash nor leak, whatever the bytes:
//
//   VANTOR_FUZZ_HARNESS(name)
//   {
//       parse(data, size);
//       return 0;
//   }
//
// Built with the fuzz preset, each harness is a fuzzer of its own (fuzz_<name>,
// see scripts/fuzz); in every other build all harnesses go into fuzz_replay,
// which runs each over its corpus in fuzz/corpus/<name>/.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

using Entry = int (*)(const uint8_t *data, size_t size);

struct Harness
{
    std::string name;
    Entry entry;
};

// Every harness linked into this program, in no particular order.
const std::vector<Harness> &harnesses();

struct Registration
{
    Registration(const char *name, Entry entry);
};

// Once per process, before the first input: a Qt application object, Qt's
// messages kept quiet, and HOME and the XDG folders in a folder of the
// process's own, so that harnesses that read or write files touch nothing else.
void prepare();

// The folder prepare() made.
const std::string &scratchFolder();

} // namespace fuzz

#define VANTOR_FUZZ_HARNESS(name)                                                                  \
    static int vantorFuzz_##name(const uint8_t *data, size_t size);                                \
    static const fuzz::Registration vantorFuzzRegistration_##name(#name, vantorFuzz_##name);       \
    static int vantorFuzz_##name(const uint8_t *data, size_t size)
