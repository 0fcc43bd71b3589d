/*
 * Takes the --wan- options off the command line in two stages: parse handles one option with its
 * value per call, and check looks at the combination afterwards, because no single argument shows
 * whether a tunnel is configured.
 */
#include "WanOptions.h"

#include "CommandLine.h"

namespace phonesim {

std::string WanOptions::usage()
{
    return "  --wan-stun HOST:PORT  the phone's WAN end, its reflexive address from that STUN\n"
           "                        server; descriptions through /phonesim/wan (needs the\n"
           "                        tunnel options: the tunnel's certificates are used)\n"
           "  --wan-fault deaf      the phone's WAN end never answers checks\n";
}

bool WanOptions::parse(int argc, char **argv, int &i, std::string &error)
{
    const std::string arg = argv[i];
    // This return leaves error untouched, so a caller can tell an option that belongs elsewhere
    // from a bad WAN option, for which error is filled.
    if (arg.rfind("--wan-", 0) != 0)
        return false;
    std::string text;
    if (!takeValue(argc, argv, i, text, error))
        return false;
    if (arg == "--wan-stun") {
        if (text.empty() || text.find(':') == std::string::npos) {
            error = "--wan-stun takes HOST:PORT";
            return false;
        }
        enabled = true;
        stunServer = text;
    } else if (arg == "--wan-fault" && text == "deaf") {
        // deaf leaves enabled false, so given alone it passes check without a tunnel.
        deaf = true;
    } else {
        error = arg == "--wan-fault" ? "unknown WAN fault: " + text : "unknown option " + arg;
        return false;
    }
    return true;
}

bool WanOptions::check(bool tunnel, std::string &error) const
{
    if (enabled && !tunnel) {
        error = "--wan-stun needs the tunnel options";
        return false;
    }
    return true;
}

} // namespace phonesim
