// Springboard, the work browser's native-messaging host: answers the extension's
// one question, whether the workspace is unlocked, and exits. Every failure ends
// the same way, with exit code 0 and no reply.

#include "NativeHost.h"

#include <unistd.h>

int main()
{
    QByteArray request;
    if (!NativeHost::readNativeMessage(STDIN_FILENO, request))
        return 0;
    if (NativeHost::parseNativeRequest(request) != "workspaceUnlocked")
        return 0;
    QByteArray reply;
    if (NativeHost::readWorkspaceUnlocked(reply))
        NativeHost::writeNativeMessage(STDOUT_FILENO, reply);
    return 0;
}
