// Plays a viewer on its inherited pipe pair, named in the viewer arguments.
//   viewer_stub <viewer arguments>           greets, asks for the paired-host list,
//                                            prints what comes back
//   viewer_stub <viewer arguments> silent    never writes; prints "eof" when dropped
//   viewer_stub <viewer arguments> <word>    greets with another word; prints "eof"
#include "StubOutput.h"
#include "ViewerArguments.h"
#include "platformintegration/AnonymousLocalClientHelper.h"
#include "platformintegration/AnonymousSocket.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ViewerArguments arguments(argc, argv);
    if (!arguments.errorString().isEmpty()) {
        std::fprintf(stderr, "viewer_stub: malformed viewer arguments: %s\n",
                     qUtf8Printable(arguments.errorString()));
        return ViewerArguments::MalformedArgumentsExitCode;
    }
    if (argc > 2) {
        int readHandle = -1;
        int writeHandle = -1;
        if (!AnonymousSocket::parseHandleText(arguments.anonymousClient(), &readHandle,
                                              &writeHandle))
            return 3;
        const QByteArray word = argv[2];
        if (word != "silent") {
            const QByteArray line = word + '\n';
            if (::write(writeHandle, line.constData(), size_t(line.size())) != line.size())
                return 4;
        }
        char buffer[64];
        while (::read(readHandle, buffer, sizeof buffer) > 0) {
        }
        printLine("eof");
        return 0;
    }
    StubClient client(new AnonymousLocalClientHelper);
    client.setServerName(arguments.anonymousClient());
    runStubClient(client, InvokeClient::INVOKE_CMD_PAIRED_HOST_LIST);
    return app.exec();
}
