// What the bus calls take from a client, checked against what each text
// becomes: a friendly name is a DNS label and a TXT entry ("fname=..."), a
// service name and protocol are DNS labels, TXT data has to fit one
// multicast DNS answer, a monitor names a file (a path). A text that does not fit is
// refused before it reaches the core, the store or a log line; texts that do
// go into log lines go through for_log.
#pragma once

#include <cstddef>
#include <string>

namespace argument_checks {

// The longest text, in bytes, each use takes.
constexpr std::size_t kDnsLabel = 63;
constexpr std::size_t kCommonName = 64; // a certificate's subject name
constexpr std::size_t kPath = 4096;
constexpr std::size_t kShortText = 255; // a device type, a service uid, a style, a locale
constexpr std::size_t kTxtData = 8900;  // what a 9000-byte multicast DNS answer leaves for TXT
constexpr std::size_t kCertificatePem = 16 * 1024;
constexpr std::size_t kSignInResponse = 64 * 1024;
constexpr std::size_t kConfiguration = 256 * 1024;

// At most longest bytes, none a control character (C0, DEL or, in UTF-8, C1).
bool fits(const std::string &text, std::size_t longest);

// The text as a log line shows it: control characters as \xNN, and a text
// longer than 64 bytes cut there, with its length ("...(N bytes)").
std::string for_log(const std::string &text);

} // namespace argument_checks
