// The phone's WAN calls: a desktop's offer answered, checks answered on the path,
// the phone's own offer, unusable descriptions and the deaf phone.

#include "PathEngine.h"
#include "StunServer.h"
#include "WanEnds.h"

#include "Certificates.h"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace phonesim::wan;
using namespace std::chrono_literals;
namespace tw = tetherkit::wan;

namespace {

// The desktop's side of the path alone: what it saw.
struct Desk
{
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false, failed = false;
    tw::PathEngine engine{
        [this] {
            tw::PathEngine::Events events;
            events.connected = [this](uint64_t, const tw::Endpoint &, bool) { set(connected); };
            events.failed = [this](uint64_t, const std::string &) { set(failed); };
            return events;
        }(),
        [] {
            tw::PathEngine::Settings quick;
            quick.checkDeadline = 2s;
            return quick;
        }()};

    void set(bool &flag)
    {
        std::lock_guard<std::mutex> guard(lock);
        flag = true;
        changed.notify_all();
    }
    bool wait(const bool &flag)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 30s, [&] { return flag; });
    }
};

} // namespace

TEST(PhoneWanEnds, AnswersOffersAndChecksAndRefusesWhatItCannotUse)
{
    cloudsim::StunServer stun;
    std::string error;
    ASSERT_TRUE(stun.listen("127.0.0.1", 0, error)) << error;
    stun.start();
    const auto desktop = phonesim::generateSelfSignedEc("desk");
    const auto phone = phonesim::generateSelfSignedEc("phone");
    PhoneWanSettings settings;
    settings.stunServer = "127.0.0.1:" + std::to_string(stun.port());
    settings.deskCertificatePem = desktop.certificatePem;
    settings.certificatePem = phone.certificatePem;
    settings.privateKeyPem = phone.privateKeyPem;
    WanEnds ends(settings);

    Desk desk;
    tw::Description offer;
    const uint64_t path = desk.engine.Open(settings.stunServer, offer, error);
    ASSERT_NE(path, 0u) << error;
    int call = 0;
    const std::string answer = ends.Answer(tw::FormatDescription(offer), call, error);
    ASSERT_FALSE(answer.empty()) << error;
    EXPECT_EQ(call, 1);
    tw::Description parsed;
    ASSERT_TRUE(tw::ParseDescription(answer, parsed, error)) << error;
    ASSERT_TRUE(desk.engine.Start(path, parsed));
    ASSERT_TRUE(desk.wait(desk.connected));
    // The phone's side comes up on its own thread.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ends.StateJson().find("\"pathUp\":true") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_NE(ends.StateJson().find("\"pathUp\":true"), std::string::npos) << ends.StateJson();

    // The phone's own offer is a description too; an answer for no call is refused.
    int second = 0;
    ASSERT_TRUE(tw::ParseDescription(ends.Offer(second, error), parsed, error)) << error;
    EXPECT_EQ(second, 2);
    EXPECT_FALSE(ends.TakeAnswer(9, answer, error));
    EXPECT_FALSE(ends.TakeAnswer(second, "v=0\r\nm=audio 9 RTP/AVP 0\r\n", error));

    // Unusable offers make no call.
    for (const std::string &bad : {std::string(), std::string("v=0\r\n"), std::string(2000, 'a')})
        EXPECT_TRUE(ends.Answer(bad, call, error).empty());
    EXPECT_EQ(call, 1);

    // A deaf phone answers, but its path never works.
    ends.SetIgnoreChecks(true);
    Desk other;
    const uint64_t otherPath = other.engine.Open("", offer, error);
    const std::string deafAnswer = ends.Answer(tw::FormatDescription(offer), call, error);
    ASSERT_TRUE(tw::ParseDescription(deafAnswer, parsed, error)) << error;
    ASSERT_TRUE(other.engine.Start(otherPath, parsed));
    ASSERT_TRUE(other.wait(other.failed));
}
