/*
 * Moves the user between Tessel's window and the viewer's by turning signals from the connection
 * flow, the tray, the viewer and a second instance into window calls or viewer messages. Most
 * requests first ask Invoke whether a viewer runs, then go to it or to Tessel's own window. The
 * two windows pass their geometry to each other as win- members, so that one can take the other's
 * place. A few flags carry a request from one signal to a later one: a launch waiting for a
 * closing viewer, a dock click, and a retry made from the overlay.
 */
#include "WindowController.h"

#include "AllStrings.h"
#include "ConnectStateMachine.h"
#include "ConnectionProperties.h"
#include "Invoke.h"
#include "MainWindow.h"
#include "QtSingleApplication.h"
#include "Resources.h"
#include "Tray.h"

#include <QDebug>

#include <cmath>
#include <limits>

// The state machine must already exist, as its properties object is fetched here and later watched
// while the overlay is up.
WindowController::WindowController(MainWindow *window, Invoke *invoke,
                                   ConnectStateMachine *stateMachine, Tray *tray, QObject *parent)
    : QObject(parent), m_window(window), m_stateMachine(stateMachine),
      m_properties(stateMachine->properties()), m_invoke(invoke), m_tray(tray)
{
    registerTesselResources();
    connect(m_stateMachine, &ConnectStateMachine::signal_raiseViewer, this,
            &WindowController::onConnectionStateMachinRaiseViewer);
    connect(m_stateMachine, &ConnectStateMachine::signal_closeViewer, this,
            &WindowController::onConnectionStateMachinCloseViewer);
    connect(m_stateMachine, &ConnectStateMachine::signal_connectQuality, this,
            &WindowController::onConnectionStateMachinConnectQuality);
    connect(m_tray, &Tray::openWindowRequested, this, &WindowController::onTrayOpenWindowRequested);
    connect(m_tray, &Tray::openNotifications, this,
            &WindowController::onTrayShowNotificationWindowRequested);
    connect(m_tray, &Tray::dockClicked, this, &WindowController::onDockClicked);
    connect(m_tray, &Tray::close, this, &WindowController::onTrayClosed);
    connect(m_invoke, &Invoke::signal_viewerLaunched, this, &WindowController::onViewerLaunched);
    connect(m_invoke, &Invoke::signal_viewerMessage, this, &WindowController::onViewerMessage);
    connect(m_invoke, &Invoke::signal_viewerEnded, this, &WindowController::onViewerEnded);
    // The parent doubles as the source of second-instance messages. With another kind of parent,
    // or none, the cast gives null and no raise request arrives here.
    if (auto *app = qobject_cast<QtSingleApplication *>(parent))
        connect(app, &QtSingleApplication::messageReceived, this,
                &WindowController::onSingletonAppMessage);
    connect(m_window, &MainWindow::contentHidden, this, &WindowController::onWindowContentHidden);
    connect(m_window, &MainWindow::contentShown, this, &WindowController::onWindowContentShown);
    connect(m_window, &TesselWindow::closeAnimationFinished, this,
            &WindowController::onWindowCloseAnimationFinished);
}

void WindowController::start()
{
    m_window->setTrayGeometry(m_tray->iconGeometry());
    m_window->loadStartPage();
}

void WindowController::showWindow()
{
    // Only a hidden window is shown anew; one that is already visible is still raised and faded
    // in.
    if (m_window->isHidden())
        m_window->showWindow(true, false, false);
    m_window->raise(false);
    m_window->fadeIn(500);
}

// --- the connection flow and the tray ---

void WindowController::onConnectionStateMachinRaiseViewer()
{
    // A viewer told to close is on its way out (a connection made again
    // while it fades out): the next one starts once it has gone.
    if (m_invoke->isViewerClosing()) {
        qDebug("[%s] a viewer starts once the closing one has gone", __FUNCTION__);
        // onViewerEnded picks this up. However many requests come in while the viewer closes, they
        // leave one flag set and so lead to one launch.
        m_launchWhenViewerEnds = true;
        return;
    }
    // This request is served right away, so a launch still waiting is dropped; otherwise the end
    // of this viewer would start another.
    m_launchWhenViewerEnds = false;
    if (m_invoke->isViewerRunning())
        m_invoke->sendViewerMessage(Leafpane::MsgRaiseWindow);
    else
        m_invoke->launchViewer(QJsonObject());
}

void WindowController::onConnectionStateMachinCloseViewer()
{
    // Cleared before the check for a running viewer, so that a close request also cancels a launch
    // that is still waiting. Otherwise onViewerEnded would start a viewer the flow no longer
    // wants.
    m_launchWhenViewerEnds = false;
    if (!m_invoke->isViewerRunning())
        return;
    qDebug("[%s] sending close msg to viewer", __FUNCTION__);
    m_invoke->closeViewer();
}

