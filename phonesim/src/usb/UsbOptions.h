#pragma once

#include <string>
#include <utility>
#include <vector>

namespace phonesim {

// How the phone shows itself on the USB device manager (--usb ...).
struct UsbOptions
{
    bool enabled = false;
    std::string pin; // hexadecimal; random when empty
    std::string osVersion = "10.3.0";
    std::string p2pAddress; // a random fd00::/8 address when empty
    std::string ipv4Address = "169.254.10.2";
    int p2pPort = -1; // the HTTPS port when not given
    std::string guid; // random when empty
    // NAME=TYPE:VALUE additions and replacements, and names left out.
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::string> omitted;
    std::string password;                // channels ask for it when set
    std::string passwordForm = "digest"; // digest, extended or plain
    bool redirectPwd = false;
    bool unplugged = false; // waits for SIGUSR2 before it attaches the first time

    // Takes the option at argv[i] (and its value) when it is one of ours:
    // true and i moved past it; false with error set on a bad value, false
    // with an empty error when it is not ours.
    bool parse(int argc, char **argv, int &i, std::string &error);
    // After the whole command line: false with a reason when it does not fit.
    bool check(std::string &error) const;
    static std::string usage();
};

} // namespace phonesim
