// A viewer's first argument, the percent-encoded JSON Courierd writes, and
// the pipe handles named in it.
#include "FuzzHarness.h"
#include "ViewerArguments.h"
#include "platformintegration/AnonymousSocket.h"

VANTOR_FUZZ_HARNESS(viewer_arguments)
{
    std::string argument(reinterpret_cast<const char *>(data), size);
    argument = argument.c_str(); // an argument ends at its first zero byte
    char program[] = "glasspane";
    char *argv[] = {program, argument.data(), nullptr};
    ViewerArguments arguments(2, argv);
    int readHandle = -1;
    int writeHandle = -1;
    AnonymousSocket::parseHandleText(arguments.anonymousClient(), &readHandle, &writeHandle);
    AnonymousSocket::parseHandleText(QString::fromUtf8(argument.c_str()), &readHandle,
                                     &writeHandle);
    return 0;
}
