#pragma once

#include "LeafpaneIds.h"
#include "widgets/helpers/OverlayContentHelper.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

class ConnectStateMachine;
class ConnectionProperties;
class Invoke;
class MainWindow;
class Tray;

// Decides who shows the phone's content: Tessel's own window while no viewer
// runs, the viewer's window once it does. Routes the connection flow's and
// the tray's requests, the viewer's app messages and a second instance's
// raise request, and shows the connection-drop overlay on a dead link.
class WindowController : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *kRaiseRequest = "SingleApp-Raise-Window-Req";
    static constexpr const char *kDropOverlayUrl = "qrc:/www/connection_drop.html";

    WindowController(MainWindow *window, Invoke *invoke, ConnectStateMachine *stateMachine,
                     Tray *tray, QObject *parent = nullptr);

    void start();

    bool retryRequested() const { return m_retryRequested; }
    bool isOverlayShown() const { return m_overlayShown; }

private slots:
    void onConnectionStateMachinRaiseViewer();
    void onConnectionStateMachinCloseViewer();
    void onConnectionStateMachinConnectQuality(const QString &deviceName,
                                               Leafpane::ConnectionQuality quality);
    void onConnectionStateChanged();
    void onOverlayAction(OverlayContentHelper::OverlayActionId id);
    void onOverlayWindowActivated();
    void onTrayShowNotificationWindowRequested();
    void onTrayOpenWindowRequested();
    void onTrayClosed();
    void onDockClicked();
    void onViewerLaunched();
    void onViewerMessage(int msgId, const QJsonObject &msgObj);
    void onViewerEnded();
    void onWindowContentHidden();
    void onWindowContentShown();
    void onWindowCloseAnimationFinished();
    void onSingletonAppMessage(const QString &message);

private:
    void showWindow();
    void showConnectionDropOverlay();
    void hideOverlay();

    MainWindow *m_window;
    ConnectStateMachine *m_stateMachine;
    ConnectionProperties *m_properties;
    Invoke *m_invoke;
    Tray *m_tray;
    bool m_retryRequested = false;
    bool m_dockClicked = false;
    bool m_overlayShown = false;
    // The flow asked for the viewer while the last one was closing.
    bool m_launchWhenViewerEnds = false;
};
