// Glassling: the sub-process program of Glasspane's browser engine. The
// engine starts it, with switches of its own, for every render process and
// its other child processes; this sets up logging and hands over to the
// engine's process entry until the process ends. The page objects that the
// pages of those render processes see are a page script (ClientRenderDelegate).
#include "LogInitializer.h"
#include "PrivateFiles.h"

#include <QCoreApplication>

#include <cstring>
#include <string>
#include <vector>

namespace QtWebEngineCore {
// Qt WebEngine's sub-process entry (in its core library, without a public header).
int processMain(int argc, const char **argv);
} // namespace QtWebEngineCore

namespace {

// What a process that is not one of the engine's gets: the engine's value
// for "not a sub-process".
constexpr int kNotASubProcess = -1;

// The engine's "--type=" switch, or "" when there is none.
std::string processType(int argc, char **argv)
{
    static const char kSwitch[] = "--type=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kSwitch, sizeof kSwitch - 1) == 0)
            return argv[i] + sizeof kSwitch - 1;
    }
    return std::string();
}

} // namespace

int main(int argc, char *argv[])
{
    PrivateFiles::restrictNewFiles();
    QCoreApplication::setOrganizationName(QStringLiteral("Vantor"));
    QCoreApplication::setApplicationName(QStringLiteral("Glassling"));
    LogInitializer logInitializer(QStringLiteral("Glassling"), argc, argv,
                                  Log4Qt::Level::DEBUG_INT);

    const std::string type = processType(argc, argv);
    if (type.empty()) {
        qWarning("[main] Glassling runs only as a sub-process of Glasspane's browser engine");
        return kNotASubProcess;
    }

    // The engine rewrites the argument strings in place for the process's
    // title; Qt keeps copies.
    std::vector<std::string> copies(argv, argv + argc);
    std::vector<char *> qtArgv;
    for (std::string &copy : copies)
        qtArgv.push_back(copy.data());
    qtArgv.push_back(nullptr);
    int qtArgc = argc;
    // The engine's process entry runs inside a Qt application object, as Qt's
    // own sub-process program does.
    QCoreApplication application(qtArgc, qtArgv.data());

    qDebug("[main] %s process %lld", type.c_str(), QCoreApplication::applicationPid());
    const int rc = QtWebEngineCore::processMain(argc, const_cast<const char **>(argv));
    qDebug("[main] %s process ended: %d", type.c_str(), rc);
    return rc;
}
