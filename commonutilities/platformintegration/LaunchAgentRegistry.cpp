/*
 * Carries requests about launch entries to the agent as blocking D-Bus calls. enable() and
 * disable() build on the three value functions, which all go through callAgent(). An entry's value
 * name and data are both the file's path, and the path is stored exactly as the caller wrote it.
 */
#include "LaunchAgentRegistry.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDebug>
#include <QFile>

#include <cerrno>

namespace LaunchAgentRegistry {

const char *const kAdd = "Add";
const char *const kRemove = "Remove";

namespace {

const char kService[] = "org.vantor.VantorDeviceManager";
const char kPath[] = "/org/vantor/VantorDeviceManager";
const char kInterface[] = "org.vantor.VantorDeviceManager.LaunchAgent";

// One call to the agent; an invalid variant when it could not be made.
QVariant callAgent(const char *method, const QVariantList &arguments)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                       QLatin1String(kInterface), QLatin1String(method));
    call.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        qWarning("[LaunchAgentRegistry] %s: the launch agent did not answer: %s", method,
                 qUtf8Printable(reply.errorMessage()));
        return QVariant();
    }
    return reply.arguments().first();
}

// Anything but an int, the invalid variant of a failed call included, counts as an agent that was
// not reached.
int resultOf(const QVariant &answer)
{
    return answer.type() == QVariant::Int ? answer.toInt() : ENOTCONN;
}

} // namespace

// The root travels as a boolean: true for machine-wide, false for this user.
int writeValue(Root root, const QString &subkey, const QString &valueName, const QString &data)
{
    return resultOf(callAgent("WriteValue", {root == LocalMachine, subkey, valueName, data}));
}

int removeValueWithData(Root root, const QString &subkey, const QString &data)
{
    return resultOf(callAgent("RemoveValueWithData", {root == LocalMachine, subkey, data}));
}

// False also when the agent gave no answer, so it does not prove that the value is missing.
bool hasValueWithData(Root root, const QString &subkey, const QString &data)
{
    return callAgent("HasValueWithData", {root == LocalMachine, subkey, data}).toBool();
}

int enable(const QString &filePath, bool machineWide)
{
    // Callers may name the file in the agent's own form, with backslashes as
    // separators; the file itself is looked for under either form.
    QFile file(filePath);
    if (!file.exists())
        file.setFileName(QString(filePath).replace(QLatin1Char('\\'), QLatin1Char('/')));
    // Cleared so that an error left by earlier code is not returned as the reason; ENOENT stands
    // in when none was set.
    errno = 0;
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return errno ? errno : ENOENT;
    file.close();

    const Root root = machineWide ? LocalMachine : CurrentUser;
    // The result is ignored, since usually there is no "Remove" entry to take away. If the agent
    // is unreachable, writeValue below reports it.
    removeValueWithData(root, QString::fromLatin1(kRemove), filePath);
    if (hasValueWithData(root, QString::fromLatin1(kAdd), filePath))
        return 0;
    return writeValue(root, QString::fromLatin1(kAdd), filePath, filePath);
}

int disable(const QString &filePath, bool machineWide)
{
    const Root root = machineWide ? LocalMachine : CurrentUser;
    const int rc = removeValueWithData(root, QString::fromLatin1(kAdd), filePath);
    // When the entry could not be removed and is still there, a "Remove" entry is written for the
    // file. The caller still gets the error of the first step.
    if (rc != 0 && hasValueWithData(root, QString::fromLatin1(kAdd), filePath))
        writeValue(root, QString::fromLatin1(kRemove), filePath, filePath);
    return rc;
}

} // namespace LaunchAgentRegistry
