// The workspace flag as one user's program sees it:
//   workspace_probe key FOLDER      prints "key 0x..." of the runtime folder
//   workspace_probe create FOLDER   makes the flag, prints "key 0x...", holds
//                                   it until standard input ends
//   workspace_probe attach FOLDER   prints "flag <value>"
//   workspace_probe squat KEY       makes a segment anyone may use at the key
//                                   (as another user would), holds it
// A refusal prints "error <why>" and exits with 1.
#include "WorkspaceFlag.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void holdUntilInputEnds()
{
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
}

int refused(const QString &why)
{
    std::printf("error %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const char *mode = argv[1];
    if (std::strcmp(mode, "squat") == 0) {
        const int id =
            ::shmget(key_t(std::strtoul(argv[2], nullptr, 16)), 2, IPC_CREAT | IPC_EXCL | 0666);
        if (id < 0)
            return refused(QString::fromLocal8Bit(std::strerror(errno)));
        std::printf("squatting\n");
        std::fflush(stdout);
        holdUntilInputEnds();
        ::shmctl(id, IPC_RMID, nullptr);
        return 0;
    }
    WorkspaceFlag flag(QString::fromLocal8Bit(argv[2]));
    if (std::strcmp(mode, "attach") == 0) {
        if (!flag.attach())
            return refused(flag.errorString());
        std::printf("flag %s\n", flag.value().constData());
        return 0;
    }
    const bool made = flag.create();
    if (std::strcmp(mode, "key") == 0 || made)
        std::printf("key 0x%08x\n", unsigned(flag.key()));
    if (!made)
        return std::strcmp(mode, "key") == 0 ? 0 : refused(flag.errorString());
    std::fflush(stdout);
    holdUntilInputEnds();
    return 0;
}
