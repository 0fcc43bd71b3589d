// The cloud's STUN server: started with the cloud, it tells a Binding's sender its
// address, drops what is no Binding request and goes on serving.
#include "WanWire.h"
#include "base/CloudSim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

using namespace tetherkit::wan;

namespace {

// Sends bytes to the STUN port and waits up to the limit for one answer.
Bytes exchange(int fd, uint16_t port, const Bytes &bytes, int limitMs)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd one{fd, POLLIN, 0};
    if (poll(&one, 1, limitMs) != 1)
        return {};
    Bytes answer(2048);
    const ssize_t got = recv(fd, answer.data(), answer.size(), 0);
    answer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return answer;
}

} // namespace

TEST(CloudsimStun, AnswersBindingsWithTheSendersAddressAndDropsTheRest)
{
    testsupport::CloudSim cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error();
    ASSERT_NE(cloud.stunPort(), 0);

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);

    // Junk, a response instead of a request, a request with an unknown required
    // attribute: no answer, and the server still serves.
    TransactionId transaction{};
    transaction[0] = 0x5a;
    Bytes unknown = StunBindingRequest(transaction);
    unknown[3] = 8;
    unknown.insert(unknown.end(), {0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4});
    Endpoint anywhere;
    ASSERT_TRUE(Endpoint::FromText("192.0.2.1", 1, anywhere));
    for (const Bytes &bad : {Bytes{1, 2, 3}, StunBindingSuccess(transaction, anywhere), unknown})
        EXPECT_TRUE(exchange(fd, cloud.stunPort(), bad, 300).empty());

    const Bytes answer = exchange(fd, cloud.stunPort(), StunBindingRequest(transaction), 30000);
    StunMessage message;
    std::string error;
    ASSERT_TRUE(ParseStun(answer.data(), answer.size(), message, error)) << error;
    EXPECT_EQ(message.type, kStunBindingSuccess);
    EXPECT_EQ(message.transaction, transaction);
    ASSERT_TRUE(message.hasMapped);
    EXPECT_EQ(message.mapped.Text(), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    close(fd);

    const auto state = cloud.request("GET", cloud.oauthUrl() + "/cloudsim/state");
    EXPECT_NE(state.body.find("\"stun\""), std::string::npos) << state.body;
    EXPECT_NE(cloud.log().find("cloudsim stun: dropped"), std::string::npos) << cloud.log();
}
