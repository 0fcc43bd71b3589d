// The phonesim program's start: bad command lines and scripts end it with a
// reason instead of a half-configured phone.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

struct Result
{
    int exitCode;
    std::string output;
};

Result run(const std::string &arguments)
{
    const std::string command = std::string(PHONESIM_PROGRAM) + " " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    Result result{-1, {}};
    if (!pipe)
        return result;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        result.output += buffer;
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string writeTemp(const std::string &name, const std::string &text)
{
    const char *tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/" + name;
    std::ofstream(path) << text;
    return path;
}

} // namespace

TEST(PhonesimCommandLine, RefusesWhatItCannotServe)
{
    const std::string badScript = writeTemp("bad-script.json", R"({"faults": [{"path": "x"}]})");
    const std::string notPem = writeTemp("not.pem", "hello");
    const std::string badPush = writeTemp("bad-push.json", R"({"status": [{"type": "x"}]})");
    const struct
    {
        std::string arguments;
        std::string reason;
    } cases[] = {
        {"--port 70000", "bad port"},
        {"--port", "needs a value"},
        {"--bogus", "unknown option"},
        {"--cert " + notPem, "go together"},
        {"--cert " + notPem + " --key " + notPem, "does not belong"},
        {"--desktop-cert " + notPem + " --port 0 --address 127.0.0.1",
         "unreadable desktop certificate"},
        {"--script " + badScript, "path starting with /"},
        {"--fault refuse=sometimes", "refuse takes"},
        {"--pairing-port 99999", "bad port"},
        {"--pairing sometimes --pairing-port 0 --address 127.0.0.1 --port 0",
         "unknown pairing mode"},
        {"--address not-an-address --port 0", "bad address"},
        {"--usb-pin 2x", "hexadecimal digits"},
        {"--push-period 0", "bad push period"},
        {"--push-period 5s", "bad push period"},
        {"--token-lifetime -1", "bad token lifetime"},
        {"--token-lifetime 90000", "bad token lifetime"},
        {"--push-script " + badPush + " --port 0 --address 127.0.0.1", "known \"type\""},
        {"--usb-pin 123456789", "hexadecimal digits"},
        {"--usb-ipv4 1.2.3", "bad --usb-ipv4"},
        {"--usb-p2p-port 65536", "bad --usb-p2p-port"},
        {"--usb-property Ratio=d:0.5", "unknown value type"},
        {"--usb-property Count=u:-1", "bad u value"},
        {"--usb-property =s:x", "NAME=TYPE:VALUE"},
        {"--usb-password-form weird", "digest, extended or plain"},
        {"--usb-password " + std::string(100, 'p'), "at most 99 bytes"},
        {"--usb-bogus", "unknown option --usb-bogus"},
    };
    for (const auto &c : cases) {
        const Result result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 2) << c.arguments;
        EXPECT_NE(result.output.find(c.reason), std::string::npos)
            << c.arguments << ": " << result.output;
    }
    EXPECT_EQ(run("--help").exitCode, 0);
}
