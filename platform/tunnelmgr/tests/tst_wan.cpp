// WAN channels of the tunnel support library, in the test host, to the phone's WAN
// end on loopback: the test plays the connection manager and carries the
// descriptions by hand, the cloud's STUN server gives the reflexive addresses, and
// the test drives the desktop's DTLS client over the WAN handle the way Burrowd does.

#include "DtlsPath.h"
#include "PhoneWan.h"
#include "StunServer.h"
#include "hex_text.h"
#include "tunnelmgr/channel.h"
#include "tunnelmgr/socket.h"
#include "tunnelmgr/test_host_process.h"

#include "Certificates.h"
#include "base/Wait.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <fstream>
#include <sstream>

using namespace tunnelmgr;
using namespace std::chrono_literals;

namespace {

// The one phone the test manager announces. connect() puts this address and pin in the peer list,
// and the wan-connect and notify_wan_invite calls must use the same pair to be accepted.
const char phone_address[] = "fd00::5eed:1";
const char phone_pin[] = "PHONE1";

// Returns the whole file as text. A file that can't be opened gives an empty string rather than an
// error, so a missing certificate only shows up later, where the PEM is used.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The connection manager's side of the tunnel manager: it relays the descriptions
// between the tunnel manager and the phone, and keeps what it was told.
struct manager
{
    // The open channel to the test host. connect() sets it, and on_call uses it again for the
    // calls it makes back while it is still answering one.
    std::shared_ptr<channel> link;
    std::string stun_server;
    // Null means that no phone can be reached: on_call then answers an invitation with failure.
    // The pointer is not owned, and each test that needs a phone points it at a local one.
    phonesim::wan::PhoneWan *phone = nullptr; // the phone an invitation reaches

    // Guards the records below, which on_call writes through note() and the test awaits through
    // wait().
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int32_t> invites, connected;
    std::vector<std::pair<std::int32_t, std::string>> closes;
    // The status the tunnel manager gave for the phone's answer. It keeps its initial 1 until
    // set_remote_wan_information has returned.
    std::int32_t remote_status = 1;

    // Runs the change with the mutex held and then wakes wait(). The change must not call note()
    // or wait() itself, because the mutex is not recursive.
    template <typename Change> void note(Change change)
    {
        std::lock_guard<std::mutex> hold(mutex);
        change();
        changed.notify_all();
    }
    // The condition is evaluated with the mutex held, so it can read the records directly but must
    // not lock again. Returns false if it still doesn't hold after 30 seconds.
    bool wait(const std::function<bool()> &condition)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, 30s, condition);
    }

    // Answers what the tunnel manager asks of its manager. Only the invitation does real work; the
    // close and connected notices are recorded for the test, and a method not listed here gets a
    // plain ok.
    channel::answer on_call(std::uint16_t which, const values &arguments)
    {
        value_reader in(arguments);
        std::int32_t call_id = 0;
        std::string first, second;
        bool present = false;
        switch (static_cast<method>(which)) {
        // The description exchange is nested inside this request: both link calls complete before
        // the invitation is answered, so the channel has to carry calls in the other direction
        // while this one is pending. The id is noted first, so a failed invitation is recorded
        // too.
        case method::request_wan_invite: {
            in.integer(call_id);
            note([&] { invites.push_back(call_id); });
            // As the SIP call does: the offer, the phone's answer, back to the tunnel manager.
            const auto offer =
                link->call(static_cast<std::uint16_t>(method::get_local_wan_information),
                           {value::of(call_id)});
            if (failed(offer.status) || !phone)
                return channel::answer::failure();
            std::string error;
            // An empty answer means the phone could not use the offer. The invitation then fails
            // and set_remote_wan_information is never called.
            const std::string answer = phone->Answer(offer.outputs.at(0).string, error);
            if (answer.empty())
                return channel::answer::failure();
            const auto set =
                link->call(static_cast<std::uint16_t>(method::set_remote_wan_information),
                           {value::of(call_id), value::of(answer)});
            // The status is only recorded, and the invitation is answered with ok even if the
            // description was rejected. The test checks remote_status itself.
            note([&] { remote_status = set.status; });
            return channel::answer::ok();
        }
        case method::request_stun_turn_information:
            return channel::answer::ok({value::of(stun_server), value::of("127.0.0.1:3479")});
        case method::notify_wan_connected:
            in.integer(call_id);
            note([&] { connected.push_back(call_id); });
            return channel::answer::ok();
        // The call id is kept together with the optional text that follows it, so that a test can
        // match a close to the invitation or connection it belongs to.
        case method::request_wan_close:
            in.integer(call_id);
            in.optional_text(first, present);
            note([&] { closes.emplace_back(call_id, first); });
            return channel::answer::ok();
        default:
            (void)second;
            return channel::answer::ok();
        }
    }

    // Connects to the tunnel manager's socket in that folder and registers as its client. advise
    // goes first, and the peer list is sent only if it succeeded. The list has a single entry, so
    // any other address or pin is unknown to the tunnel manager. Returns false if any of the steps
    // fails.
    bool connect(const std::string &folder, const std::string &phone_certificate)
    {
        int fd = -1;
        ucred peer{};
        std::string error;
        if (connect_socket(folder, fd, peer, error) != connect_outcome::connected)
            return false;
        channel::options settings;
        settings.name = "test manager";
        settings.accepts = is_client_method;
        // The handler captures this, so the manager has to stay at its address for as long as the
        // channel can deliver calls.
        settings.on_call = [this](std::uint16_t which, const values &arguments) {
            return on_call(which, arguments);
        };
        link = channel::start(fd, std::move(settings));
        const values peers = {
            value::of(std::vector<value>{value::of(phone_pin), value::of(phone_address),
                                         value::of(phone_certificate), value::absent()})};
        return link->call(static_cast<std::uint16_t>(method::advise), {}).status == s_ok &&
               link->call(static_cast<std::uint16_t>(method::update_peer_information),
                          {value::of(std::vector<value>(peers))})
                       .status == s_ok;
    }

    channel::result call(method which, values arguments)
    {
        return link->call(static_cast<std::uint16_t>(which), std::move(arguments));
    }
};