void WindowController::onViewerEnded()
{
    // A viewer that ends without a waiting request isn't replaced.
    if (!m_launchWhenViewerEnds)
        return;
    m_launchWhenViewerEnds = false;
    m_invoke->launchViewer(QJsonObject());
}

void WindowController::onConnectionStateMachinConnectQuality(const QString &deviceName,
                                                             Leafpane::ConnectionQuality quality)
{
    // Without a viewer the report is dropped, even a dead one, so the overlay comes up only for a
    // link that was being shown in a viewer.
    if (!m_invoke->isViewerRunning())
        return;
    if (quality == Leafpane::QualityDead) {
        // The name first: the overlay takes the window's device name when
        // its page is set.
        m_window->setDeviceName(deviceName);
        m_window->setOverlayUrl(QUrl(QString::fromLatin1(kDropOverlayUrl)));
        showConnectionDropOverlay();
        return;
    }
    // Any quality but a dead one is left to the viewer to show, sent as the enum's integer value.
    m_invoke->sendViewerMessage(Leafpane::MsgConnectionQuality,
                                QJsonObject{{QStringLiteral("connection-quality"), int(quality)},
                                            {QStringLiteral("device-name"), deviceName}});
}

void WindowController::onTrayOpenWindowRequested()
{
    if (m_invoke->isViewerRunning())
        m_invoke->sendViewerMessage(Leafpane::MsgRaiseWindow);
    else
        showWindow();
}

void WindowController::onTrayShowNotificationWindowRequested()
{
    if (m_invoke->isViewerRunning())
        m_invoke->sendViewerMessage(Leafpane::MsgShowNotifications);
}

void WindowController::onDockClicked()
{
    qDebug("WindowController::onDockClicked");
    if (m_window->isHidden())
        m_window->showWindow(false, false, false);
    m_window->raise(false);
    m_window->fadeIn(100);
    // Kept until the window next reports its content shown; onWindowContentShown then hands the
    // click to the viewer if one runs.
    m_dockClicked = true;
}

void WindowController::onTrayClosed()
{
    // Quitting isn't done here: the same tray signal is connected to the application's quit in
    // main.
    m_invoke->sendViewerMessage(Leafpane::MsgDisconnect);
}

void WindowController::onSingletonAppMessage(const QString &message)
{
    // The message has to match the constant exactly; other texts from a second instance are
    // ignored.
    if (message != QLatin1String(kRaiseRequest))
        return;
    qDebug("WindowController::onSingletonAppMessage: raise request");
    if (m_invoke->isViewerRunning())
        m_invoke->sendViewerMessage(Leafpane::MsgRaiseWindow);
    else
        showWindow();
}

// --- the viewer ---

void WindowController::onViewerLaunched()
{
    // Read anew at each launch, so that every viewer gets the icon's place as it is at that time.
    const QRect rect = m_tray->iconGeometry();
    m_invoke->sendViewerMessage(Leafpane::MsgTrayRectangle,
                                QJsonObject{{QStringLiteral("rect-x"), rect.x()},
                                            {QStringLiteral("rect-y"), rect.y()},
                                            {QStringLiteral("rect-width"), rect.width()},
                                            {QStringLiteral("rect-height"), rect.height()}});
}

void WindowController::onViewerMessage(int msgId, const QJsonObject &msgObj)
{
    qDebug("[%s] msgId = %d", __FUNCTION__, msgId);
    switch (msgId) {
    // The viewer has loaded: Tessel's window starts to fade and its overlay goes, but the window
    // is hidden only by a later message.
    case Leafpane::MsgLoadFinished:
        m_window->fadeOut();
        m_window->setOverlayVisible(false);
        break;
    case Leafpane::MsgContentShown:
        m_window->hide();
        m_tray->applyDemoMode();
        break;
    case Leafpane::MsgCloseAnimationFinished:
        m_window->hide();
        break;
    // The reverse handover: Tessel's window takes the place and size the viewer reports, and only
    // then comes to the front and fades in.
    case Leafpane::MsgViewerClosing: {
        // Numbers are cut to integers; a missing member reads 0.
        const auto number = [&msgObj](const char *name) {
            const double value = msgObj.value(QLatin1String(name)).toDouble();
            // Comparisons with NaN are false, so the bounds below wouldn't catch it, and turning
            // it into an int is undefined.
            if (!std::isfinite(value))
                return 0;
            // Bounded while still a double, because converting a value outside int's range is
            // undefined. A win-x of 3000000000 becomes 2147483647, and 99.9 becomes 99.
            return int(qBound(double(std::numeric_limits<int>::min()), value,
                              double(std::numeric_limits<int>::max())));
        };
        const QRect geometry(number("win-x"), number("win-y"), number("win-width"),
                             number("win-height"));
        m_window->setGeometry(geometry);
        // A missing win-maximized reads as false, the value the other raise calls pass.
        m_window->raise(msgObj.value(QStringLiteral("win-maximized")).toBool());
        m_window->fadeIn(500);
        break;
    }
    default:
        break;
    }
}

