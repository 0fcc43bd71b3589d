#pragma once

// Reading the machine-wide registry store (keys are folders, values typed files) that
// Meshkeeper keeps under $VANTOR_MACHINE_REGISTRY, /etc/vantor/registry by default.

#include <cstdint>
#include <string>

namespace machinestore {

// Reads the value of a key (a path of the form "SOFTWARE\\Maker\\Product") into buffer.
// size: the buffer's room on the way in; on the way out the value's size, or the size
// it needs when it does not fit, or 0 when the key cannot be opened. False when the key
// cannot be opened or the value cannot be read into the room given; error then holds
// the store's code (2: not found, 234: more room needed).
bool ReadValue(const std::string &key, const std::string &name, void *buffer, uint32_t &size,
               uint32_t &error);

} // namespace machinestore
