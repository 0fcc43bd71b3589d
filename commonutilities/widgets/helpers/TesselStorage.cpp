/*
 * Keeps strings in a map, where setting an existing key replaces its value and reading an unknown
 * one returns the caller's default.
 */
#include "TesselStorage.h"

TesselStorage::TesselStorage(QObject *parent) : QObject(parent) {}

QString TesselStorage::value(const QString &key, const QString &defaultValue) const
{
    return m_values.value(key, defaultValue);
}

void TesselStorage::setValue(const QString &key, const QString &value)
{
    m_values.insert(key, value);
}
