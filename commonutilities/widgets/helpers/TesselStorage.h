#pragma once

#include <QMap>
#include <QObject>
#include <QString>

// The key/value store behind the page's storage calls: one per web window,
// in memory only, so values outlive page reloads but not the window.
class TesselStorage : public QObject
{
    Q_OBJECT
public:
    explicit TesselStorage(QObject *parent = nullptr);

    QString value(const QString &key, const QString &defaultValue) const;
    void setValue(const QString &key, const QString &value);

private:
    QMap<QString, QString> m_values;
};
