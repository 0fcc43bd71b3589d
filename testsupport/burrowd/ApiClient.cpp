/*
 * Builds length-prefixed frames, sends them over a loopback TCP socket and cuts the bytes that
 * come back into frames. Received bytes gather in buffer_, with read_ marking how far they are
 * taken; Fill alone reads the socket, and Next, SeesEnd and Quiet decide from the unread rest.
 * Greeting and WaitFor loop over Next, so a frame they pass over is gone for later calls.
 */
#include "burrowd/ApiClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace burrowd::test {

Payload &Payload::U8(uint8_t value)
{
    bytes_ += static_cast<char>(value);
    return *this;
}

Payload &Payload::U16(uint16_t value)
{
    // Low byte first: 0x1F90 goes out as 90 1F, while U16Be sends 1F 90.
    return U8(static_cast<uint8_t>(value)).U8(static_cast<uint8_t>(value >> 8));
}

Payload &Payload::U16Be(uint16_t value)
{
    return U8(static_cast<uint8_t>(value >> 8)).U8(static_cast<uint8_t>(value));
}

Payload &Payload::U32(uint32_t value)
{
    return U16(static_cast<uint16_t>(value)).U16(static_cast<uint16_t>(value >> 16));
}

Payload &Payload::Bytes(const std::string &bytes)
{
    bytes_ += bytes;
    return *this;
}

Payload &Payload::Address(const uint8_t address[16])
{
    bytes_.append(reinterpret_cast<const char *>(address), 16);
    return *this;
}

Payload &Payload::String(const std::string &text)
{
    bytes_ += text;
    bytes_ += '\0';
    return *this;
}

std::string FrameBytes(uint16_t type, const std::string &payload)
{
    // The length counts the two type bytes but not itself: a 4-byte payload gives 6 in a frame of
    // 8 bytes. A payload may hold at most 65533 bytes for the length to fit its 16 bits.
    return Payload().U16(static_cast<uint16_t>(payload.size() + 2)).U16(type).Bytes(payload);
}

ApiClient::~ApiClient()
{
    Close();
}

void ApiClient::Close()
{
    if (fd_ >= 0)
        close(fd_);
    // Connect and the destructor both call Close, so the number is forgotten here lest a second
    // call close a descriptor reused since.
    fd_ = -1;
}

bool ApiClient::Connect(uint16_t port, int receiveBuffer)
{
    Close();
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, as TCP settles its window scaling in the handshake.
    if (fd_ >= 0 && receiveBuffer)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        Close();
        return false;
    }
    return true;
}

bool ApiClient::ConnectByRendezvous(const std::string &path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    sockaddr_in6 address{};
    const bool whole = read(file, &address, sizeof address) == sizeof address;
    close(file);
    // Only the port is used, whatever address the file holds; Connect goes to loopback and turns
    // the port back to network order.
    return whole && address.sin6_family == AF_INET6 && Connect(ntohs(address.sin6_port));
}

bool ApiClient::SendRaw(const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test.
        const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool ApiClient::Send(uint16_t type, const std::string &payload)
{
    return SendRaw(FrameBytes(type, payload));
}

bool ApiClient::Fill(std::chrono::steady_clock::time_point deadline)
{
    if (ended_ || fd_ < 0)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{fd_, POLLIN, 0};
    // Past the deadline poll gets 0 and still reports bytes already waiting.
    if (poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0)
        return false;
    char chunk[65536];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
        ended_ = true;
        return false;
    }
    // Dropping the taken bytes shifts the rest to the front, so read_ must return to 0 with it.
    buffer_.erase(0, read_);
    read_ = 0;
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
}

bool ApiClient::Next(Frame &frame, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t left = buffer_.size() - read_;
        if (left >= 2) {
            const auto *at = reinterpret_cast<const uint8_t *>(buffer_.data()) + read_;
            const size_t length = at[0] | (at[1] << 8);
            // With length 6 a frame needs 8 unread bytes. A partial frame stays in buffer_ for the
            // next round or call; a length under 2 could not cover the type and is never taken.
            if (left >= length + 2 && length >= 2) {
                frame.type = static_cast<uint16_t>(at[2] | (at[3] << 8));
                frame.payload = buffer_.substr(read_ + 4, length - 2);
                read_ += length + 2;
                return true;
            }
        }
        if (!Fill(deadline))
            return false;
    }
}

bool ApiClient::Greeting(std::vector<Frame> *transports, std::string *ownAddress)
{
    Frame frame;
    if (!Next(frame) || frame.type != 0 || frame.payload != Payload().U32(8).Text())
        return false;
    for (;;) {
        if (!Next(frame))
            return false;
        if (frame.type == 1) {
            if (ownAddress)
                *ownAddress = frame.payload;
            return frame.payload.size() == 16;
        }
        if (frame.type != 8)
            return false;
        if (transports)
            transports->push_back(frame);
    }
}

bool ApiClient::WaitFor(uint16_t type, Frame &frame, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each Next gets only the time still left, so skipped frames don't stretch the total wait.
        if (!Next(frame, std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())))
            return false;
        if (frame.type == type)
            return true;
    }
    return false;
}

bool ApiClient::SeesEnd(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        if (buffer_.size() > read_)
            return false;
        // Fill also fails when the connection ends; ended_ tells that apart from a timeout.
        if (!Fill(deadline) && !ended_)
            return false;
    }
    return buffer_.size() == read_;
}

bool ApiClient::Quiet(std::chrono::milliseconds time)
{
    const auto deadline = std::chrono::steady_clock::now() + time;
    // Even one byte of an unfinished frame breaks the quiet, and so does the connection's end; the
    // bytes stay unread for Next.
    while (buffer_.size() == read_ && !ended_ && std::chrono::steady_clock::now() < deadline)
        Fill(deadline);
    return buffer_.size() == read_ && !ended_;
}

} // namespace burrowd::test
