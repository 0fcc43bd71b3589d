// WAN paths on loopback: descriptions gathered through the cloud's STUN server,
// checks between two engines, data both ways, and what a path must drop; and paths
// through the cloud's relay (coturn) when no direct pair works.

#include "PathEngine.h"
#include "StunServer.h"
#include "base/CloudSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace tetherkit::wan;
using namespace std::chrono_literals;

namespace {

// One engine and what it reported.
struct Side
{
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint64_t, Endpoint> connected;
    std::map<uint64_t, bool> relayed;
    std::map<uint64_t, std::string> failed;
    std::vector<std::string> data;
    std::vector<std::string> logs;
    std::unique_ptr<PathEngine> engine;

    explicit Side(PathEngine::Settings settings = {})
    {
        PathEngine::Events events;
        events.connected = [this](uint64_t path, const Endpoint &peer, bool viaRelay) {
            note([&] {
                connected[path] = peer;
                relayed[path] = viaRelay;
            });
        };
        events.failed = [this](uint64_t path, const std::string &why) {
            note([&] { failed[path] = why; });
        };
        events.data = [this](uint64_t, const uint8_t *bytes, size_t length) {
            note([&] { data.emplace_back(reinterpret_cast<const char *>(bytes), length); });
        };
        events.log = [this](const std::string &line) { note([&] { logs.push_back(line); }); };
        engine = std::make_unique<PathEngine>(events, settings);
    }

    template <typename Change> void note(Change change)
    {
        std::lock_guard<std::mutex> guard(lock);
        change();
        changed.notify_all();
    }

    bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, condition);
    }
};

// A plain UDP socket on loopback that plays a stranger.
struct Stranger
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Stranger() { close(fd); }
    void send(uint16_t port, const Bytes &bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
};

class WanPaths : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(stun.listen("127.0.0.1", 0, error)) << error;
        stun.setObserver([this](const std::string &) { ++bindings; });
        stun.start();
        server = "127.0.0.1:" + std::to_string(stun.port());
    }

    cloudsim::StunServer stun;
    std::atomic<int> bindings{0};
    std::string server;
};

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace

