// meshkeeper-confine: starts a helper server (the remote-access server's nginx)
// confined by Landlock to the paths it is given, with a private umask.
//
//   meshkeeper-confine [--read PATH]... [--run PATH]... [--append PATH]...
//                      [--write PATH]... -- PROGRAM [ARGUMENT]...
//   meshkeeper-confine --unconfined -- PROGRAM [ARGUMENT]...
//
// What it makes is private: files 0600, folders 0700. Without --unconfined it
// refuses to start the program when the kernel offers no Landlock (exit 126);
// --unconfined is for a caller that has made sure on its own that nothing
// leads out of what the program serves. The program is executed in place of
// the launcher, so its process id is the launcher's.
#include "remote_access/landlock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int cannot_confine = 126;
constexpr int cannot_execute = 127;

int usage()
{
    std::fputs("usage: meshkeeper-confine [--unconfined] [--read|--run|--append|--write PATH]... "
               "-- PROGRAM [ARGUMENT]...\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<landlock::rule> rules;
    bool unconfined = false;
    int at = 1;
    for (; at < argc; ++at) {
        const std::string option = argv[at];
        if (option == "--") {
            ++at;
            break;
        }
        if (option == "--unconfined") {
            unconfined = true;
            continue;
        }
        landlock::access allowed;
        if (option == "--read")
            allowed = landlock::access::read;
        else if (option == "--run")
            allowed = landlock::access::run;
        else if (option == "--append")
            allowed = landlock::access::append;
        else if (option == "--write")
            allowed = landlock::access::write;
        else
            return usage();
        if (++at >= argc || argv[at][0] != '/')
            return usage();
        rules.push_back({argv[at], allowed});
    }
    if (at >= argc || argv[at][0] != '/' || (unconfined && !rules.empty()))
        return usage();

    ::umask(077);
    std::string error;
    if (!unconfined && !landlock::confine(rules, error)) {
        std::fprintf(stderr, "meshkeeper-confine: not starting %s unconfined: %s\n", argv[at],
                     error.c_str());
        return cannot_confine;
    }
    ::execv(argv[at], argv + at);
    std::fprintf(stderr, "meshkeeper-confine: cannot execute %s: %s\n", argv[at],
                 std::strerror(errno));
    return cannot_execute;
}
