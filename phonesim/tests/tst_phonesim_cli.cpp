// The phonesim program's start: bad command lines and scripts end it with a
// reason instead of a half-configured phone.
#include "base/RunProgram.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::ProgramResult;
using testsupport::writeTempFile;

// Each call starts a process of its own, so a case can't inherit settings or open ports from the
// one before. PHONESIM_PROGRAM has to be defined by the build.
ProgramResult run(const std::string &arguments)
{
    return testsupport::runProgram(PHONESIM_PROGRAM, arguments);
}

} // namespace

// Every case must end with exit code 2 and name its reason. The code alone would not do, since a
// command line refused for some other fault would pass as well.
TEST(PhonesimCommandLine, RefusesWhatItCannotServe)
{
    // The rule is sound JSON, but its path "x" lacks the leading slash.
    const std::string badScript =
        writeTempFile("bad-script.json", R"({"faults": [{"path": "x"}]})");
    // The file exists and can be read, so the cases using it get past opening it and fail on what
    // it holds or on a missing companion option.
    const std::string notPem = writeTempFile("not.pem", "hello");
    // Well-formed JSON again, with an unknown type as its flaw.
    const std::string badPush = writeTempFile("bad-push.json", R"({"status": [{"type": "x"}]})");
    const struct
    {
        std::string arguments;
        // A fragment that must occur somewhere in the output, so the wording around it may change.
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
        {"--tunnel-listen 0", "needs --tunnel-desktop-cert"},
        {"--tunnel-connect ::1 --tunnel-desktop-cert " + notPem, "needs --tunnel-desk-port"},
        {"--tunnel-listen 0 --tunnel-desktop-cert " + notPem + " --port 0 --address 127.0.0.1",
         "certificate is unreadable"},
        {"--tunnel-path 0x10000", "bad tunnel path"},
        {"--tunnel-ping 1s", "bad ping interval"},
        {"--tunnel-fault sometimes", "unknown tunnel fault"},
        {"--tunnel-claim fd00::1::2", "bad tunnel address"},
        {"--tunnel-assignment-answers 4,,0", "bad assignment answers"},
        {"--tunnel-assignment-answers 4,x", "bad assignment answers"},
        {"--tunnel-bogus 1", "unknown option --tunnel-bogus"},
        {"--wan-stun 127.0.0.1:3478", "needs the tunnel options"},
        {"--wan-stun nowhere", "takes HOST:PORT"},
        {"--wan-fault sometimes", "unknown WAN fault"},
        {"--sip-registrar 127.0.0.1:5061", "needs --sip-pin"},
        {"--sip-pin a@b", "letters, digits"},
        {"--sip-answer 404", "200, 486, 603, 606 or 0"},
        {"--sip-ipv6 fd00::1::2", "an IPv6 address"},
        {"--sip-registrar nowhere --sip-pin P --sip-password-file " + notPem + " --sip-ca " +
             notPem + " --port 0 --address 127.0.0.1",
         "needs HOST:PORT"},
        {"--sip-registrar 127.0.0.1:9 --sip-pin P --sip-password-file /nonexistent --sip-ca " +
             notPem + " --port 0 --address 127.0.0.1",
         "cannot read /nonexistent"},
        {"--sip-bogus 1", "unknown option --sip-bogus"},
    };
    for (const auto &c : cases) {
        const ProgramResult result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 2) << c.arguments;
        // A mismatch prints the arguments and the whole output, as the table's cases carry no
        // names.
        EXPECT_NE(result.output.find(c.reason), std::string::npos)
            << c.arguments << ": " << result.output;
    }
    // Shows that the program can also end with success, so the 2 above is not simply what each
    // short run returns.
    EXPECT_EQ(run("--help").exitCode, 0);
}
