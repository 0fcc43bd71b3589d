/*
 * Sets up how the engine starts its child processes; the touch switch is appended even when
 * setChildProcessProgram() then returns false.
 */
#include "SubProcess.h"

#include "WebEngineBackend.h"

#include <QDir>

namespace Glassling {

bool useAsEngineSubProcess(const QString &programFolder)
{
    WebEngineBackend::appendChromiumSwitch(QStringLiteral("touch-events"),
                                           QStringLiteral("enabled"));
    return WebEngineBackend::setChildProcessProgram(
        QDir(programFolder).absoluteFilePath(QLatin1String(kProgramName)));
}

} // namespace Glassling
