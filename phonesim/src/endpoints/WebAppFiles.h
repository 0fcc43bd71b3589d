#pragma once

#include <cstddef>

namespace phonesim {

// A file built into the program.
struct EmbeddedFile
{
    const char *name;
    const unsigned char *data;
    std::size_t size;
};

// The phone's web applications (phonesim/webapps), built into the program.
extern const EmbeddedFile kWebAppFiles[];
extern const std::size_t kWebAppFileCount;

} // namespace phonesim
