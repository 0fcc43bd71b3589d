#pragma once

// A scripted client of the local client API, written from the frame format: it sends
// raw bytes or frames and reads frames back with deadlines.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace burrowd::test {

using namespace std::chrono_literals;

struct Frame
{
    uint16_t type = 0;
    std::string payload; // after the type field
};

// Builds a payload field by field.
class Payload
{
public:
    Payload &U8(uint8_t value);
    Payload &U16(uint16_t value);   // little-endian
    Payload &U16Be(uint16_t value); // network order
    Payload &U32(uint32_t value);   // little-endian
    Payload &Bytes(const std::string &bytes);
    Payload &Address(const uint8_t address[16]);
    Payload &String(const std::string &text); // text and a zero byte
    const std::string &Text() const { return bytes_; }
    operator const std::string &() const { return bytes_; }

private:
    std::string bytes_;
};

// A whole frame: length, type, payload.
std::string FrameBytes(uint16_t type, const std::string &payload);

class ApiClient
{
public:
    ApiClient() = default;
    ~ApiClient();
    ApiClient(const ApiClient &) = delete;
    ApiClient &operator=(const ApiClient &) = delete;

    // Connects to [::1]:port; receiveBuffer, when not 0, is the socket's receive buffer.
    bool Connect(uint16_t port, int receiveBuffer = 0);
    // Reads the port from a rendezvous file (a sockaddr_in6) and connects.
    bool ConnectByRendezvous(const std::string &path);
    void Close();
    int Fd() const { return fd_; }

    bool SendRaw(const std::string &bytes);
    bool Send(uint16_t type, const std::string &payload = std::string());

    // The next frame; false when none came within the time or the connection ended.
    bool Next(Frame &frame, std::chrono::milliseconds timeout = 20s);
    // Reads the greeting: type 0 (version), the replayed type 8 frames, type 1.
    bool Greeting(std::vector<Frame> *transports = nullptr, std::string *ownAddress = nullptr);
    // Skips frames until one of the type arrives.
    bool WaitFor(uint16_t type, Frame &frame, std::chrono::milliseconds timeout = 20s);
    // True when Burrowd ended its sending direction (or the connection) before any
    // further frame; false when a frame came or nothing happened in the time.
    bool SeesEnd(std::chrono::milliseconds timeout = 20s);
    // True when no byte arrives within the time.
    bool Quiet(std::chrono::milliseconds time);

private:
    bool Fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
    size_t read_ = 0; // bytes of buffer_ already taken
    bool ended_ = false;
};

} // namespace burrowd::test
