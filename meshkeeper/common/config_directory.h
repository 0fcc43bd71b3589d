#pragma once

#include <string>

// The per-user configuration folder: <user data folder>/Meshkeeper, made when
// missing ("Unable to create config directory" is logged when that fails).
std::string get_config_directory();
