#pragma once

#include <string>

namespace phonesim {

// The phone's SIP user agent on the command line (--sip-...).
struct SipSettings
{
    bool enabled = false;
    std::string registrar; // HOST:PORT of the cloud's registrar and proxy (TLS)
    std::string realm = "sip.cloudsim.test";
    std::string pin;          // the phone's address of record is sip:PIN@realm
    std::string passwordFile; // the secret the phone signs in to the registrar with
    std::string caFile;       // the authority the registrar's certificate chains to
    std::string ipv6;         // "myipv6"; empty: the address the certificate derives
    int answer = 200;         // the answer to INVITEs: 200, 486, 603, 606, or 0 (none)

    // As UsbOptions::parse: true and i moved past an option of ours; false with an
    // error on a bad value, false with an empty error when the option is not ours.
    bool parse(int argc, char **argv, int &i, std::string &error);
    bool check(std::string &error) const;
    static std::string usage();
};

} // namespace phonesim
