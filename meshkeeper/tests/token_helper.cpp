// Sets or reads a principal's token in another process, for the token tests:
//   meshkeeper_token_helper set ECOID_HASH TOKEN
//   meshkeeper_token_helper get ECOID_HASH      (prints the token)
#include "configuration/vexid_principal_configuration.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "set") == 0) {
        const auto principal = vexid_principal_configuration::create(argv[2], login_type_oauth);
        if (!principal)
            return 1;
        principal->set_token(argv[3]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "get") == 0) {
        const auto principal = vexid_principal_configuration::create(argv[2], login_type_oauth);
        if (!principal)
            return 1;
        std::fputs(principal->get_token().c_str(), stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: %s set HASH TOKEN | get HASH\n", argv[0]);
    return 2;
}