TEST_F(WanPaths, ChecksChooseAPathThatCarriesDataBothWaysAndDropsStrangers)
{
    Side desk, phone;
    Description offer, answer;
    std::string error;
    const uint64_t deskPath = desk.engine->Open(server, offer, error);
    ASSERT_NE(deskPath, 0u) << error;
    const uint64_t phonePath = phone.engine->Open(server, answer, error);
    ASSERT_NE(phonePath, 0u) << error;
    // The server counts a Binding once it has answered it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (bindings.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(bindings.load(), 2);
    // On loopback the reflexive address is the first host one: no reflexive candidate.
    ASSERT_GE(offer.candidates.size(), 1u);
    EXPECT_EQ(offer.candidates[0].endpoint.Text(),
              "127.0.0.1:" + std::to_string(desk.engine->LocalPort(deskPath)));
    for (const Candidate &candidate : offer.candidates)
        EXPECT_EQ(candidate.type, CandidateType::Host) << candidate.endpoint.Text();
    EXPECT_NE(offer.token, answer.token);

    // The description goes through text, as the signalling carries it.
    Description received;
    ASSERT_TRUE(ParseDescription(FormatDescription(offer), received, error)) << error;
    ASSERT_TRUE(phone.engine->Start(phonePath, received));
    ASSERT_TRUE(desk.engine->Start(deskPath, answer));
    ASSERT_TRUE(desk.waitFor([&] { return desk.connected.count(deskPath) == 1; }));
    ASSERT_TRUE(phone.waitFor([&] { return phone.connected.count(phonePath) == 1; }));
    const Endpoint chosen = desk.connected[deskPath];
    EXPECT_TRUE(std::any_of(answer.candidates.begin(), answer.candidates.end(),
                            [&](const Candidate &c) { return c.endpoint == chosen; }))
        << chosen.Text();

    ASSERT_TRUE(desk.engine->Send(deskPath, bytesOf("hello phone").data(), 11));
    ASSERT_TRUE(phone.engine->Send(phonePath, bytesOf("hello desk").data(), 10));
    ASSERT_TRUE(phone.waitFor([&] { return phone.data.size() == 1; }));
    ASSERT_TRUE(desk.waitFor([&] { return desk.data.size() == 1; }));
    EXPECT_EQ(phone.data[0], "hello phone");
    EXPECT_EQ(desk.data[0], "hello desk");

    // From elsewhere with the right token, or from nowhere with another token: dropped,
    // logged once each.
    Stranger stranger;
    const uint16_t phonePort = phone.engine->LocalPort(phonePath);
    Bytes forged = DataHeader(answer.token);
    forged.push_back('x');
    Token other = answer.token;
    other[0] ^= 1;
    Bytes wrongToken = DataHeader(other);
    wrongToken.push_back('y');
    for (int i = 0; i < 3; ++i) {
        stranger.send(phonePort, forged);
        stranger.send(phonePort, wrongToken);
        stranger.send(phonePort, CheckPacket(PacketKind::CheckRequest, answer.token, {}));
    }
    stranger.send(phonePort, bytesOf("plain junk"));
    const auto drops = [&] {
        return std::count_if(phone.logs.begin(), phone.logs.end(), [](const std::string &line) {
            return line.find("dropped") != std::string::npos;
        });
    };
    ASSERT_TRUE(phone.waitFor([&] { return drops() >= 4; }));
    ASSERT_TRUE(desk.engine->Send(deskPath, bytesOf("after").data(), 5));
    ASSERT_TRUE(phone.waitFor([&] { return phone.data.size() == 2; }));
    EXPECT_EQ(phone.data[1], "after");
    std::lock_guard<std::mutex> guard(phone.lock);
    EXPECT_EQ(drops(), 4);

    // Closed: nothing more is sent.
    desk.engine->Close(deskPath);
    EXPECT_FALSE(desk.engine->Send(deskPath, bytesOf("gone").data(), 4));
}

TEST_F(WanPaths, ChecksFailWhenThePeerDoesNotAnswerOrAnswersWithAnotherToken)
{
    PathEngine::Settings quick;
    quick.checkDeadline = 1500ms;
    Side desk(quick), phone(quick);
    std::string error;
    Description offer, answer;
    const uint64_t deskPath = desk.engine->Open(server, offer, error);
    const uint64_t phonePath = phone.engine->Open(server, answer, error);
    ASSERT_NE(deskPath, 0u);
    ASSERT_NE(phonePath, 0u);

    // The phone was given a description whose token is not the desk's: its answers
    // carry the wrong token and the desk's checks are never answered.
    Description tampered = offer;
    tampered.token[5] ^= 0x40;
    ASSERT_TRUE(phone.engine->Start(phonePath, tampered));
    ASSERT_TRUE(desk.engine->Start(deskPath, answer));
    ASSERT_TRUE(desk.waitFor([&] { return desk.failed.count(deskPath) == 1; }));
    EXPECT_TRUE(desk.connected.empty());
    EXPECT_FALSE(desk.engine->Send(deskPath, bytesOf("x").data(), 1));

    // No STUN server at all: host candidates only, and a candidate nobody serves.
    Description alone;
    Side lonely(quick);
    const uint64_t path = lonely.engine->Open("", alone, error);
    ASSERT_NE(path, 0u) << error;
    ASSERT_GE(alone.candidates.size(), 1u);
    EXPECT_EQ(alone.candidates.back().type, CandidateType::Host);
    Description nobody = answer;
    nobody.candidates = {{Endpoint(), CandidateType::Host}};
    ASSERT_TRUE(Endpoint::FromText("127.0.0.1", 9, nobody.candidates[0].endpoint));
    ASSERT_TRUE(lonely.engine->Start(path, nobody));
    ASSERT_TRUE(lonely.waitFor([&] { return lonely.failed.count(path) == 1; }));
}

