#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// The device pins the user chose to forget, kept as "blacklist" in
// "config.json" in Tessel's data folder. Loaded on first use; every change
// writes the whole file. GUI thread only.
class TesselLocalData
{
public:
    static void add(const QString &name);
    static void remove(const QString &name);
    static QStringList keys();
    static void save();

    static QString path();
    // Forgets what was loaded, so that the next call reads the file again.
    static void unload();

private:
    static void load();

    static QMap<QString, bool> s_flags;
    static bool s_loaded;
};
