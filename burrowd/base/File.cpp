/*
 * Writes bytes either straight to a descriptor or through a gzip compressor into another File.
 * Printf formats on the stack and goes through the virtual Write, so it works for both sinks.
 * File_gzip collects deflate output in out_ and passes it to inner_ when the buffer runs low, on
 * Flush and at destruction. Once the stream is finished, or if zlib failed to start, it accepts no
 * more data.
 */
#include "File.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace burrowd {

long File::Read(void *, size_t)
{
    return -1;
}

int File::Printf(const char *format, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0)
        return length;
    // vsnprintf returns the length the full text would have: for 5000 characters, 4095 are written
    // and 4095 is returned.
    if (length >= static_cast<int>(sizeof buffer))
        length = sizeof buffer - 1;
    Write(buffer, static_cast<size_t>(length));
    return length;
}

File_posix::~File_posix()
{
    if (owned_ && fd_ >= 0)
        close(fd_);
}

bool File_posix::Write(const void *data, size_t length)
{
    // A negative descriptor makes a sink that discards its data and reports success.
    if (fd_ < 0)
        return true;
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (length > 0) {
        const ssize_t written = write(fd_, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

long File_posix::Read(void *data, size_t length)
{
    if (fd_ < 0)
        return -1;
    return static_cast<long>(read(fd_, data, length));
}

void File_posix::Flush()
{
    if (fd_ >= 0)
        fdatasync(fd_);
}

File_gzip::File_gzip(std::unique_ptr<File> inner) : inner_(std::move(inner))
{
    ok_ = deflateInit2(&stream_, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    stream_.next_out = out_;
    stream_.avail_out = sizeof out_;
}

File_gzip::~File_gzip()
{
    if (ok_ && !finished_) {
        Drain(Z_FINISH);
        inner_->Flush();
    }
    if (ok_)
        deflateEnd(&stream_);
}

// Runs deflate until the requested flush is complete, emptying out_ after each round. A failed
// inner write is remembered but does not stop the loop, so the compressor still reaches a
// consistent state.
bool File_gzip::Drain(int flush)
{
    bool good = true;
    for (;;) {
        const int result = deflate(&stream_, flush);
        const size_t produced = sizeof out_ - stream_.avail_out;
        const bool full = stream_.avail_out == 0;
        if (produced > 0 && !inner_->Write(out_, produced))
            good = false;
        stream_.next_out = out_;
        stream_.avail_out = sizeof out_;
        if (result == Z_STREAM_END) {
            finished_ = true;
            return good;
        }
        if (result != Z_OK && result != Z_BUF_ERROR)
            return false;
        // This happens, for example, on a second Flush with no data in between; Flush ignores the
        // result.
        if (result == Z_BUF_ERROR && produced == 0)
            return false; // no progress possible
        // A sync flush is complete once deflate leaves room in the buffer; a finish
        // goes on until the stream end.
        if (flush != Z_FINISH && !full)
            return good;
    }
}

bool File_gzip::Write(const void *data, size_t length)
{
    if (!ok_ || finished_)
        return false;
    bool good = true;
    stream_.next_in = static_cast<Bytef *>(const_cast<void *>(data));
    stream_.avail_in = static_cast<uInt>(length);
    while (stream_.avail_in > 0) {
        if (deflate(&stream_, Z_NO_FLUSH) != Z_OK)
            return false;
        // Emptying the buffer early means each deflate call starts with at least 512 free bytes,
        // so it can always make progress.
        if (stream_.avail_out < 512) {
            if (!inner_->Write(out_, sizeof out_ - stream_.avail_out))
                good = false;
            stream_.next_out = out_;
            stream_.avail_out = sizeof out_;
        }
    }
    return good;
}

void File_gzip::Flush()
{
    if (!ok_ || finished_)
        return;
    Drain(Z_SYNC_FLUSH);
    inner_->Flush();
}

} // namespace burrowd