namespace {

// A UDP socket bound to one loopback address and port: one of a scripted peer's links.
struct Link
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Endpoint at;

    Link(const char *address, uint16_t port)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, address, &local.sin_addr);
        socklen_t size = sizeof local;
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), size) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) == 0)
            Endpoint::FromText(address, ntohs(local.sin_port), at);
    }
    ~Link() { close(fd); }

    void sendTo(const Endpoint &to, const Bytes &bytes) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(to.port);
        std::memcpy(&address.sin_addr, to.address.data(), 4);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&address),
               sizeof address);
    }
    // The next datagram within a generous limit, with its sender; false when none came.
    bool receive(Bytes &bytes, Endpoint &from, int limitMs = 30000) const
    {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, limitMs) != 1)
            return false;
        uint8_t buffer[2048];
        sockaddr_storage sender{};
        socklen_t size = sizeof sender;
        const ssize_t got =
            recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&sender), &size);
        if (got < 0 || !Endpoint::FromSockaddr(reinterpret_cast<sockaddr *>(&sender), size, from))
            return false;
        bytes.assign(buffer, buffer + got);
        return true;
    }
};

} // namespace

// A peer on two links answers the phone's checks on one and sends its data from the
// other (its own checks chose that pair): the data is the peer's. An address it did
// not name stays a stranger.
TEST_F(WanPaths, DataFromAnyAddressThePeerNamedIsTakenOnceConnected)
{
    Side phone;
    Description answer;
    std::string error;
    const uint64_t phonePath = phone.engine->Open(server, answer, error);
    ASSERT_NE(phonePath, 0u) << error;

    Link first("127.0.0.1", 0);
    ASSERT_NE(first.at.port, 0) << "cannot bind 127.0.0.1";
    Link second("127.0.0.2", first.at.port);
    Link unnamed("127.0.0.3", first.at.port);
    ASSERT_NE(second.at.port, 0) << "cannot bind 127.0.0.2";
    ASSERT_NE(unnamed.at.port, 0) << "cannot bind 127.0.0.3";
    Description desk;
    desk.token.fill(0x5a);
    desk.candidates = {{second.at, CandidateType::Host}, {first.at, CandidateType::Host}};
    ASSERT_TRUE(phone.engine->Start(phonePath, desk));

    // Only the second link answers the phone's check.
    Bytes bytes;
    Endpoint from;
    Packet check;
    do {
        ASSERT_TRUE(second.receive(bytes, from)) << "no check reached the second link";
    } while (!ParsePacket(bytes.data(), bytes.size(), check) ||
             check.kind != PacketKind::CheckRequest);
    EXPECT_EQ(check.token, desk.token);
    second.sendTo(from, CheckPacket(PacketKind::CheckResponse, answer.token, check.transaction));
    ASSERT_TRUE(phone.waitFor([&] { return phone.connected.count(phonePath) == 1; }));
    EXPECT_EQ(phone.connected[phonePath], second.at);

    Bytes data = DataHeader(answer.token);
    const std::string text = "from the first link";
    data.insert(data.end(), text.begin(), text.end());
    first.sendTo(from, data);
    ASSERT_TRUE(phone.waitFor([&] { return phone.data.size() == 1; }));
    EXPECT_EQ(phone.data[0], text);

    unnamed.sendTo(from, data);
    ASSERT_TRUE(phone.waitFor([&] {
        return std::any_of(phone.logs.begin(), phone.logs.end(), [](const std::string &line) {
            return line.find("data from an address other than the peer's") != std::string::npos;
        });
    }));
    // What the phone sends goes to the address that answered its check.
    ASSERT_TRUE(phone.engine->Send(phonePath, bytesOf("back").data(), 4));
    Packet back;
    do {
        ASSERT_TRUE(second.receive(bytes, from)) << "the phone's data did not come back";
    } while (!ParsePacket(bytes.data(), bytes.size(), back) || back.kind != PacketKind::Data);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(back.data), back.length), "back");
    std::lock_guard<std::mutex> guard(phone.lock);
    EXPECT_EQ(phone.data.size(), 1u);
}

