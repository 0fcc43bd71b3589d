#pragma once

// The phone's end of the desktop tunnel: a TLS control connection (listening, or
// reaching the desktop's listener), the greeting and address exchange, then a UDP data
// path that carries tunnel frames, keep-alive pings and path announcements. Every
// misbehaviour a desktop must survive can be scripted at start or set at run time.

#include "Certificates.h"
#include "TunnelWire.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace phonesim::tunnel {

struct TunnelSettings
{
    bool connect = false;                   // reach the desktop instead of listening
    std::string localAddress = "127.0.0.1"; // listens here; the UDP socket binds here
    uint16_t port = 0;                      // own listening port, 0: any free one
    std::string deskAddress;                // connecting: where the desktop listens
    uint16_t deskPort = 0;
    std::string deskCertificatePem; // the one peer certificate trusted
    std::string commonName = "phonesim";
    uint8_t chosen[5] = {0x21, 0x43, 0x65, 0x87, 0xa9}; // free bytes of the tunnel address
    uint16_t flags = kFlagsUsb;                         // the path this phone says it took
    uint32_t protocolConstant = 0;
    uint32_t pingIntervalMs = 1000;
    std::string deviceName; // a TUN device of that name carries the phone's packets
    // The flags of the message 7 answering each message 6, in turn; the last repeats.
    std::vector<uint32_t> assignmentAnswers{0};
};

struct TunnelFaults
{
    bool otherAddress = false;       // claims an address its certificate does not vouch for
    bool unknownCertificate = false; // presents a certificate the desktop was never given
    bool stallHandshake = false;     // the TCP connection stays, TLS never starts
    bool noPings = false;
    bool dropFirstFlight = false; // the desktop's first DTLS datagram never arrives
    std::optional<Address> claim; // claims this address (another phone's, say)
};

// What the phone saw, for tests and the log.
struct TunnelEvents
{
    bool tlsUp = false;
    bool accepted = false; // message 10
    bool rejected = false; // message 4
    bool closed = false;
    bool dataPathUp = false; // the UDP path, in DTLS once its handshake is done
    bool dtlsFailed = false;
    Address deskAddress{};
    uint16_t deskUdpPort = 0;
    std::vector<uint16_t> types; // control messages, in order
    // Tunnel frames other than keep-alive and greetings: how many came, and the first
    // kFramesKept of them (a phone with a device carries real traffic for long).
    static constexpr size_t kFramesKept = 1024;
    size_t frameCount = 0;
    std::vector<Bytes> frames;
    std::vector<Bytes> pingAnswers;                         // whole in-tunnel answers
    std::vector<std::pair<uint16_t, uint16_t>> pathAnswers; // flags, value
    std::vector<Bytes> assignments;                         // payloads of message 6
    int releases = 0;
    uint32_t ipv4 = 0; // the link-local address the phone took (host order), 0: none
};

class PhoneTunnel
{
public:
    PhoneTunnel(TunnelSettings settings, TunnelFaults faults = {});
    ~PhoneTunnel();
    PhoneTunnel(const PhoneTunnel &) = delete;
    PhoneTunnel &operator=(const PhoneTunnel &) = delete;

    // Listens or connects, on a thread of its own. False with the reason on failure.
    bool Start(std::string &error);
    uint16_t ListeningPort() const;
    const std::string &CertificatePem() const; // what the desktop must trust
    // The path the phone tells the connections made from now on (plugged in: USB).
    void SetPathFlags(uint16_t flags);
    const KeyPair &Identity() const;      // that certificate and its key
    const Address &TunnelAddress() const; // what that certificate vouches for

    // From any thread.
    void SendFrame(Bytes frame); // on the UDP or DTLS path once up, else as message 5
    void SendControl(uint16_t type, Bytes payload);
    void AnnouncePath(uint16_t flags, uint16_t value);
    void SetPings(bool on);
    // The answers to the next assignments, as TunnelSettings::assignmentAnswers.
    void SetAssignmentAnswers(std::vector<uint32_t> answers);
    void Cut();
    // Another path's frames (a WAN call's): the packet a frame holds goes onto the device.
    // The device's packets go to the sink while it takes them (answers true), else on
    // this tunnel's paths.
    void DeliverFrame(Bytes frame);
    void SetFrameSink(std::function<bool(const Bytes &frame)> sink);

    TunnelEvents Events() const;
    // Waits until the predicate holds on the events, or the deadline passes.
    bool WaitFor(const std::function<bool(const TunnelEvents &)> &predicate,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace phonesim::tunnel
