#pragma once

#include <string>

namespace phonesim {

// A port number, 0 to 65535; false for anything else.
bool parsePort(const std::string &text, int &port);

// A decimal number from min to max; false (value untouched) for anything else.
bool parseInt(const std::string &text, long min, long max, int &value);

// The value of the option at argv[i]: the next argument, with i moved onto it;
// false with an error text when there is none.
bool takeValue(int argc, char **argv, int &i, std::string &target, std::string &error);

} // namespace phonesim