// A data event that runs long while its path is closed (one that waits for a lock
// the closing thread holds, say): the close says so after a while and returns only
// once the event has ended, since its caller frees what the event uses next.
TEST_F(WanPaths, CloseWaitsForARunningDeliveryAndSaysWhenItRunsLong)
{
    PathEngine::Settings bounded;
    bounded.closeWait = 300ms;
    Side desk;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    std::vector<std::string> logs;
    std::mutex logLock;
    PathEngine::Events events;
    events.data = [&](uint64_t, const uint8_t *, size_t length) {
        if (length == 0 || !first.exchange(false))
            return;
        entered.set_value();
        released.wait();
    };
    events.log = [&](const std::string &line) {
        std::lock_guard<std::mutex> guard(logLock);
        logs.push_back(line);
    };
    PathEngine phoneEngine(events, bounded);
    Description offer, answer;
    std::string error;
    const uint64_t deskPath = desk.engine->Open(server, offer, error);
    ASSERT_NE(deskPath, 0u) << error;
    const uint64_t phonePath = phoneEngine.Open(server, answer, error);
    ASSERT_NE(phonePath, 0u) << error;
    ASSERT_TRUE(phoneEngine.Start(phonePath, offer));
    ASSERT_TRUE(desk.engine->Start(deskPath, answer));
    ASSERT_TRUE(desk.waitFor([&] { return desk.connected.count(deskPath) == 1; }));
    auto inside = entered.get_future();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (inside.wait_for(20ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        desk.engine->Send(deskPath, bytesOf("held").data(), 4);
    ASSERT_EQ(inside.wait_for(0ms), std::future_status::ready);

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        phoneEngine.Close(phonePath);
        closed = true;
    });
    const auto logged = [&] {
        std::lock_guard<std::mutex> guard(logLock);
        return std::any_of(logs.begin(), logs.end(), [](const std::string &line) {
            return line.find("still waiting for it") != std::string::npos;
        });
    };
    while (!logged() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged());
    EXPECT_FALSE(closed); // the event still runs
    release.set_value();
    closer.join();
    EXPECT_TRUE(closed);
}

namespace {

// The simulated cloud with its relay (coturn), and credentials for it.
class RelayedPaths : public WanPaths
{
protected:
    void SetUp() override
    {
        WanPaths::SetUp();
        ASSERT_TRUE(cloud.start({"--relay-port", "0"})) << cloud.error();
        const auto credentials = cloud.relayCredentials();
        relay = {credentials.get<std::string>("server", ""),
                 credentials.get<std::string>("username", ""),
                 credentials.get<std::string>("password", "")};
        ASSERT_FALSE(relay.username.empty()) << "the cloud gave no relay credentials";
    }

    testsupport::CloudSim cloud;
    RelayServer relay;
};

// The description as a peer that reaches none of those host addresses has it: the
// relayed candidates alone.
Description RelayedOnly(Description description)
{
    description.candidates.erase(
        std::remove_if(description.candidates.begin(), description.candidates.end(),
                       [](const Candidate &c) { return c.type != CandidateType::Relayed; }),
        description.candidates.end());
    return description;
}

} // namespace