// Burrowd's DTLS client over a WAN handle of the test host: datagrams out as
// "wan-send", in from the host's "wan-data" lines.
struct desk_dtls
{
    tunnelmgr_test::test_host &host;
    std::string handle;
    SSL_CTX *context = SSL_CTX_new(DTLS_method());
    X509 *trusted = nullptr;
    std::unique_ptr<phonesim::tunnel::DtlsPath> dtls;
    // Decrypted frames in order of arrival. They are never cleared, so tests search the list
    // instead of expecting a fixed position.
    std::vector<phonesim::wan::Bytes> frames;
    // Index of the first wan-data line not yet fed to DTLS. The host returns all matching lines
    // each time; with 3 lines and seen at 2, only the third is new.
    size_t seen = 0;

    desk_dtls(tunnelmgr_test::test_host &test_host, std::string wan, bool client,
              const std::string &phone_certificate)
        : host(test_host), handle(std::move(wan))
    {
        // The memory BIO only refers to the string's bytes, so it is read and freed while
        // phone_certificate is still there. The parsed certificate is a separate object, which the
        // destructor frees.
        BIO *bio = BIO_new_mem_buf(phone_certificate.data(), int(phone_certificate.size()));
        trusted = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        phonesim::tunnel::ConfigureTunnelContext(
            context, true, read_file(host.tetherkit_folder() + "/self-cert.pem"),
            read_file(host.tetherkit_folder() + "/self-key.pem"), trusted);
        dtls = std::make_unique<phonesim::tunnel::DtlsPath>(
            context, client,
            [this](const uint8_t *data, size_t length) {
                host.send("wan-send " + handle + " " + hex_of(data, length));
            },
            [this](const uint8_t *data, size_t length) {
                frames.emplace_back(data, data + length);
            });
        // The host gets wan-context for the handle before Start() can cause the first wan-send on
        // it.
        host.send("wan-context " + handle);
        dtls->Start();
    }
    ~desk_dtls()
    {
        // The path was built on context, so it is destroyed before the context and the certificate
        // are freed.
        dtls.reset();
        SSL_CTX_free(context);
        X509_free(trusted);
    }

    // Feeds what came until the condition holds or the deadline passes.
    bool pump(const std::function<bool()> &condition, std::chrono::milliseconds limit = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto retransmit = std::chrono::steady_clock::now() + 1s;
        // The condition is tested before anything is fed, so one that already holds returns true
        // at once and leaves new lines for the next pump().
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // The space at the end of the prefix keeps handle 4096 from also matching a longer one
            // such as 40961.
            const auto lines = host.lines("wan-data " + handle + " ");
            for (; seen < lines.size(); ++seen) {
                // The datagram is the last word of the line: from "wan-data 4096 16fe" the text
                // after the last space is "16fe", which becomes two bytes.
                const auto bytes = bytes_of(lines[seen].substr(lines[seen].rfind(' ') + 1));
                dtls->Received(bytes.data(), bytes.size());
            }
            // A lost handshake datagram is sent again only if something drives the DTLS timer, so
            // OnTimeout() is called about once a second while waiting.
            if (std::chrono::steady_clock::now() > retransmit) {
                dtls->OnTimeout();
                retransmit = std::chrono::steady_clock::now() + 1s;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool up() const { return dtls->state() == phonesim::tunnel::DtlsPath::State::Established; }
};

// Each test gets its own STUN server, host process and manager link. Handle numbers therefore
// start over, which is why the tests can expect 4096 for their first channel.
class WanChannels : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        // Port 0 lets the system choose a free port. The real one is known only after listen(), so
        // the address for the manager and the phone is put together below.
        ASSERT_TRUE(stun.listen("127.0.0.1", 0, error)) << error;
        stun.start();
        ASSERT_TRUE(host.start());
        phone_identity = phonesim::generateSelfSignedEc("phone");
        boss.stun_server = "127.0.0.1:" + std::to_string(stun.port());
        // Comes last because it needs the running host's socket and the phone's certificate, which
        // goes into the peer list.
        ASSERT_TRUE(boss.connect(host.run_folder() + "/burrowd", phone_identity.certificatePem));
    }

