/*
 * Turns cloudsim's command line into an Options value and holds the help text for it. parse()
 * walks the arguments once from left to right; each branch sets a flag or fetches a value with
 * takeValue, checks it where a range or format applies, and returns false with the reason in error
 * if that fails. File names, ports and addresses are only stored here, not opened or bound. Fields
 * without an argument keep their present value, so a second parse() on the same object starts from
 * the first one's results.
 */
#include "Options.h"

#include "CommandLine.h"

namespace cloudsim {

using phonesim::parseInt;
using phonesim::parsePort;
using phonesim::takeValue;

// Written by hand, not built from the fields: the defaults in it repeat the initialisers of
// Options (600 for relayLifetime, 7200 for accessLifetime), so a changed default or a new option
// in parse() has to be entered here too.
std::string Options::usage()
{
    return "usage: cloudsim [options]\n"
           "  --address ADDR          address to listen on (default 127.0.0.1)\n"
           "  --wan-address ADDR      the SIP registrar's and the STUN server's address,\n"
           "                          the one phones reach (default: --address)\n"
           "  --oauth-port N          the account service's OAuth endpoints (default 0,\n"
           "                          a free port)\n"
           "  --bridge-port N         the registration bridge (default 0)\n"
           "  --sip-port N            the SIP registrar and proxy over TLS (0: a free port;\n"
           "                          none without this option)\n"
           "  --sip-realm TEXT        its Digest realm (default sip.cloudsim.test)\n"
           "  --sip-certificate KIND  trusted (default), unknown-ca, other-name or expired\n"
           "  --stun-port N           the STUN server's UDP port (default 0, a free port)\n"
           "  --relay-port N          a TURN relay (coturn) on the STUN server's address,\n"
           "                          UDP port N (0: a free port; none without this option);\n"
           "                          its credentials are the \"urn:vexid:v1:turn\" tokens\n"
           "                          of /token, or POST /cloudsim/relay for a phone\n"
           "  --relay-lifetime S      seconds the relay's credentials last (default 600)\n"
           "  --ca-out FILE           write the test CA's certificate (PEM) there; the\n"
           "                          services present a \"localhost\" certificate it signed\n"
           "  --seed FILE             accounts (JSON: {\"accounts\": [{\"email\", \"password\",\n"
           "                          \"ecoid\", \"firstname\", \"lastname\", ...}]})\n"
           "  --script FILE           fault script (JSON: {\"faults\": [...]}, as phonesim's)\n"
           "  --fault SPEC            one fault, e.g. path=/token,refuse=503,times=1\n"
           "  --oauth-credential TEXT the application's OAuth credential (client_id)\n"
           "  --userinfo-lifetime S   expires_in of /userInfo replies (default 3600)\n"
           "  --access-lifetime S     expires_in of service tokens (default 7200)\n"
           "  --quiet                 no log lines\n"
           "Every service prints \"cloudsim SERVICE listening on ADDR port N\" once it\n"
           "accepts connections. /cloudsim/state shows what was received, /cloudsim/faults\n"
           "takes fault scripts at run time, POST /cloudsim/accounts changes an account\n"
           "({\"login\": ..., \"ecoid\": ..., \"lastname\": ...}), POST /cloudsim/bridge\n"
           "answers well authenticated bridge requests with stale nonces\n"
           "({\"stale_nonces\": n}), /cloudsim/sip scripts the SIP registrar's answers\n"
           "({\"answers\": [{\"status\": 503, \"count\": 2}, {\"drop\": true}],\n"
           "\"service_routes\": [...], \"outbound\": false, \"close_connections\": true,\n"
           "\"invite_status\": 603, \"invite_timeout_ms\": 2000, \"phones\": {\"PIN\": "
           "\"secret\"}})\n"
           "and shows its bindings; INVITEs are routed to the registered contacts.\n";
}

// Stops at the first argument it can't accept and leaves in place what earlier ones set, so after
// false the object holds a partial mix. A single-valued option given twice keeps the last value,
// while --fault adds up. Without arguments the result is true and the defaults stand.
bool Options::parse(int argc, char **argv, std::string &error)
{
    // Starts at 1 because argv[0] is the program's name. takeValue gets i itself, as a value may
    // take up the following argument, which must not then be read as an option.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (arg == "--help") {
            // Sets a flag and goes on, so a bad argument after --help still makes parse() fail;
            // showing usage() is left to the caller.
            help = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--address") {
            if (!takeValue(argc, argv, i, address, error))
                return false;
        } else if (arg == "--wan-address") {
            // Stays empty when not given. The fallback to address isn't applied here, so --address
            // may come before or after this option.
            if (!takeValue(argc, argv, i, wanAddress, error))
                return false;
        } else if (arg == "--oauth-port" || arg == "--bridge-port") {
            if (!takeValue(argc, argv, i, value, error))
                return false;
            if (!parsePort(value, arg == "--oauth-port" ? oauthPort : bridgePort)) {
                error = "bad port: " + value;
                return false;
            }
        } else if (arg == "--sip-port") {
            if (!takeValue(argc, argv, i, value, error))
                return false;
            // sipPort starts at -1, so giving the option is what turns the registrar on:
            // --sip-port 0 asks for a free port and differs from leaving it out. relayPort works
            // the same way.
            if (!parsePort(value, sipPort)) {
                error = "bad port: " + value;
                return false;
            }
        } else if (arg == "--stun-port") {
            if (!takeValue(argc, argv, i, value, error))
                return false;
            if (!parsePort(value, stunPort)) {
                error = "bad port: " + value;
                return false;
            }
        } else if (arg == "--relay-port") {
            if (!takeValue(argc, argv, i, value, error))
                return false;
            if (!parsePort(value, relayPort)) {
                error = "bad port: " + value;
                return false;
            }
        } else if (arg == "--relay-lifetime") {
            if (!takeValue(argc, argv, i, value, error))
                return false;
            // One second to one day, the limits RelayControlEndpoint also sets; a default lifetime
            // outside them would make its requests without a "lifetime" fail.
            if (!parseInt(value, 1, 86400, relayLifetime)) {
                error = "bad lifetime: " + value;
                return false;
            }
        } else if (arg == "--sip-realm") {
            if (!takeValue(argc, argv, i, sipRealm, error))
                return false;
        } else if (arg == "--sip-certificate") {
            if (!takeValue(argc, argv, i, sipCertificate, error))
                return false;
            if (sipCertificate != "trusted" && sipCertificate != "unknown-ca" &&
                sipCertificate != "other-name" && sipCertificate != "expired") {
                error = "bad SIP certificate kind: " + sipCertificate;
                return false;
            }
        } else if (arg == "--ca-out") {
            if (!takeValue(argc, argv, i, caOut, error))
                return false;
        } else if (arg == "--seed") {
            if (!takeValue(argc, argv, i, seedFile, error))
                return false;
        } else if (arg == "--script") {
            if (!takeValue(argc, argv, i, scriptFile, error))
                return false;
        } else if (arg == "--fault") {
            // A fresh rule for each --fault, so nothing carries over from the one before.
            // parseOption runs only once a value was taken.
            phonesim::FaultRule rule;
            if (!takeValue(argc, argv, i, value, error) ||
                !phonesim::FaultPlan::parseOption(value, rule, error))
                return false;
            faults.push_back(rule);
        } else if (arg == "--oauth-credential") {
            if (!takeValue(argc, argv, i, credential, error))
                return false;
            if (credential.empty() || credential.find(':') != std::string::npos) {
                error = "bad OAuth credential: it must be a text without \":\"";
                return false;
            }
        } else if (arg == "--userinfo-lifetime" || arg == "--access-lifetime") {
            if (!takeValue(argc, argv, i, value, error))
                return false;
            int &target = arg == "--userinfo-lifetime" ? userInfoLifetime : accessLifetime;
            // Unlike the relay's lifetime, 0 is allowed here. The upper limit is 86400 * 365 =
            // 31536000 seconds, which fits an int.
            if (!parseInt(value, 0, 86400 * 365, target)) {
                error = "bad lifetime: " + value;
                return false;
            }
        } else {
            // Names are compared whole, so plain words and spellings such as "--quiet=1" end here
            // too.
            error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

} // namespace cloudsim
