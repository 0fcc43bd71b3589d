/*
 * Fills the SIP settings from the command line, one option and its value per call of parse, and
 * hands out the matching help text. Since options may come in any order, parse judges each value
 * alone, and check, run after the last option, judges whether the set is complete.
 */
#include "SipOptions.h"

#include "CommandLine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace phonesim {

std::string SipSettings::usage()
{
    return "  --sip-registrar H:P   register at the cloud's SIP registrar there (TLS) and\n"
           "                        take calls; prints \"phonesim sip registered as URI\"\n"
           "  --sip-pin PIN         the phone's pin: its address is sip:PIN@realm\n"
           "  --sip-password-file F the secret it signs in with\n"
           "  --sip-ca FILE         the authority of the registrar's certificate\n"
           "  --sip-realm R         (default sip.cloudsim.test)\n"
           "  --sip-ipv6 A          its \"myipv6\" (default the address its certificate gives)\n"
           "  --sip-answer N        answer INVITEs with 200 (default), 486, 603, 606, or 0\n"
           "                        (no answer); /phonesim/sip changes it and places calls\n";
}

bool SipSettings::parse(int argc, char **argv, int &i, std::string &error)
{
    const std::string arg = argv[i];
    // rfind from position 0 matches only at the start. This test comes before takeValue, so an
    // argument of another option group leaves i and error untouched.
    if (arg.rfind("--sip-", 0) != 0)
        return false;
    std::string text;
    // Every option of this group takes a value, so it is fetched once here, before the name is
    // compared.
    if (!takeValue(argc, argv, i, text, error))
        return false;
    if (arg == "--sip-registrar") {
        registrar = text;
        enabled = true;
    } else if (arg == "--sip-pin") {
        // The pin becomes the user part of a SIP address, so it is held to 1 to 64 characters that
        // need no escaping there.
        const bool plain = !text.empty() && text.size() <= 64 &&
                           std::all_of(text.begin(), text.end(), [](unsigned char c) {
                               return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
                           });
        if (!plain) {
            error = "--sip-pin takes letters, digits, '-', '_' and '.'";
            return false;
        }
        pin = text;
    } else if (arg == "--sip-password-file") {
        passwordFile = text;
    } else if (arg == "--sip-ca") {
        caFile = text;
    } else if (arg == "--sip-realm") {
        realm = text;
    } else if (arg == "--sip-ipv6") {
        // Parsed only as a test; the text is kept as typed.
        in6_addr address{};
        if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
            error = "--sip-ipv6 takes an IPv6 address";
            return false;
        }
        ipv6 = text;
    } else if (arg == "--sip-answer") {
        // The range alone is not enough: 404 lies within 0 to 699 and is still refused.
        if (!parseInt(text, 0, 699, answer) ||
            (answer != 0 && answer != 200 && answer != 486 && answer != 603 && answer != 606)) {
            error = "--sip-answer takes 200, 486, 603, 606 or 0";
            return false;
        }
    } else {
        error = "unknown option " + arg;
        return false;
    }
    return true;
}

bool SipSettings::check(std::string &error) const
{
    // Without a registrar nothing is demanded, even when other options of the group were given.
    if (enabled && (pin.empty() || passwordFile.empty() || caFile.empty())) {
        error = "--sip-registrar needs --sip-pin, --sip-password-file and --sip-ca";
        return false;
    }
    return true;
}

} // namespace phonesim
