/*
 * Reads debugging switches from debug.json in the program's folder, once per process. Each getter
 * goes through switches(), which calls init() first, so no separate start is needed; changes to
 * the file take effect at the next start. gMutex guards the read, and once gRead is set the
 * switches no longer change.
 */
#include "TesselConfig.h"

#include "OutsideJson.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

namespace {

// The values here apply when the file or a key is missing.
struct Switches
{
    bool httpTraffic = false;
    bool jsConsole = false;
    bool webpageLoad = false;
    bool noCache = false;
    bool mainWindowInspector = false;
    bool notificationWindowInspector = false;
    bool reminderWindowInspector = false;
    bool connectionWindowInspector = false;
    bool collectCrashDumps = false;
    bool overlayInspector = false;
    QString autoupdateUrl;
};

QMutex gMutex;
bool gRead = false;
Switches gSwitches;

// A missing or null key leaves the target alone. Otherwise only a JSON true turns the switch on: 1
// and "true" both give false.
void readSwitch(const QJsonObject &obj, const char *key, bool &target)
{
    const QJsonValue v = obj.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return;
    target = v.isBool() && v.toBool();
}

const Switches &switches()
{
    TesselConfig::init();
    // The reference is used without the lock, which works because init() writes gSwitches only
    // before it sets gRead.
    return gSwitches;
}

} // namespace

QString TesselConfig::filePath()
{
    // Needs the QCoreApplication object to exist, and so does the first call of a getter.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/debug.json");
}

void TesselConfig::init()
{
    // Held during the whole read, so a second thread waits for finished values. QMutex is not
    // recursive by default: nothing called from here may use a getter, as that would lock it
    // again.
    QMutexLocker lock(&gMutex);
    if (gRead)
        return;
    qDebug("TesselConfig::init");
    const QString path = filePath();
    QFile file(path);
    if (!file.exists()) {
        qDebug("No debug configuration file found: %s", qUtf8Printable(path));
    } else if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        OutsideJson::ParseError error;
        const QJsonDocument doc = OutsideJson::parse(file.readAll(), &error);
        if (!doc.isObject())
            qWarning("[%s] ignoring %s: not a JSON object (%s)", __FUNCTION__, qUtf8Printable(path),
                     qUtf8Printable(error.text));
        // For anything but an object this is empty, so the lookups below find nothing and the
        // defaults stay.
        const QJsonObject obj = doc.object();
        Switches &s = gSwitches;
        readSwitch(obj, "debug-http-traffic", s.httpTraffic);
        readSwitch(obj, "debug-js-console", s.jsConsole);
        readSwitch(obj, "debug-webpage-load", s.webpageLoad);
        readSwitch(obj, "debug-no-cache", s.noCache);
        readSwitch(obj, "debug-main-window-inspector", s.mainWindowInspector);
        readSwitch(obj, "debug-notification-window-inspector", s.notificationWindowInspector);
        readSwitch(obj, "debug-reminder-window-inspector", s.reminderWindowInspector);
        readSwitch(obj, "debug-connection-window-inspector", s.connectionWindowInspector);
        readSwitch(obj, "debug-collect-crash-dumps", s.collectCrashDumps);
        readSwitch(obj, "debug-overlay-inspector", s.overlayInspector);
        const QJsonValue url = obj.value(QStringLiteral("debug-autoupdate-url"));
        if (url.isString())
            s.autoupdateUrl = url.toString();
    }
    // Set also when the file is missing, unreadable or malformed, so it is not tried again.
    gRead = true;
}

bool TesselConfig::debugMainWindowInspector()
{
    return switches().mainWindowInspector;
}
bool TesselConfig::debugNotificationWindowInspector()
{
    return switches().notificationWindowInspector;
}
bool TesselConfig::debugReminderWindowInspector()
{
    return switches().reminderWindowInspector;
}
bool TesselConfig::debugConnectionWindowInspector()
{
    return switches().connectionWindowInspector;
}
bool TesselConfig::debugHttpTraffic()
{
    return switches().httpTraffic;
}
bool TesselConfig::debugJsConsole()
{
    return switches().jsConsole;
}
bool TesselConfig::debugWebpageLoad()
{
    return switches().webpageLoad;
}
bool TesselConfig::debugNoCache()
{
    return switches().noCache;
}
bool TesselConfig::debugOverlayInspector()
{
    return switches().overlayInspector;
}
bool TesselConfig::debugCollectCrashDumps()
{
    return switches().collectCrashDumps;
}
// Empty unless the file gives a string for the key.
QString TesselConfig::debugAutoupdateUrl()
{
    return switches().autoupdateUrl;
}