    phonesim::wan::PhoneWanSettings phone_settings()
    {
        phonesim::wan::PhoneWanSettings settings;
        settings.stunServer = boss.stun_server;
        settings.deskCertificatePem = read_file(host.tetherkit_folder() + "/self-cert.pem");
        settings.certificatePem = phone_identity.certificatePem;
        settings.privateKeyPem = phone_identity.privateKeyPem;
        // Short enough that the incoming test soon sees a ping as its first decrypted frame.
        settings.pingIntervalMs = 200;
        return settings;
    }

    // The handle of the n-th (from 1) line of that kind with a value.
    std::string nth(const std::string &kind, size_t n)
    {
        std::string value;
        testsupport::waitUntil([&] {
            const auto lines = host.lines(kind + " ");
            if (lines.size() < n)
                return false;
            std::istringstream words(lines[n - 1].substr(kind.size() + 1));
            words >> value;
            if (kind == "wan-incoming")
                words >> value;
            return true;
        });
        return value;
    }

    // Members are destroyed in reverse order: the manager and its link go first, then the host,
    // and the STUN server last.
    cloudsim::StunServer stun;
    tunnelmgr_test::test_host host{tunnelmgr_test::make_folder("run"),
                                   tunnelmgr_test::make_folder("programdata"), "fd12::1"};
    phonesim::KeyPair phone_identity;
    manager boss;
};

} // namespace

TEST_F(WanChannels, OutgoingChannelCarriesTheTunnelsDtlsBothWaysUntilWanClose)
{
    phonesim::wan::PhoneWan phone(phone_settings());
    boss.phone = &phone;
    host.send(std::string("wan-connect ") + phone_address);
    // The first number is the handle and the second the error: 4096 with 0 here, against 0 with 1
    // for an address that is not in the peer list.
    ASSERT_TRUE(host.wait_for_line("wan-pending 4096 0"));
    ASSERT_TRUE(host.wait_for_line("wan-complete 4096"));
    ASSERT_TRUE(boss.wait([&] { return boss.connected.size() == 1; }));
    // Exactly one invitation went out, and the call reported as connected is that same one.
    EXPECT_EQ(boss.invites, std::vector<std::int32_t>{boss.connected[0]});
    EXPECT_EQ(boss.remote_status, s_ok);
    EXPECT_TRUE(phone.WaitFor([](const auto &e) { return e.pathUp; }));

    // Burrowd's DTLS client against the phone's server, each with the other's pinned
    // certificate.
    desk_dtls desk(host, "4096", true, phone_identity.certificatePem);
    ASSERT_TRUE(desk.pump([&] { return desk.up(); }));
    ASSERT_TRUE(phone.WaitFor([](const auto &e) { return e.dtlsUp; }));

    const phonesim::wan::Bytes toPhone = {0, 1, 'd', 'e', 's', 'k'};
    ASSERT_TRUE(desk.dtls->Write(toPhone.data(), toPhone.size()));
    ASSERT_TRUE(phone.WaitFor([&](const auto &e) {
        return std::find(e.frames.begin(), e.frames.end(), toPhone) != e.frames.end();
    }));
    const phonesim::wan::Bytes toDesk = {0, 1, 'p', 'h', 'o', 'n', 'e'};
    phone.SendFrame(toDesk);
    ASSERT_TRUE(desk.pump([&] {
        return std::find(desk.frames.begin(), desk.frames.end(), toDesk) != desk.frames.end();
    }));

    // Burrowd closes the handle: the manager is asked to close the call.
    host.send("wan-close 4096");
    ASSERT_TRUE(boss.wait([&] { return boss.closes.size() == 1; }));
    // The host was told to close a handle, but the manager is asked to close by call id, so the
    // two must have been mapped correctly.
    EXPECT_EQ(boss.closes[0].first, boss.connected[0]);
}

