#pragma once

// The phone's WAN calls: one WAN end per call, numbered by the phone. The phone's SIP
// agent (or a test, through /phonesim/wan) hands each description in and takes the
// phone's out:
//   the desktop invites: Answer(its offer) -> the phone's answer, checks started;
//   the phone invites:   Offer() -> the phone's offer, then TakeAnswer(the desktop's).

#include "PhoneWan.h"
#include "Router.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace phonesim::wan {

class WanEnds
{
public:
    // The settings of every call: the STUN server, the certificates, the faults.
    explicit WanEnds(PhoneWanSettings settings) : m_settings(std::move(settings)) {}

    // Empty with the reason when the offer is unusable; call names the new call.
    std::string Answer(const std::string &offer, int &call, std::string &error);
    std::string Offer(int &call, std::string &error);
    bool TakeAnswer(int call, const std::string &answer, std::string &error);
    bool SendFrame(int call, Bytes frame);
    // On the newest call whose DTLS session is up; false when there is none.
    bool SendOnLiveCall(Bytes frame);
    // A hang-up at either end: the call's path ends.
    void HangUp(int call);
    void SetIgnoreChecks(bool ignore);
    // The relay of the calls made from now on (an empty server: none).
    void SetRelay(const std::string &server, const std::string &username,
                  const std::string &password);

    // {"calls": [{"call", "pathUp", "relayed", "checksFailed", "dtlsUp", "dtlsFailed",
    // "closed", "pingAnswers", "frames"}]}
    std::string StateJson() const;

private:
    mutable std::mutex m_lock;
    PhoneWanSettings m_settings;
    std::map<int, std::unique_ptr<PhoneWan>> m_calls;
    int m_next = 1;
};

// /phonesim/wan: POST {"offer": TEXT} -> {"call": n, "answer": TEXT};
// {"invite": true} -> {"call": n, "offer": TEXT}; {"call": n, "answer": TEXT};
// {"call": n, "frame": HEX}; {"call": n, "hangup": true}; {"deaf": true|false}
// (checks go unanswered); {"relay": {"server": "HOST:PORT", "username": U, "password":
// P}} (the relay of later calls; {"relay": {}}: none). GET and every other answer: the
// state.
class WanEndpoint : public Endpoint
{
public:
    explicit WanEndpoint(WanEnds &ends) : m_ends(ends) {}
    void handle(Exchange &exchange) override;

private:
    WanEnds &m_ends;
};

} // namespace phonesim::wan
