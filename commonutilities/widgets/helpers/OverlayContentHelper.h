#pragma once

#include <QObject>
#include <QString>

// State of the overlay page (the connection-lost notice). The overlay page
// knows it as "qtWindow": it shows the status text and the device name, and
// sends the user's button presses back as actions.
class OverlayContentHelper : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString deviceName READ deviceName)
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY connectionStatusChanged)
    Q_PROPERTY(int reconnectButtonState READ reconnectButtonState NOTIFY processingChanged)
public:
    // Fixed underlying type: the page may send any integer, and it is passed on.
    enum OverlayActionId : int
    {
        OverlayActionReconnect = 0,
        OverlayActionCancel = 1,
        OverlayActionHide = 2
    };

    // Bits of reconnectButtonState.
    enum ButtonBit
    {
        CancelButton = 1,
        ReconnectButton = 2
    };

    explicit OverlayContentHelper(QObject *parent = nullptr);

    QString deviceName() const { return m_deviceName; }
    void setDeviceName(const QString &name) { m_deviceName = name; }
    QString connectionStatus() const { return m_connectionStatus; }
    void setConnectionStatus(const QString &status);
    int reconnectButtonState() const { return m_reconnectButtonState; }
    // No button when hideButtons; Cancel only while processing; else both.
    void setProcessing(bool processing, bool hideButtons);

    Q_INVOKABLE void overlayAction(int actionId);

signals:
    void actionSent(OverlayContentHelper::OverlayActionId actionId);
    void connectionStatusChanged();
    void hideOverlayContent();
    void processingChanged();

private:
    QString m_deviceName;
    QString m_connectionStatus;
    int m_reconnectButtonState = 0;
};
