/*
 * Passes a browser's operations to the back-end's engine hooks as long as the browser is not
 * closed, and moves messages between the page and the client. Closing is a state machine: an
 * unforced closeBrowser waits in CloseRequested for pageAllowsClose, a forced one goes to Closing
 * at once, and both meet in continueClose. From there the client or the engine closes the window;
 * closeRefused leads back to Open, and finishClose is the one way into Closed.
 */
#include "Browser.h"

#include "BrowserEngine.h"

#include <QWidget>

Browser::Browser(BrowserEngine *engine, int id, std::shared_ptr<BrowserClient> client)
    : m_engine(engine), m_id(id), m_client(std::move(client))
{
}

Browser::~Browser() = default;

QWidget *Browser::view() const
{
    return isClosed() ? nullptr : engineView();
}

void Browser::loadUrl(const QUrl &url)
{
    if (!isClosed())
        engineLoad(url);
}

QUrl Browser::mainFrameUrl() const
{
    return isClosed() ? QUrl() : engineMainFrameUrl();
}

void Browser::stopLoad()
{
    if (!isClosed())
        engineStop();
}

void Browser::setFocus(bool focus)
{
    if (!isClosed())
        engineSetFocus(focus);
}

bool Browser::sendProcessMessage(const BridgeMessage &message)
{
    if (isClosed())
        return false;
    QByteArray wire;
    if (RenderHandler *handler = m_engine->renderHandler()) {
        // The handler gets a copy, so the caller's message stays as it is, and the wire text is
        // made after the handler returns.
        BridgeMessage forPage = message;
        handler->onMessageToPage(shared_from_this(), forPage);
        wire = forPage.toWire();
    } else {
        wire = message.toWire();
    }
    // Measured on the text that would go out: 1048576 bytes still pass, one more is refused.
    if (wire.size() > BridgeMessage::kMaxWireBytes) {
        qWarning("[%s] %s to browser %d is too large (%d bytes): not sent",
                 "Browser::sendProcessMessage", qUtf8Printable(message.name()), m_id,
                 int(wire.size()));
        return false;
    }
    engineSendToPage(wire);
    return true;
}

void Browser::setPageScript(const QString &name, const QString &source, bool subFrames)
{
    if (!isClosed())
        engineSetPageScript(name, source, subFrames);
}

BrowserPtr Browser::showDevTools(QWidget *parent, std::shared_ptr<BrowserClient> client)
{
    if (isClosed())
        return nullptr;
    BrowserPtr devTools = m_engine->createBrowserSync(parent, std::move(client), QUrl());
    if (devTools)
        engineShowDevTools(*devTools);
    return devTools;
}

void Browser::popupRequested(const QUrl &target)
{
    // Held locally because a callback may end the browser, which empties m_client.
    const std::shared_ptr<BrowserClient> client = m_client;
    if (isClosed() || !client)
        return;
    if (client->onBeforePopup(shared_from_this(), target)) {
        qDebug("[%s] browser %d: the popup is not opened", "Browser::popupRequested", m_id);
        return;
    }
    const BrowserPtr popup = m_engine->createBrowserSync(nullptr, client, target);
    if (QWidget *view = popup ? popup->view() : nullptr)
        view->show();
}

void Browser::receiveFromPage(const QByteArray &wire)
{
    if (isClosed())
        return;
    BridgeMessage message;
    QString error;
    if (!BridgeMessage::fromWire(wire, message, error)) {
        qWarning("[%s] dropped a message from the page of browser %d: %s",
                 "Browser::receiveFromPage", m_id, qUtf8Printable(error));
        return;
    }
    message.setSourceUrl(engineMainFrameUrl());
    const BrowserPtr self = shared_from_this();
    if (RenderHandler *handler = m_engine->renderHandler())
        handler->onMessageFromPage(self, message);
    // Read only after the handler has run, since a browser that ended meanwhile has no client left
    // to call.
    if (const std::shared_ptr<BrowserClient> client = m_client)
        client->onProcessMessageReceived(self, message);
}

void Browser::closeBrowser(bool force)
{
    if (m_state == State::Closed || m_state == State::Closing)
        return;
    if (force) {
        m_state = State::Closing;
        // Like every later step, the close goes on from the event loop, never
        // inside the caller (often a window's own close event).
        std::weak_ptr<Browser> weak = weak_from_this();
        QMetaObject::invokeMethod(
            m_engine,
            [weak] {
                // The weak pointer does not keep the browser alive; if it is gone by now, nothing
                // is left to close.
                if (const BrowserPtr self = weak.lock())
                    self->continueClose();
            },
            Qt::QueuedConnection);
        return;
    }
    if (m_state == State::CloseRequested)
        return;
    // Set before the hook runs, because pageAllowsClose ignores an answer that comes in another
    // state, even one given inside this call.
    m_state = State::CloseRequested;
    engineRequestClose();
}

void Browser::pageAllowsClose()
{
    // Only a close the viewer asked for; a page does not close its browser.
    if (m_state != State::CloseRequested)
        return;
    m_state = State::Closing;
    continueClose();
}

void Browser::continueClose()
{
    // A queued forced close may find the browser already finished, for instance because its view
    // was destroyed meanwhile.
    if (m_state != State::Closing)
        return;
    const BrowserPtr self = shared_from_this();
    const std::shared_ptr<BrowserClient> client = m_client;
    if (client && client->doClose(self))
        return; // the client closes the window; the browser ends with its view
    m_engine->closeTopLevelOf(self);
}

void Browser::closeRefused()
{
    // The close attempt may itself have finished the browser, and Closed must not turn back into
    // Open.
    if (m_state == State::Closing) {
        qDebug("[%s] the window of browser %d stays open", "Browser::closeRefused", m_id);
        m_state = State::Open;
    }
}

void Browser::finishClose()
{
    if (m_state == State::Closed)
        return;
    // Set first, so that a nested call, such as viewDestroyed while engineDestroy releases the
    // view, returns at once.
    m_state = State::Closed;
    // The engine's map may hold the last other reference, so self must be taken before forget
    // drops it.
    const BrowserPtr self = shared_from_this();
    m_engine->forget(this);
    const std::shared_ptr<BrowserClient> client = std::move(m_client);
    m_client.reset();
    if (client)
        client->onBeforeClose(self);
    if (RenderHandler *handler = m_engine->renderHandler())
        handler->onBrowserClosed(self);
    engineDestroy();
}

void Browser::renderProcessEnded(const RenderProcessEnd &end)
{
    if (isClosed())
        return;
    if (const std::shared_ptr<BrowserClient> client = m_client)
        client->onRenderProcessTerminated(shared_from_this(), end);
}

void Browser::viewDestroyed()
{
    finishClose();
}
