#pragma once

#include <QHash>
#include <QString>

// What a browser's pages read without asking Glasspane: the settings that
// Glasspane announced ("Renderer_CacheSetting") and the storage values pages
// stored ("Renderer_Storage"). A missing key reads as "".
//
// Every document of the browser starts with a copy, written into its page
// script, so the two tables are bounded: a new or longer value that would
// take them past kMaxCharacters is not kept (logged by key length only);
// documents that exist then still get it through the message.
class RendererDataCache
{
public:
    static constexpr int kMaxCharacters = 2 * 1024 * 1024; // of all keys and values

    QString cacheSetting(const QString &key) const { return m_cacheSettings.value(key); }
    bool setCacheSetting(const QString &key, const QString &value);
    QString storageValue(const QString &key) const { return m_storage.value(key); }
    bool setStorageValue(const QString &key, const QString &value);

    const QHash<QString, QString> &cacheSettings() const { return m_cacheSettings; }
    const QHash<QString, QString> &storage() const { return m_storage; }

private:
    bool set(QHash<QString, QString> &table, const QString &key, const QString &value,
             const char *what);

    QHash<QString, QString> m_cacheSettings;
    QHash<QString, QString> m_storage;
    qint64 m_characters = 0;
};
