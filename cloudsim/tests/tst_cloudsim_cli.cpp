// The cloudsim program: bad command lines end it with a reason, and a started
// cloud answers on both services with the "localhost" certificate of its test CA.
#include "base/CloudSim.h"

#include "base/RunProgram.h"

#include <gtest/gtest.h>

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testsupport::ProgramResult;
using testsupport::writeTempFile;

ProgramResult run(const std::string &arguments)
{
    return testsupport::runProgram(CLOUDSIM_PROGRAM, arguments);
}

} // namespace

TEST(CloudsimCommandLine, RefusesWhatItCannotServe)
{
    const std::string badSeed = writeTempFile("bad-seed.json", R"({"accounts": [{"email": "x"}]})");
    const std::string badScript =
        writeTempFile("bad-script.json", R"({"faults": [{"path": "x"}]})");
    const struct
    {
        std::string arguments;
        std::string reason;
    } cases[] = {
        {"--oauth-port 70000", "bad port"},
        {"--bridge-port", "needs a value"},
        {"--bogus", "unknown option"},
        {"--seed " + badSeed, "needs an email"},
        {"--seed /nonexistent/seed.json", "cannot read"},
        {"--script " + badScript, "path starting with /"},
        {"--fault header=nocolon,path=/x", "header takes"},
        {"--oauth-credential a:b", "bad OAuth credential"},
        {"--access-lifetime -5", "bad lifetime"},
        {"--address not-an-address", "bad address"},
    };
    for (const auto &c : cases) {
        const ProgramResult result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 2) << c.arguments;
        EXPECT_NE(result.output.find(c.reason), std::string::npos)
            << c.arguments << ": " << result.output;
    }
    EXPECT_EQ(run("--help").exitCode, 0);
}

TEST(CloudsimCommandLine, ServesBothServicesWithItsTestCertificate)
{
    testsupport::CloudSim cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error();
    // The control routes on both services; the services themselves refuse what
    // they do not serve.
    EXPECT_EQ(cloud.request("GET", cloud.oauthUrl() + "/cloudsim/state").status, 200);
    EXPECT_EQ(cloud.request("GET", cloud.bridgeUrl() + "/../cloudsim/state").status, 200);
    EXPECT_EQ(cloud.request("GET", cloud.oauthUrl() + "/token").status, 405);
    const auto unsigned_bridge = cloud.request("GET", cloud.bridgeUrl() + "/device/x/certificate");
    EXPECT_EQ(unsigned_bridge.status, 400);

    // The certificate is good for "localhost" only.
    const auto byAddress = cloud.request(
        "GET", "https://127.0.0.1:" + std::to_string(cloud.oauthPort()) + "/cloudsim/state");
    EXPECT_FALSE(byAddress.transferred);
    EXPECT_EQ(cloud.state().get_child("accounts").size(), 2u);
}

// With a WAN address, the SIP registrar listens there (where phones reach it), and the
// account services stay on "localhost".
TEST(CloudsimCommandLine, ServesSipOnItsWanAddress)
{
    testsupport::CloudSim cloud;
    ASSERT_TRUE(cloud.start({"--sip-port", "0", "--wan-address", "127.0.0.2"})) << cloud.error();
    EXPECT_EQ(cloud.request("GET", cloud.oauthUrl() + "/cloudsim/state").status, 200);
    const auto connects = [&](const char *address) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(cloud.sipPort());
        ::inet_pton(AF_INET, address, &to.sin_addr);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
        ::close(fd);
        return connected;
    };
    EXPECT_TRUE(connects("127.0.0.2"));
    EXPECT_FALSE(connects("127.0.0.1"));
}
