/*
 * Fills the tunnel's settings and faults from the command line. parse handles one option per call
 * and judges each value by itself, while check looks at how the options fit together and so
 * belongs after the last parse. The options may therefore come in any order.
 */
#include "TunnelOptions.h"

#include "CommandLine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace phonesim {

std::string TunnelOptions::usage()
{
    return "  --tunnel-listen N     listen for the desktop's tunnel there (0 picks a free\n"
           "                        port); prints \"phonesim tunnel on port N\"\n"
           "  --tunnel-connect ADDR --tunnel-desk-port N  reach the desktop's tunnel\n"
           "                        listener instead\n"
           "  --tunnel-desktop-cert FILE  the desktop's tunnel certificate, the only one let in\n"
           "  --tunnel-cert-out FILE  write the phone's tunnel certificate (EC P-256) there\n"
           "  --tunnel-path P       usb (default, plain UDP), wifi, cellular, or address\n"
           "                        flags as a number (0x0300)\n"
           "  --tunnel-device NAME  a TUN device of that name holds the tunnel address and\n"
           "                        carries the phone's packets (needs CAP_NET_ADMIN)\n"
           "  --tunnel-ping MS      keep-alive ping interval (default 1000; 0: none)\n"
           "  --tunnel-fault F      other-address, unknown-cert, stall-handshake, no-pings,\n"
           "                        drop-first-flight (repeatable)\n"
           "  --tunnel-claim ADDR   claim that tunnel address instead of the own one\n"
           "  --tunnel-assignment-answers F,...  result flags answering each IPv4 link-local\n"
           "                        assignment in turn, the last repeating (default 0:\n"
           "                        accepted, the peer address then goes on the device;\n"
           "                        4 refuses)\n";
}

bool TunnelOptions::parse(int argc, char **argv, int &i, std::string &error)
{
    const std::string arg = argv[i];
    // Compares at position 0 only, so this is a prefix test. error stays untouched here, which is
    // how the caller knows that the option belongs to someone else.
    if (arg.rfind("--tunnel-", 0) != 0)
        return false;
    std::string text;
    // Every option here has a value, so it is taken before the name is looked at. An option
    // without a value would need its own branch above this call.
    if (!takeValue(argc, argv, i, text, error))
        return false;
    int number = 0;
    if (arg == "--tunnel-listen" || arg == "--tunnel-desk-port") {
        if (!parsePort(text, number)) {
            error = "bad port: " + text;
            return false;
        }
        (arg == "--tunnel-listen" ? settings.port : settings.deskPort) =
            static_cast<uint16_t>(number);
        // Only the listen, connect and desk-port options switch the tunnel on. The others merely
        // store their value, and check passes them without a tunnel.
        enabled = true;
    } else if (arg == "--tunnel-connect") {
        settings.connect = true;
        settings.deskAddress = text;
        enabled = true;
    } else if (arg == "--tunnel-desktop-cert") {
        desktopCertFile = text;
    } else if (arg == "--tunnel-device") {
        settings.deviceName = text;
    } else if (arg == "--tunnel-cert-out") {
        certOut = text;
    } else if (arg == "--tunnel-path") {
        char *end = nullptr;
        // Base 0 takes decimal, hexadecimal and octal: 0x0300 and 768 are the same flags, but 0300
        // is 192. The names are tested before the result is used, since strtoul yields 0 for them.
        // A number too large for strtoul comes back as its maximum and fails the 0xffff limit.
        const unsigned long flags = std::strtoul(text.c_str(), &end, 0);
        if (text == "usb" || text == "wifi" || text == "cellular") {
            settings.flags = text == "usb"    ? tunnel::kFlagsUsb
                             : text == "wifi" ? tunnel::kFlagsWifi
                                              : tunnel::kFlagsCellular;
        } else if (!text.empty() && end && *end == '\0' && flags <= 0xffff) {
            settings.flags = static_cast<uint16_t>(flags);
        } else {
            error = "bad tunnel path: " + text;
            return false;
        }
    } else if (arg == "--tunnel-ping") {
        // At most one hour, in milliseconds; 0 is allowed and means no pings.
        if (!parseInt(text, 0, 3600000, number)) {
            error = "bad ping interval: " + text;
            return false;
        }
        settings.pingIntervalMs = static_cast<uint32_t>(number);
    } else if (arg == "--tunnel-claim") {
        // Parsed into a local first, so that a bad address leaves no claim behind. inet_pton
        // writes 16 bytes, exactly the size of Address.
        tunnel::Address claim{};
        if (inet_pton(AF_INET6, text.c_str(), claim.data()) != 1) {
            error = "bad tunnel address: " + text;
            return false;
        }
        faults.claim = claim;
    } else if (arg == "--tunnel-assignment-answers") {
        std::vector<uint32_t> answers;
        size_t at = 0;
        // For "0,4" the first round cuts "0" and moves to 2, the second finds no comma, cuts "4"
        // and moves to 4, past the size of 3. The <= matters for "0,": it gives one more round
        // with an empty item, which is refused. Empty text is refused the same way.
        while (at <= text.size()) {
            const size_t comma = std::min(text.find(',', at), text.size());
            const std::string item = text.substr(at, comma - at);
            char *end = nullptr;
            const unsigned long flags = std::strtoul(item.c_str(), &end, 0);
            if (item.empty() || !end || *end != '\0' || flags > 0xffffffffUL) {
                error = "bad assignment answers: " + text;
                return false;
            }
            answers.push_back(static_cast<uint32_t>(flags));
            at = comma + 1;
        }
        // Replaces the whole list, so of several such options the last one counts.
        settings.assignmentAnswers = answers;
    } else if (arg == "--tunnel-fault") {
        // Picks the flag to raise by its address. No flag is ever lowered here, so repeating the
        // option adds faults up.
        bool *fault = text == "other-address"       ? &faults.otherAddress
                      : text == "unknown-cert"      ? &faults.unknownCertificate
                      : text == "stall-handshake"   ? &faults.stallHandshake
                      : text == "no-pings"          ? &faults.noPings
                      : text == "drop-first-flight" ? &faults.dropFirstFlight
                                                    : nullptr;
        if (!fault) {
            error = "unknown tunnel fault: " + text;
            return false;
        }
        *fault = true;
    } else {
        error = "unknown option " + arg;
        return false;
    }
    return true;
}

bool TunnelOptions::check(std::string &error) const
{
    if (!enabled)
        return true;
    if (desktopCertFile.empty()) {
        error = "the tunnel needs --tunnel-desktop-cert";
        return false;
    }
    // Port 0 is fine for listening, where it asks for a free port, but there is nothing to connect
    // to at port 0. The check sits here because the two options can come in either order.
    if (settings.connect && settings.deskPort == 0) {
        error = "--tunnel-connect needs --tunnel-desk-port";
        return false;
    }
    return true;
}

} // namespace phonesim
