/*
 * Turns the command line into settings and holds the help text that describes them. parse walks
 * the arguments once, handles the general options itself and offers the others to the USB, WAN,
 * SIP and tunnel groups in turn. Rules that involve more than one option are checked after the
 * walk, so options may come in any order. A failure ends parsing at once, and the settings stored
 * up to then stay as they are.
 */
#include "Options.h"

#include <cstring>

namespace phonesim {

// The defaults here are plain text, apart from the values they describe, so a changed default or a
// new option in parse has to be written here by hand as well. Each option group adds its own part
// at the end.
std::string Options::usage()
{
    return "usage: phonesim [options]\n"
           "  --address ADDR        address to listen on (default ::, every address)\n"
           "  --port N              port (default 2708; 0 picks a free one)\n"
           "  --cert FILE --key FILE  the phone's certificate and key (PEM); made at start\n"
           "                        when not given\n"
           "  --name NAME           common name of the made certificate (default\n"
           "                        phonesim- and a random number)\n"
           "  --cert-out FILE       write the phone's certificate (PEM) there\n"
           "  --desktop-cert FILE   let in only clients presenting this certificate\n"
           "  --files-root DIR      the phone's files, served below --files-prefix\n"
           "  --files-prefix PATH   (default /tesselcore/parley/files)\n"
           "  --pages-root DIR      pages served for other paths\n"
           "  --script FILE         fault script (JSON: {\"faults\": [...]})\n"
           "  --fault SPEC          one fault, e.g. path=/x,cut_after=1000,times=1\n"
           "  --push-period MS      the push broker's heartbeat period (default 30000)\n"
           "  --push-script FILE    the push broker's settings at start (JSON, as POSTed\n"
           "                        to /phonesim/push)\n"
           "  --pairing-port N      serve the pairing websocket there too (a phone's is\n"
           "                        2709; 0 picks a free one)\n"
           "  --pairing MODE        accept (default), hold, close, old-peer, error:N,\n"
           "                        protocol:N, bad-commitment, no-p2p-cert\n"
           "  --http-port N         also serve plain HTTP there (repeatable; a phone's\n"
           "                        discovery page is on 80)\n"
           "  --https-port N        also serve HTTPS there to any client (repeatable;\n"
           "                        a phone's discovery page is on 8443)\n"
           "  --login-password PW   the password /auth/broker/login takes (default\n"
           "                        \"password\")\n"
           "  --token-lifetime S    the lifetime in seconds of renewed tokens (default\n"
           "                        900)\n"
           "  --quiet               no log lines\n"
           "Prints \"phonesim listening on ADDR port N\" once it accepts connections.\n" +
           UsbOptions::usage() + TunnelOptions::usage() + WanOptions::usage() +
           SipSettings::usage();
}

// Stops at the first bad argument and returns false. error must be empty on entry: the chain of
// option groups below takes a non-empty error as a group's failure, so leftover text would make a
// valid WAN, SIP or tunnel option fail. A repeated single-value option handled here overwrites the
// earlier one, while ports from --http-port and --https-port and faults add up.
bool Options::parse(int argc, char **argv, std::string &error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Shared by the options that take a value. It captures i by reference, so takeValue works
        // on the loop's own position and not on a copy.
        auto value = [&](std::string &target) { return takeValue(argc, argv, i, target, error); };
        std::string text;
        if (arg == "--help" || arg == "-h") {
            // Only sets the flag; parsing goes on, so a bad argument after --help still makes
            // parse return false.
            help = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--address") {
            if (!value(address))
                return false;
        } else if (arg == "--port") {
            if (!value(text))
                return false;
            if (!parsePort(text, port)) {
                error = "bad port: " + text;
                return false;
            }
        } else if (arg == "--cert") {
            if (!value(certFile))
                return false;
        } else if (arg == "--key") {
            if (!value(keyFile))
                return false;
        } else if (arg == "--name") {
            if (!value(name))
                return false;
        } else if (arg == "--cert-out") {
            if (!value(certOut))
                return false;
        } else if (arg == "--desktop-cert") {
            if (!value(desktopCertFile))
                return false;
        } else if (arg == "--files-root") {
            if (!value(filesRoot))
                return false;
        } else if (arg == "--files-prefix") {
            if (!value(filesPrefix))
                return false;
            // An explicitly empty prefix is refused as well, with the same message. The check sits
            // in this branch, so it covers a prefix given on the command line, not the default.
            if (filesPrefix.empty() || filesPrefix[0] != '/') {
                error = "--files-prefix must start with /";
                return false;
            }
        } else if (arg == "--pages-root") {
            if (!value(pagesRoot))
                return false;
        } else if (arg == "--script") {
            if (!value(scriptFile))
                return false;
        } else if (arg == "--pairing-port") {
            if (!value(text))
                return false;
            if (!parsePort(text, pairingPort)) {
                error = "bad port: " + text;
                return false;
            }
        } else if (arg == "--http-port" || arg == "--https-port") {
            int extra = 0;
            if (!value(text))
                return false;
            // Both options share this branch. The number goes into a local first, so a list grows
            // only once the text has parsed; the option's name then picks which list.
            if (!parsePort(text, extra)) {
                error = "bad port: " + text;
                return false;
            }
            (arg == "--http-port" ? httpPorts : httpsPorts).push_back(extra);
        } else if (arg == "--login-password") {
            if (!value(loginPassword))
                return false;
        } else if (arg == "--pairing") {
            // Kept as text without comparing it to the modes that usage lists.
            if (!value(pairingMode))
                return false;
        } else if (arg == "--fault") {
            // A fresh rule for each --fault, so nothing carries over from the one before. Rules
            // are kept in command-line order, and one that doesn't parse is not added.
            FaultRule rule;
            if (!value(text) || !FaultPlan::parseOption(text, rule, error))
                return false;
            faults.push_back(rule);
        } else if (arg == "--push-period") {
            if (!value(text))
                return false;
            // The bounds are in milliseconds, so the upper one, 3600000, is an hour.
            if (!parseInt(text, 1, 3600000, pushPeriodMs)) {
                error = "bad push period: " + text;
                return false;
            }
        } else if (arg == "--push-script") {
            if (!value(pushScript))
                return false;
        } else if (arg == "--token-lifetime") {
            if (!value(text))
                return false;
            // The bounds are in seconds, so the upper one, 86400, is a day. The lower bound is 0
            // here, where the push period has 1.
            if (!parseInt(text, 0, 86400, tokenLifetime)) {
                error = "bad token lifetime: " + text;
                return false;
            }
        } else if (usb.parse(argc, argv, i, error)) {
        } else if (!error.empty() || wan.parse(argc, argv, i, error)) {
            // Reached in two ways: the USB group left an error, in which case wan.parse is
            // skipped, or the WAN group took the option. Only the first has to stop the walk. A
            // new group in this chain needs the same test, or the error of the group before it
            // could be lost.
            if (!error.empty())
                return false;
        } else if (!error.empty() || sip.parse(argc, argv, i, error)) {
            if (!error.empty())
                return false;
        } else if (!error.empty() || !tunnel.parse(argc, argv, i, error)) {
            // An empty error means that no group knew the option; otherwise the message of the
            // group that failed is kept.
            if (error.empty())
                error = "unknown option " + arg;
            return false;
        }
    }
    // Runs after the walk because the WAN check needs to know whether the tunnel was enabled,
    // which a later argument may still change. The first check that fails ends the chain, so error
    // holds its message.
    if (!usb.check(error) || !tunnel.check(error) || !wan.check(tunnel.enabled, error) ||
        !sip.check(error))
        return false;
    // True when exactly one of the two is set: --cert alone gives false != true and fails, while
    // both or neither pass. An empty value counts as not given.
    if (certFile.empty() != keyFile.empty()) {
        error = "--cert and --key go together";
        return false;
    }
    return true;
}

} // namespace phonesim
