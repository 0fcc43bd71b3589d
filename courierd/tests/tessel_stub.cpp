// Plays Tessel on the broker's named socket: says hello and prints what comes
// back. Tests copy it under other names and into other folders.
#include "LocalClientHelper.h"
#include "StubOutput.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    StubClient client(new LocalClientHelper);
    runStubClient(client);
    return app.exec();
}
