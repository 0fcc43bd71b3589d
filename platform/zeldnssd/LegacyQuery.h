#pragma once

// One-shot multicast DNS questions asked from an ordinary port ("legacy unicast"):
// responders answer them directly and from their own records, so the answer tells
// whether the owner of a record is still there, whatever a cache holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeldnssd {

// A query message with one question of class IN.
std::string BuildQuery(uint16_t id, const std::vector<std::string> &labels, uint16_t type);

// Whether packet is an answer without error to the query with this id.
bool IsAnswerTo(const uint8_t *packet, size_t length, uint16_t id);

// A non-blocking UDP socket of the family for sending multicast questions; -1 on failure.
int OpenQuerySocket(int family);

// Sends the question to the multicast DNS group of the family on one interface (0: on
// every interface that is up and takes multicast). True when at least one send left.
bool SendQuery(int fd, int family, uint32_t interfaceIndex, const std::string &query);

} // namespace zeldnssd
