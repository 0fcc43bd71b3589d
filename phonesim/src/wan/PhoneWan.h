#pragma once

// The phone's WAN end: one UDP path to the desktop, signalled by whoever carries the
// descriptions (the phone's SIP agent, or a test by hand). Invited by the desktop it
// answers the desktop's offer and is the DTLS server; inviting, it makes the offer,
// takes the desktop's answer and is the DTLS client. Once its checks found the
// desktop it runs the tunnel's DTLS session over that path with the one desktop
// certificate it trusts, sends keep-alive pings and keeps what the desktop sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace phonesim::wan {

using Bytes = std::vector<uint8_t>;

struct PhoneWanSettings
{
    std::string stunServer; // "host:port"; empty: the host candidate only
    // A TURN relay ("host:port", empty: none) and the credentials the cloud gave for it.
    std::string relayServer;
    std::string relayUsername;
    std::string relayPassword;
    std::string deskCertificatePem; // the one peer certificate trusted
    std::string certificatePem;     // the phone's own, with its key
    std::string privateKeyPem;
    uint32_t pingIntervalMs = 1000; // 0: no pings
    std::chrono::milliseconds checkDeadline{5000};
    bool ignoreChecks = false; // a phone whose path never works: its checks fail
    // Each frame from the desktop but the ping answers, on the end's thread.
    std::function<void(const uint8_t *frame, size_t length)> onFrame;
};

struct PhoneWanEvents
{
    bool pathUp = false;
    bool relayed = false; // the path goes through a relay, the phone's or the desktop's
    bool checksFailed = false;
    bool dtlsUp = false;
    bool dtlsFailed = false;
    bool closed = false; // the desktop ended the DTLS session, or Close ran
    size_t pingAnswers = 0;
    std::vector<Bytes> frames; // other tunnel frames, the first 256
};

class PhoneWan
{
public:
    explicit PhoneWan(PhoneWanSettings settings);
    ~PhoneWan();
    PhoneWan(const PhoneWan &) = delete;
    PhoneWan &operator=(const PhoneWan &) = delete;

    // Invited: the answer to the desktop's offer, its checks started; empty with the
    // reason when the offer is unusable or no path can be opened.
    std::string Answer(const std::string &offer, std::string &error);
    // Inviting: the phone's offer; then Accept takes the desktop's answer.
    std::string Offer(std::string &error);
    bool Accept(const std::string &answer, std::string &error);

    // One tunnel frame to the desktop, once the DTLS session is up.
    void SendFrame(Bytes frame);
    // Ends the path (a hang-up): the DTLS session is closed first.
    void Close();

    PhoneWanEvents Events() const;
    // The DTLS session is up and not closed.
    bool Live() const;
    bool WaitFor(const std::function<bool(const PhoneWanEvents &)> &predicate,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace phonesim::wan
