#pragma once

#include "Certificates.h"
#include "Router.h"
#include "SipOptions.h"
#include "sip/sip_envelope.h"
#include "sip/sip_stack.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace phonesim {

// The phone's SIP user agent on the desktop's SIP stack: registered at the
// cloud under its pin over TLS, answering INVITEs as scripted with our
// envelope ("DiscoveryResponse"), and placing an INVITE to a desktop account
// on request.
class PhoneSip
{
public:
    // Who sent an offer: the envelope's fields of a received INVITE.
    using AnswerHook = std::function<std::string(const zel::sip::envelope_fields &caller,
                                                 const std::string &offer)>;
    using OfferHook = std::function<std::string()>;
    using AnsweredHook = std::function<void(const std::string &answer)>;

    PhoneSip(SipSettings settings, KeyPair identity);
    ~PhoneSip();
    PhoneSip(const PhoneSip &) = delete;
    PhoneSip &operator=(const PhoneSip &) = delete;

    // The WAN end's SDP: the answer to an offer, the offer of an outgoing call
    // and the answer it gets. Fixed texts until set. Set before start().
    void setMediaHooks(AnswerHook answer, OfferHook offer, AnsweredHook answered);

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
    AnswerHook m_answerHook;
    OfferHook m_offerHook;
    AnsweredHook m_answeredHook;
    zel::sip::sip_stack m_stack;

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
