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

#include <algorithm>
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
// messages kept quiet, and HOME, the XDG folders and the programs' data,
// runtime and machine-wide folders in a folder of the process's own (in
// /dev/shm when there is one, removed at exit), so that harnesses that read
// or write files touch nothing else; no session bus.
void prepare();

// The folder prepare() made.
const std::string &scratchFolder();

// Takes an input apart into the values of a structured one (records, calls,
// fields); past the end every value is zero or empty.
class Reader
{
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    uint32_t u32() { return uint32_t(u16() | uint32_t(u16()) << 16); }
    // A text of as many bytes as its length byte says (fewer at the end).
    std::string text() { return bytes(byte()); }
    // A text of as many bytes as its 16-bit length says (fewer at the end).
    std::string longText() { return bytes(u16()); }
    std::string bytes(size_t count)
    {
        count = std::min(count, size_ - std::min(at_, size_));
        std::string out(reinterpret_cast<const char *>(data_ + at_), count);
        at_ += count;
        return out;
    }
    std::string rest() { return bytes(size_); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

} // namespace fuzz

#define VANTOR_FUZZ_HARNESS(name)                                                                  \
    static int vantorFuzz_##name(const uint8_t *data, size_t size);                                \
    static const fuzz::Registration vantorFuzzRegistration_##name(#name, vantorFuzz_##name);       \
    static int vantorFuzz_##name(const uint8_t *data, size_t size)