TEST_F(WanChannels, FailedChecksAndUnusableAnswersEndTheChannelWithoutAHandle)
{
    auto settings = phone_settings();
    // The descriptions are still exchanged, but the phone leaves the connectivity checks
    // unanswered. The channel thus fails after the call was set up, which is why a close is
    // requested for it.
    settings.ignoreChecks = true;
    phonesim::wan::PhoneWan deaf(settings);
    boss.phone = &deaf;
    host.send(std::string("wan-connect ") + phone_address);
    ASSERT_TRUE(host.wait_for_line("wan-complete 0"));
    ASSERT_TRUE(boss.wait([&] { return boss.closes.size() == 1; }));
    EXPECT_EQ(boss.closes[0].first, boss.invites.at(0));
    EXPECT_TRUE(boss.connected.empty());

    // No phone answers: the manager refuses the invitation, no close is asked.
    boss.phone = nullptr;
    host.send(std::string("wan-connect ") + phone_address);
    // Counts the lines because the first attempt already printed "wan-complete 0"; waiting for the
    // line alone would succeed at once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return host.lines("wan-complete 0").size() == 2; }));

    // A phone that is not in the manager's list gets no channel at all.
    host.send("wan-connect fd00::dead");
    ASSERT_TRUE(host.wait_for_line("wan-pending 0 1"));

    // Unusable descriptions and unknown calls are refused and the link stays.
    EXPECT_EQ(e_invalidarg,
              boss.call(method::notify_wan_invite,
                        {value::of(phone_pin), value::of(phone_address), value::of("v=0\r\n")})
                  .status);
    // The offer comes from a real phone object and the address is the listed one, so the pin
    // "OTHER" is what makes this invitation unacceptable.
    EXPECT_EQ(e_invalidarg, boss.call(method::notify_wan_invite,
                                      {value::of("OTHER"), value::of(phone_address),
                                       value::of(phonesim::wan::PhoneWan(phone_settings())
                                                     .Offer(*std::make_unique<std::string>()))})
                                .status);
    EXPECT_EQ(
        e_invalidarg,
        boss.call(method::set_remote_wan_information, {value::of(77), value::of("x")}).status);
    // The one close is still that of the phone that ignored the checks; none of the later refusals
    // added another.
    EXPECT_EQ(boss.closes.size(), 1u);
    EXPECT_TRUE(boss.link->is_open());
}

TEST_F(WanChannels, IncomingChannelReachesBurrowdAndEndsWithTheCall)
{
    phonesim::wan::PhoneWan phone(phone_settings());
    std::string error;
    // The roles are reversed: the phone makes the offer, and the tunnel manager returns its answer
    // in the outputs of notify_wan_invite, with the call id first and the description second.
    // boss.phone stays null because no invitation goes out through the manager.
    const std::string offer = phone.Offer(error);
    ASSERT_FALSE(offer.empty()) << error;
    const auto invited =
        boss.call(method::notify_wan_invite,
                  {value::of(phone_pin), value::of(phone_address), value::of(offer)});
    ASSERT_EQ(invited.status, s_ok);
    const std::int32_t call_id = invited.outputs.at(0).number;
    EXPECT_NE(call_id, 0);
    ASSERT_TRUE(phone.Accept(invited.outputs.at(1).string, error)) << error;

    ASSERT_TRUE(host.wait_for_line(std::string("wan-incoming ") + phone_address + " 4096"));
    ASSERT_TRUE(boss.wait([&] { return boss.connected == std::vector<std::int32_t>{call_id}; }));
    // The phone is the DTLS client here, the desktop the server.
    desk_dtls desk(host, "4096", false, phone_identity.certificatePem);
    ASSERT_TRUE(desk.pump([&] { return desk.up(); }));
    ASSERT_TRUE(phone.WaitFor([](const auto &e) { return e.dtlsUp; }));
    // The phone's pings arrive.
    ASSERT_TRUE(desk.pump([&] { return !desk.frames.empty(); }));

    // The call ends on the manager's side: Burrowd hears the channel close, and its
    // WanClose then asks for nothing more.
    EXPECT_EQ(s_ok, boss.call(method::notify_wan_closed_ex,
                              {value::of(call_id), value::of(1), value::of(200), value::of("BYE")})
                        .status);
    ASSERT_TRUE(host.wait_for_line("wan-closed 4096"));
    host.send("wan-close 4096");

    // Throttle resets reach Burrowd for each address that is one.
    EXPECT_EQ(s_ok, boss.call(method::notify_reset_wan_throttles,
                              {value::of(std::string(phone_address) + ",bogus")})
                        .status);
    ASSERT_TRUE(host.wait_for_line(std::string("throttle-reset ") + phone_address));
    EXPECT_TRUE(boss.closes.empty());
}
