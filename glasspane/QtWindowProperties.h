#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

// The engine's string type. The browser layer speaks Qt strings, so the two
// conversions keep every character by copying; every bridge name and string
// goes through them all the same, so that the two sides convert in one place.
using EngineString = QString;
inline EngineString toCefString(const QString &text)
{
    return text;
}
inline QString toQString(const EngineString &text)
{
    return text;
}

// The window state that Glasspane shares with the pages of its main-window
// views, kept once in Glasspane and once beside each page, and exchanged whole
// as JSON in the bridge message "QtProperties". The fields are written
// directly; only fromJson signals changes.
class QtWindowProperties : public QObject
{
    Q_OBJECT
public:
    explicit QtWindowProperties(QObject *parent = nullptr);

    bool dashboardIsLoaded = false;
    QString locale;
    qint32 personalTokenExpiry = 0;
    bool limitedConnectivity = false;
    bool passwordProtected = false;
    bool logoutOnDisconnect = false;
    bool rememberMeSelected = false;
    bool browserHelperActive = false;
    QString fileManagerTransfers;

    // The nine members as indented JSON, UTF-8.
    QByteArray toJson() const;
    QJsonObject toJsonObject() const;
    // Takes the members from a JSON object: a missing member resets its field,
    // a member of the wrong type leaves its field as it is (logged). A text that
    // is not a JSON object changes nothing (logged) and gives false.
    bool fromJson(const QByteArray &json);

signals:
    void signal_dashboardLoaded(bool loaded);
    void limitedConnectivityChanged(bool connectivity);
    void activeChanged(bool active);
};