void WindowController::onWindowContentHidden()
{
    // The viewer gets the place of the window that has just gone, under the same member names that
    // onViewerMessage reads when the viewer closes.
    const QRect geometry = m_window->geometry();
    m_invoke->sendViewerMessage(
        Leafpane::MsgWindowGeometry,
        QJsonObject{{QStringLiteral("win-x"), geometry.x()},
                    {QStringLiteral("win-y"), geometry.y()},
                    {QStringLiteral("win-width"), geometry.width()},
                    {QStringLiteral("win-height"), geometry.height()},
                    {QStringLiteral("win-maximized"), m_window->isMaximized()}});
}

void WindowController::onWindowContentShown()
{
    qDebug("WindowController::onWindowContentShown");
    // Content shown for another reason than a dock click leaves the windows as they are.
    if (!m_dockClicked)
        return;
    // Used up even when no viewer runs, so that an old click can't hide the window at some later
    // showing.
    m_dockClicked = false;
    // With a viewer running, the click was meant for the phone's window: Tessel's own steps back
    // and the viewer comes forward.
    if (m_invoke->isViewerRunning()) {
        m_window->fadeOut();
        m_window->hide();
        m_invoke->sendViewerMessage(Leafpane::MsgRaiseWindow);
    }
}

void WindowController::onWindowCloseAnimationFinished()
{
    qDebug("WindowController::onWindowCloseAnimationFinished");
    m_window->hide();
}

// --- the connection-drop overlay ---

void WindowController::showConnectionDropOverlay()
{
    m_window->setOverlayVisible(true);
    // These three connections last only while the overlay is up. A second dead report can come
    // before hideOverlay, and without UniqueConnection each slot would then run twice, so that one
    // click on reconnect would call retryConnect twice.
    connect(m_properties, &ConnectionProperties::signal_StateChanged, this,
            &WindowController::onConnectionStateChanged, Qt::UniqueConnection);
    connect(m_window, &BaseView::windowActivated, this, &WindowController::onOverlayWindowActivated,
            Qt::UniqueConnection);
    connect(m_window, &TesselWindow::overlayAction, this, &WindowController::onOverlayAction,
            Qt::UniqueConnection);
    // Each drop starts without a retry by the user, so a first connect-error keeps the overlay up
    // for someone who is signed in.
    m_retryRequested = false;
    m_overlayShown = true;
}

void WindowController::hideOverlay()
{
    // Undone with the overlay, or a mere activation of the window would go on asking for a new
    // connection.
    disconnect(m_properties, &ConnectionProperties::signal_StateChanged, this,
               &WindowController::onConnectionStateChanged);
    disconnect(m_window, &BaseView::windowActivated, this,
               &WindowController::onOverlayWindowActivated);
    disconnect(m_window, &TesselWindow::overlayAction, this, &WindowController::onOverlayAction);
    m_window->setOverlayVisible(false);
    m_overlayShown = false;
}

void WindowController::onOverlayAction(OverlayContentHelper::OverlayActionId id)
{
    switch (id) {
    case OverlayContentHelper::OverlayActionReconnect:
        // Set before the call, so that an error reported while retryConnect still runs already
        // counts as the failure of a retry.
        m_retryRequested = true;
        m_stateMachine->retryConnect();
        break;
    case OverlayContentHelper::OverlayActionCancel:
        // Cancelling takes only the overlay away; the state machine isn't told.
        hideOverlay();
        break;
    default:
        break;
    }
}

void WindowController::onOverlayWindowActivated()
{
    // Coming back to the window counts as a press on reconnect, with the same effect on how the
    // next connect-error is handled.
    m_retryRequested = true;
    m_stateMachine->retryConnect();
}

void WindowController::onConnectionStateChanged()
{
    // States not named below leave the overlay as it is.
    const QString state = m_properties->state();
    if (state == QLatin1String("device-connecting")) {
        m_window->setOverlayProcessing(true, false);
        m_window->setOverlayConnectionStatus(AllStrings::ConnectionLostReconnecting());
    } else if (state == QLatin1String("connect-error")) {
        // After a retry from the overlay has failed, or when nobody is signed in, the overlay
        // closes. Otherwise it stays, stops showing progress and says that the connection is lost,
        // so the user can still choose to reconnect.
        if (m_retryRequested || !m_properties->isVexidSignedIn()) {
            hideOverlay();
        } else {
            m_window->setOverlayProcessing(false, false);
            m_window->setOverlayConnectionStatus(AllStrings::ConnectionLost());
        }
    } else if (state == QLatin1String("device-connected") ||
               state == QLatin1String("password-challenge")) {
        // A password challenge ends the overlay just as a connection does, since the phone has
        // answered.
        hideOverlay();
    }
}
