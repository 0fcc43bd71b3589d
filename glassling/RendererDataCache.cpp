/*
 * Both setters go through set(), which checks a change against one character count shared by the
 * two tables.
 */
#include "RendererDataCache.h"

#include <QtDebug>

bool RendererDataCache::setCacheSetting(const QString &key, const QString &value)
{
    return set(m_cacheSettings, key, value, "setting");
}

bool RendererDataCache::setStorageValue(const QString &key, const QString &value)
{
    return set(m_storage, key, value, "storage value");
}

bool RendererDataCache::set(QHash<QString, QString> &table, const QString &key,
                            const QString &value, const char *what)
{
    const auto found = table.constFind(key);
    // Replacing "ab"="xyz" by "ab"="x" takes 5 off the count and adds 3; a new key takes off
    // nothing.
    const qint64 before = found == table.constEnd() ? 0 : key.size() + found->size();
    const qint64 after = m_characters - before + key.size() + value.size();
    // A refused change leaves the old value and m_characters as they were.
    if (after > kMaxCharacters && after > m_characters) {
        qWarning("[%s] a %s (key of %d characters) is not kept for new pages: the cache is full",
                 "RendererDataCache::set", what, int(key.size()));
        return false;
    }
    table.insert(key, value);
    m_characters = after;
    return true;
}
