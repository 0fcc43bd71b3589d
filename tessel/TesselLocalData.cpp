/*
 * Keeps a set of device pins in memory and mirrors it to a JSON file. Adding, removing, listing
 * and saving all go through load(), which reads the file once and then relies on s_loaded until
 * unload() resets it. A change alters s_flags first and then rewrites the file from it.
 */
#include "TesselLocalData.h"

#include "OutsideJson.h"
#include "StandardPaths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Used as a sorted set: the stored value is true throughout, only the keys matter, and a pin
// listed twice ends up once.
QMap<QString, bool> TesselLocalData::s_flags;
bool TesselLocalData::s_loaded = false;

QString TesselLocalData::path()
{
    return StandardPaths::appDataPath() + QStringLiteral("/config.json");
}

void TesselLocalData::unload()
{
    s_flags.clear();
    s_loaded = false;
}

void TesselLocalData::load()
{
    if (s_loaded)
        return;
    QFile file(path());
    if (file.exists() && file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QString text = QString::fromUtf8(file.readAll());
        // A malformed file reads as an empty document: no forgotten pins.
        const QJsonDocument doc = OutsideJson::parse(text.toUtf8());
        const QJsonValue blacklist = doc.object().value(QStringLiteral("blacklist"));
        if (blacklist.isArray()) {
            for (const QJsonValue &entry : blacklist.toArray()) {
                const QString pin = entry.toString();
                if (entry.isString() && !pin.isEmpty())
                    s_flags.insert(pin, true);
            }
        }
    }
    // Set even when there was no file, so an absent file is not looked for again until unload().
    s_loaded = true;
}

void TesselLocalData::add(const QString &name)
{
    load();
    s_flags.insert(name, true);
    save();
}

void TesselLocalData::remove(const QString &name)
{
    load();
    s_flags.remove(name);
    save();
}

QStringList TesselLocalData::keys()
{
    load();
    return s_flags.keys();
}

void TesselLocalData::save()
{
    // Without this, save() right after unload() would write an empty list.
    load();
    QFile file(path());
    bool saved = false;
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        QJsonObject root;
        root.insert(QStringLiteral("blacklist"), QJsonArray::fromStringList(s_flags.keys()));
        saved = file.write(QJsonDocument(root).toJson(QJsonDocument::Indented)) >= 0;
        file.close();
    }
    if (!saved)
        qDebug("[%s] failed to write tessel configuration", "TesselLocalData::save");
}
