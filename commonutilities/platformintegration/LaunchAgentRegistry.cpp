#include "LaunchAgentRegistry.h"

#include "OutsideJson.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>

namespace LaunchAgentRegistry {

const char *const kConfigKey = "Software\\Zelwerk\\ZELVTLaunchAgent\\Config\\";
const char *const kAdd = "Add";
const char *const kRemove = "Remove";

namespace {

constexpr int kMaxValues = 10000;
const char kValuesFile[] = "values.json";

QString rootFolder(Root root)
{
    if (root == LocalMachine) {
        QString base = QString::fromLocal8Bit(qgetenv("VANTOR_MACHINE_REGISTRY"));
        if (base.isEmpty())
            base = QStringLiteral("/etc/vantor/registry");
        return base + QStringLiteral("/HKEY_LOCAL_MACHINE");
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Vantor/registry/HKEY_CURRENT_USER");
}

int errnoOr(int fallback)
{
    return errno ? errno : fallback;
}

// Reads the values of a key; false with the error when the key does not exist
// or cannot be read.
bool readValues(const QString &folder, QJsonObject *values, int *error)
{
    if (!QDir(folder).exists()) {
        *error = ENOENT;
        return false;
    }
    QFile file(folder + QLatin1Char('/') + QLatin1String(kValuesFile));
    if (!file.exists()) {
        *values = QJsonObject();
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = errnoOr(EACCES);
        return false;
    }
    const QJsonDocument doc = OutsideJson::parse(file.readAll());
    if (!doc.isObject()) {
        qWarning("[%s] ignoring unreadable %s", __FUNCTION__, qUtf8Printable(file.fileName()));
        *values = QJsonObject();
        return true;
    }
    *values = doc.object();
    return true;
}

int writeValues(const QString &folder, const QJsonObject &values)
{
    QSaveFile file(folder + QLatin1Char('/') + QLatin1String(kValuesFile));
    if (!file.open(QIODevice::WriteOnly))
        return errnoOr(EACCES);
    file.write(QJsonDocument(values).toJson(QJsonDocument::Indented));
    return file.commit() ? 0 : errnoOr(EIO);
}

int createKey(const QString &folder)
{
    errno = 0;
    return QDir().mkpath(folder) ? 0 : errnoOr(EACCES);
}

// The name of the first value whose data is the path, ignoring case.
QString findValue(const QJsonObject &values, const QString &data)
{
    int seen = 0;
    for (auto it = values.begin(); it != values.end() && seen < kMaxValues; ++it, ++seen) {
        if (it.value().isString() && it.value().toString().compare(data, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return QString();
}

} // namespace

QString keyFolder(Root root, const QString &subkey)
{
    QString key = QString::fromLatin1(kConfigKey) + subkey;
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (key.endsWith(QLatin1Char('/')))
        key.chop(1);
    return rootFolder(root) + QLatin1Char('/') + key;
}

int writeValue(Root root, const QString &subkey, const QString &valueName, const QString &data)
{
    const QString folder = keyFolder(root, subkey);
    if (const int rc = createKey(folder))
        return rc;
    QJsonObject values;
    int error = 0;
    if (!readValues(folder, &values, &error))
        return error;
    values.insert(valueName, data);
    return writeValues(folder, values);
}

int removeValueWithData(Root root, const QString &subkey, const QString &data)
{
    const QString folder = keyFolder(root, subkey);
    QJsonObject values;
    int error = 0;
    if (!readValues(folder, &values, &error))
        return error;
    const QString name = findValue(values, data);
    if (name.isNull())
        return kNotFound;
    values.remove(name);
    return writeValues(folder, values);
}

bool hasValueWithData(Root root, const QString &subkey, const QString &data)
{
    QJsonObject values;
    int error = 0;
    if (!readValues(keyFolder(root, subkey), &values, &error))
        return false;
    return !findValue(values, data).isNull();
}

int enable(const QString &filePath, bool machineWide)
{
    // Callers may name the file in the agent's own form, with backslashes as
    // separators; the file itself is looked for under either form.
    QFile file(filePath);
    if (!file.exists())
        file.setFileName(QString(filePath).replace(QLatin1Char('\\'), QLatin1Char('/')));
    errno = 0;
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return errnoOr(ENOENT);
    file.close();

    const Root root = machineWide ? LocalMachine : CurrentUser;
    if (const int rc = createKey(keyFolder(root, QString())))
        return rc;
    removeValueWithData(root, QString::fromLatin1(kRemove), filePath);
    if (hasValueWithData(root, QString::fromLatin1(kAdd), filePath))
        return 0;
    return writeValue(root, QString::fromLatin1(kAdd), filePath, filePath);
}

int disable(const QString &filePath, bool machineWide)
{
    const Root root = machineWide ? LocalMachine : CurrentUser;
    const int rc = removeValueWithData(root, QString::fromLatin1(kAdd), filePath);
    if (rc != 0 && hasValueWithData(root, QString::fromLatin1(kAdd), filePath))
        writeValue(root, QString::fromLatin1(kRemove), filePath, filePath);
    return rc;
}

} // namespace LaunchAgentRegistry
