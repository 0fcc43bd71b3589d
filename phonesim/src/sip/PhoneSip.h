#pragma once

#include "Certificates.h"
#include "Router.h"
#include "SipOptions.h"
#include "sip/sip_envelope.h"
#include "sip/sip_stack.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace phonesim {

// The phone's SIP user agent on the desktop's SIP stack: registered at the
// cloud under its pin over TLS, answering INVITEs as scripted with our
// envelope ("DiscoveryResponse"), and placing an INVITE to a desktop account
// on request.
class PhoneSip
{
public:
    // The media end of each call (the WAN end), numbered by the hooks; 0 is none.
    struct MediaHooks
    {
        // The answer to a received offer (caller: the INVITE's envelope fields); empty
        // when the offer is unusable. media names the end it made.
        std::function<std::string(const zel::sip::envelope_fields &caller, const std::string &offer,
                                  int &media)>
            answer;
        // The offer of an outgoing call; empty when there is none.
        std::function<std::string(int &media)> offer;
        // The answer an outgoing call got.
        std::function<void(int media, const std::string &answer)> answered;
        // The call ended: hung up at either end, refused, or never answered.
        std::function<void(int media)> ended;
    };

    PhoneSip(SipSettings settings, KeyPair identity);
    ~PhoneSip();
    PhoneSip(const PhoneSip &) = delete;
    PhoneSip &operator=(const PhoneSip &) = delete;

    // The WAN end's SDP: the answer to an offer, the offer of an outgoing call
    // and the answer it gets, and each call's end. Fixed texts until set. Set
    // before start().
    void setMediaHooks(MediaHooks hooks);

    bool start(std::string &error);

    // A control request: {"answer": 603} scripts the answers from now on;
    // {"call": {"to": "sip:...", "youripv6": "...", "devid", "myipv6"}} places an
    // INVITE (the last two override the phone's own); {"hangup": true} ends
    // the latest call. False with a reason for anything else.
    bool apply(const std::string &json, std::string &error);
    // {"registered", "aor", "myipv6", "calls": [{"direction", "status", "phrase",
    // "ended", "end_status", "devid", "myipv6", "youripv6", "content_type", "body"}]}
    std::string stateJson() const;

    const std::string &ownIpv6() const { return m_ipv6; }

    // The tunnel address a certificate gives its owner.
    static std::string certificateAddress(const std::string &certificatePem);

private:
    struct Call
    {
        int id = 0;
        int media = 0; // the hooks' end of the call
        bool incoming = false;
        int status = 0;
        std::string phrase;
        bool ended = false;
        int endStatus = 0;
        zel::sip::envelope_fields fields; // of the INVITE
        std::string contentType;          // of the INVITE (incoming) or the answer
        std::string body;
    };

    zel::sip::call_reply onIncoming(int id, const zel::sip::incoming_call &call);
    // The answer to an offer in our envelope; 488 when there is none.
    zel::sip::call_reply replyWith(const std::string &sdp);
    // The media hook's answer to a call left ringing, on the answering thread.
    void answerLater(int id, const zel::sip::envelope_fields &caller, const std::string &offer);
    void runAnswers();
    void onEvent(int id, const zel::sip::call_event &event);
    Call *find(int id);
    std::string uri(const std::string &user) const;

    SipSettings m_settings;
    KeyPair m_identity;
    std::string m_ipv6;
    std::string m_folder;
    std::string m_password;
    std::string m_route;
    std::string m_contact;
    MediaHooks m_media;
    zel::sip::sip_stack m_stack;

    // The media hook may ask a STUN server (up to 1.5 s): it answers calls on a
    // thread of its own, never on the SIP thread.
    std::thread m_answering;
    std::mutex m_workLock;
    std::condition_variable m_workReady;
    std::deque<std::function<void()>> m_work;
    bool m_stopping = false;

    mutable std::mutex m_mutex;
    int m_answer = 200;
    bool m_registered = false;
    bool m_announced = false;
    std::vector<Call> m_calls;
};

// /phonesim/sip: GET the state, POST a control request (PhoneSip::apply).
class SipEndpoint : public Endpoint
{
public:
    explicit SipEndpoint(PhoneSip &sip) : m_sip(sip) {}
    void handle(Exchange &exchange) override;

private:
    PhoneSip &m_sip;
};

} // namespace phonesim