// The phone's relay carries the path when the desk can reach only its relayed address:
// checks and data go through the relay both ways. With its host addresses in reach, a
// direct pair wins even though the phone has a relay.
TEST_F(RelayedPaths, ARelayedCandidateCarriesThePathWhenNoDirectPairWorks)
{
    Side desk, phone;
    Description offer, answer;
    std::string error;
    const uint64_t deskPath = desk.engine->Open(server, offer, error);
    ASSERT_NE(deskPath, 0u) << error;
    const uint64_t phonePath = phone.engine->Open(server, relay, answer, error);
    ASSERT_NE(phonePath, 0u) << error;
    ASSERT_EQ(answer.candidates.back().type, CandidateType::Relayed);
    EXPECT_EQ(answer.candidates.back().endpoint.AddressText(), "127.0.0.1");
    EXPECT_NE(answer.candidates.back().endpoint.Text(), relay.server);
    Description received;
    ASSERT_TRUE(ParseDescription(FormatDescription(RelayedOnly(answer)), received, error)) << error;
    ASSERT_EQ(received.candidates.size(), 1u);

    ASSERT_TRUE(phone.engine->Start(phonePath, offer));
    ASSERT_TRUE(desk.engine->Start(deskPath, received));
    ASSERT_TRUE(desk.waitFor([&] { return desk.connected.count(deskPath) == 1; }));
    ASSERT_TRUE(phone.waitFor([&] { return phone.connected.count(phonePath) == 1; }));
    EXPECT_EQ(desk.connected[deskPath], received.candidates[0].endpoint);
    EXPECT_TRUE(desk.relayed[deskPath]);
    EXPECT_TRUE(phone.relayed[phonePath]);
    ASSERT_TRUE(desk.engine->Send(deskPath, bytesOf("through the relay").data(), 17));
    ASSERT_TRUE(phone.engine->Send(phonePath, bytesOf("and back").data(), 8));
    ASSERT_TRUE(phone.waitFor([&] { return phone.data.size() == 1; }));
    ASSERT_TRUE(desk.waitFor([&] { return desk.data.size() == 1; }));
    EXPECT_EQ(phone.data[0], "through the relay");
    EXPECT_EQ(desk.data[0], "and back");
    phone.engine->Close(phonePath);
    desk.engine->Close(deskPath);

    Description direct;
    const uint64_t again = phone.engine->Open(server, relay, direct, error);
    const uint64_t deskAgain = desk.engine->Open(server, offer, error);
    ASSERT_NE(again, 0u);
    ASSERT_NE(deskAgain, 0u);
    ASSERT_TRUE(phone.engine->Start(again, offer));
    ASSERT_TRUE(desk.engine->Start(deskAgain, direct));
    ASSERT_TRUE(desk.waitFor([&] { return desk.connected.count(deskAgain) == 1; }));
    EXPECT_FALSE(desk.relayed[deskAgain]) << desk.connected[deskAgain].Text();
}

// A relay that refuses the credentials, or that nobody serves, leaves the path with its
// other candidates, and says why.
TEST_F(RelayedPaths, WithoutAnAllocationThePathKeepsItsOtherCandidates)
{
    PathEngine::Settings quick;
    quick.relayDeadline = 1000ms;
    Side side(quick);
    RelayServer wrong = relay;
    wrong.password[0] = wrong.password[0] == 'x' ? 'y' : 'x';
    Stranger silent; // a port nobody answers on
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent.fd, reinterpret_cast<sockaddr *>(&bound), sizeof bound), 0);
    socklen_t size = sizeof bound;
    getsockname(silent.fd, reinterpret_cast<sockaddr *>(&bound), &size);
    RelayServer nobody = relay;
    nobody.server = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    const struct
    {
        RelayServer relay;
        const char *reason;
    } cases[] = {{wrong, "the relay refused the credentials"},
                 {nobody, "no answer from the relay"}};
    for (const auto &c : cases) {
        Description local;
        std::string error;
        ASSERT_NE(side.engine->Open(server, c.relay, local, error), 0u) << error;
        ASSERT_FALSE(local.candidates.empty());
        for (const Candidate &candidate : local.candidates)
            EXPECT_NE(candidate.type, CandidateType::Relayed) << c.reason;
        std::lock_guard<std::mutex> guard(side.lock);
        EXPECT_TRUE(std::any_of(side.logs.begin(), side.logs.end(), [&](const std::string &line) {
            return line.find(c.reason) != std::string::npos;
        })) << c.reason;
    }
}
