/*
 * Collects the description of the simulated USB phone from the command line. parse takes one
 * option per call and mostly stores the text as typed, testing its form where a branch has a rule
 * for it. check then applies the one limit that is left until all options are read. Only --usb
 * sets enabled; the other options just fill in fields.
 */
#include "UsbOptions.h"

#include "Options.h"
#include "PropertyValue.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace phonesim {

std::string UsbOptions::usage()
{
    return "  --usb                 also attach to the USB device manager of the session bus as\n"
           "                        a USB phone; SIGUSR1 detaches, SIGUSR2 attaches again\n"
           "  --usb-unplugged       start unplugged: the first SIGUSR2 plugs the phone in\n"
           "  --usb-pin HEX         its \"VTPIN\" (default random)\n"
           "  --usb-os-version V    its \"OSVersion\" (default 10.3.0)\n"
           "  --usb-p2p-address A   its \"P2PAddress\" (default a random fd00::/8 address)\n"
           "  --usb-ipv4 A.B.C.D    its \"ipv4address\" (default 169.254.10.2)\n"
           "  --usb-p2p-port N      its \"P2PPort\" (default the HTTPS port)\n"
           "  --usb-guid TEXT       its \"GUID\" (default random)\n"
           "  --usb-property NAME=TYPE:VALUE  add or replace a property; TYPE is s, i, u,\n"
           "                        x, t or ay (hex digits), or the value none (empty)\n"
           "  --usb-omit NAME       leave a property out\n"
           "  --usb-password TEXT   channels ask for this password first\n"
           "  --usb-password-form F digest (default), extended or plain\n"
           "  --usb-redirect-pwd    offer channels that redirect the password (asked plain)\n"
           "Every channel echoes the packets it receives.\n";
}

bool UsbOptions::parse(int argc, char **argv, int &i, std::string &error)
{
    const std::string arg = argv[i];
    // Claims whatever starts with --usb, so a misspelt name such as --usbx ends in the unknown
    // option error below and is not passed on to other option groups.
    if (arg.rfind("--usb", 0) != 0)
        return false;
    // Holds i by reference, so taking a value also moves the caller's index past it. Only branches
    // that need a value call it, since --usb, --usb-unplugged and --usb-redirect-pwd stand alone.
    auto value = [&](std::string &target) { return takeValue(argc, argv, i, target, error); };
    std::string text;
    if (arg == "--usb") {
        enabled = true;
    } else if (arg == "--usb-unplugged") {
        unplugged = true;
    } else if (arg == "--usb-pin") {
        if (!value(pin))
            return false;
        // Eight hex digits make 32 bits. The pin stays text, so leading zeros and letter case are
        // kept. The lambda takes unsigned char because isxdigit is undefined for negative values.
        const bool hex = !pin.empty() && pin.size() <= 8 &&
                         std::all_of(pin.begin(), pin.end(),
                                     [](unsigned char c) { return std::isxdigit(c) != 0; });
        if (!hex) {
            error = "--usb-pin takes 1 to 8 hexadecimal digits";
            return false;
        }
    } else if (arg == "--usb-os-version") {
        // No form is checked here; the result only says whether there was a value.
        return value(osVersion);
    } else if (arg == "--usb-p2p-address") {
        return value(p2pAddress);
    } else if (arg == "--usb-ipv4") {
        if (!value(ipv4Address))
            return false;
        // Only tests the text; the parsed address is dropped and ipv4Address keeps the string.
        in_addr address{};
        if (inet_pton(AF_INET, ipv4Address.c_str(), &address) != 1) {
            error = "bad --usb-ipv4 address: " + ipv4Address;
            return false;
        }
    } else if (arg == "--usb-p2p-port") {
        if (!value(text))
            return false;
        if (!parsePort(text, p2pPort)) {
            error = "bad --usb-p2p-port: " + text;
            return false;
        }
    } else if (arg == "--usb-guid") {
        return value(guid);
    } else if (arg == "--usb-property") {
        if (!value(text))
            return false;
        // Splits at the first equals sign, so the value may contain more of them: NAME=s:a=b gives
        // NAME and s:a=b. An empty name is refused.
        const auto equals = text.find('=');
        usbdevmgr::PropertyValue parsed;
        if (equals == std::string::npos || equals == 0) {
            error = "--usb-property takes NAME=TYPE:VALUE";
            return false;
        }
        // parsed is not kept. This call makes a bad type or value fail while the command line is
        // read, with its reason in error.
        if (!usbdevmgr::parsePropertyValue(text.substr(equals + 1), parsed, error))
            return false;
        // Appended without looking for the same name, so repeated options all stay in the list in
        // the order given.
        properties.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    } else if (arg == "--usb-omit") {
        if (!value(text))
            return false;
        omitted.push_back(text);
    } else if (arg == "--usb-password") {
        return value(password);
    } else if (arg == "--usb-password-form") {
        if (!value(passwordForm))
            return false;
        // The field already holds the new text when it is tested, so after a false return with an
        // error the options should not be used.
        if (passwordForm != "digest" && passwordForm != "extended" && passwordForm != "plain") {
            error = "--usb-password-form is digest, extended or plain";
            return false;
        }
    } else if (arg == "--usb-redirect-pwd") {
        redirectPwd = true;
    } else {
        error = "unknown option " + arg;
        return false;
    }
    return true;
}

bool UsbOptions::check(std::string &error) const
{
    // Counts bytes and not characters: 50 letters of two bytes each in UTF-8 make 100 and are
    // refused. An empty password passes.
    if (password.size() > 99) {
        error = "--usb-password has at most 99 bytes";
        return false;
    }
    return true;
}

} // namespace phonesim
