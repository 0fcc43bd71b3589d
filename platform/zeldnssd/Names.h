#pragma once

// Service types, domain names and their wire form, shared by the backends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeldnssd {

struct ServiceType
{
    std::string base;                  // "_kp2p._tcp"
    std::vector<std::string> subtypes; // "_Friendly"
};

// "_type._tcp" or "_type._udp", a final "." allowed, then ",_sub" entries.
bool ParseRegType(const std::string &regtype, ServiceType &type);

// The domain a call names: empty means "local"; a final "." is dropped.
std::string DomainOf(const std::string &domain);

// One label in presentation form: "." and "\" escaped with a backslash.
std::string EscapeLabel(const std::string &label);

// "instance._type._tcp.local." with the instance label escaped.
std::string FullServiceName(const std::string &instance, const std::string &base,
                            const std::string &domain);

// Labels of a presentation-form name ("\." and "\\" and "\DDD" decoded, a final "."
// allowed). False for an empty label inside the name or a label over 63 bytes.
bool SplitName(const std::string &name, std::vector<std::string> &labels);

// Wire form: each label behind its length byte, then a zero byte.
std::string WireName(const std::vector<std::string> &labels);

// Reads an uncompressed wire-form name that must fill data exactly.
bool ParseWireName(const uint8_t *data, size_t length, std::vector<std::string> &labels);

// "phone.local." -> "phone": the name without a final "." and without ".local".
std::string HostLabelOf(const std::string &hostname);

bool EqualsIgnoringCase(const std::string &a, const std::string &b);

} // namespace zeldnssd
