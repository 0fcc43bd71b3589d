#pragma once

// Byte sinks of the trace log: a plain file descriptor and a gzip stream over another
// File.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <zlib.h>

namespace burrowd {

class File
{
public:
    virtual ~File() = default;
    virtual bool Write(const void *data, size_t length) = 0;
    virtual long Read(void *data, size_t length);
    virtual long Seek() { return -1; } // not supported by any sink
    // Formats into a 4096-byte buffer and writes the result; returns its length.
    int Printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    virtual void Flush() {}
};

class File_posix : public File
{
public:
    File_posix(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~File_posix() override;
    bool Write(const void *data, size_t length) override;
    long Read(void *data, size_t length) override;
    void Flush() override;

private:
    int fd_;
    bool owned_;
};

class File_gzip : public File
{
public:
    // Level 9, gzip wrapper, 32 KiB window, memory level 9.
    explicit File_gzip(std::unique_ptr<File> inner);
    ~File_gzip() override; // finishes the gzip stream
    bool Write(const void *data, size_t length) override;
    // A zlib sync flush: every byte written so far can be read back from the file.
    void Flush() override;
    bool Ok() const { return ok_; }

private:
    bool Drain(int flush);

    std::unique_ptr<File> inner_;
    z_stream stream_{};
    uint8_t out_[4096];
    bool ok_ = false;
    bool finished_ = false;
};

} // namespace burrowd
