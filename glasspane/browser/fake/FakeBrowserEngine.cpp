/*
 * Plays a browser engine in memory, answering loads from canned responses instead of a network.
 * Each load is one shared Load that step() moves from stage to stage; a stage that needs a
 * certificate decision parks it, and the callback posts the continuation. Posted work goes through
 * later(), which holds the browser weakly, so an event for a browser that is gone is dropped.
 * Cookies have a mutex of their own because they are set on the IO thread and read while a load is
 * played; the other state here has no lock.
 */
#include "FakeBrowserEngine.h"

#include <QMutexLocker>
#include <QWidget>

// ---- cookies ---------------------------------------------------------------

void FakeCookieManager::setSupportedSchemes(const QStringList &schemes)
{
    QMutexLocker lock(&m_mutex);
    m_schemes = schemes;
}

void FakeCookieManager::setCookie(const QUrl &url, const CookieRecord &cookie)
{
    const bool onIo = BrowserEngine::currentlyOn(EngineThread::IO);
    QMutexLocker lock(&m_mutex);
    // The flag never recovers: one call from another thread keeps it false for the manager's
    // lifetime.
    m_allOnIo = m_allOnIo && onIo;
    // Host and name alone identify a cookie, and a replaced one moves to the end. Setting a, b and
    // then a again for one host gives the header order b, a.
    for (int i = 0; i < m_cookies.size(); ++i) {
        if (m_cookies.at(i).first.host().compare(url.host(), Qt::CaseInsensitive) == 0 &&
            m_cookies.at(i).second.name == cookie.name) {
            m_cookies.removeAt(i);
            break;
        }
    }
    m_cookies.append({url, cookie});
}

void FakeCookieManager::whenCookiesSet(std::function<void()> done)
{
    // Cookies are stored as they are set, so only the order matters.
    BrowserEngine::postTask(EngineThread::IO, std::move(done));
}

QString FakeCookieManager::cookieHeaderFor(const QUrl &url) const
{
    // With a secure a=1 and a plain b=2 on one host, https gets "a=1; b=2" and http gets "b=2".
    // Path, domain and expiry are not looked at.
    QMutexLocker lock(&m_mutex);
    QStringList pairs;
    for (const auto &entry : m_cookies) {
        if (entry.first.host().compare(url.host(), Qt::CaseInsensitive) != 0)
            continue;
        if (entry.second.secure && url.scheme() != QLatin1String("https"))
            continue;
        pairs << entry.second.name + QLatin1Char('=') + entry.second.value;
    }
    return pairs.join(QLatin1String("; "));
}

QList<std::pair<QUrl, CookieRecord>> FakeCookieManager::cookies() const
{
    QMutexLocker lock(&m_mutex);
    return m_cookies;
}

QStringList FakeCookieManager::supportedSchemes() const
{
    QMutexLocker lock(&m_mutex);
    return m_schemes;
}

bool FakeCookieManager::allSetOnIoThread() const
{
    QMutexLocker lock(&m_mutex);
    return m_allOnIo;
}

// ---- loads -----------------------------------------------------------------

struct FakeBrowser::Load
{
    // The stage to run next, not the one last run, so a parked load resumes behind the stage that
    // parked it.
    enum Step
    {
        Browse,
        Start,
        Request,
        Certificate,
        ClientCertificate,
        Respond
    };
    QUrl url;
    FakeResponse response;
    FakeRequest request;
    Step step = Browse;
    // True while a certificate answer is awaited; step() leaves the load alone until the answer
    // clears it.
    bool waiting = false;
    // Set when the load ends, is aborted or loses its browser. Posted steps and late answers still
    // hold the Load, and this flag is what makes them do nothing.
    bool finished = false;
};

namespace {

// Answers reach the load from the event loop, once; an unanswered callback
// answers "no" when its last reference goes.
class FakeCertificateErrorCallback : public CertificateErrorCallback
{
public:
    explicit FakeCertificateErrorCallback(std::function<void(bool)> answer)
        : m_answer(std::move(answer))
    {
    }
    ~FakeCertificateErrorCallback() override { proceed(false); }
    void proceed(bool allow) override
    {
        // The answer is emptied before it runs, so a second call, or the destructor after a first
        // one, finds nothing to run.
        if (m_answer)
            std::exchange(m_answer, nullptr)(allow);
    }

private:
    std::function<void(bool)> m_answer;
};

class FakeClientCertificateCallback : public ClientCertificateCallback
{
public:
    explicit FakeClientCertificateCallback(std::function<void(const QByteArray &)> answer)
        : m_answer(std::move(answer))
    {
    }
    ~FakeClientCertificateCallback() override { selectNone(); }
    // Only the certificate is passed on; the key is ignored, as the fake server just compares
    // certificates.
    void select(const QByteArray &certificatePem, const QByteArray &) override
    {
        if (m_answer)
            std::exchange(m_answer, nullptr)(certificatePem);
    }
    void selectNone() override
    {
        if (m_answer)
            std::exchange(m_answer, nullptr)(QByteArray());
    }

private:
    std::function<void(const QByteArray &)> m_answer;
};

// Runs the action on the browser from the engine's loop, if the browser is
// still there by then: the fake engine's events all come this way.
void later(std::weak_ptr<Browser> weak, std::function<void(FakeBrowser &)> action)
{
    // The cast holds only while callers pass browsers of this engine; a weak pointer to another
    // kind of Browser must not come here.
    BrowserEngine::postTask(EngineThread::UI, [weak, action] {
        if (const BrowserPtr self = weak.lock())
            action(static_cast<FakeBrowser &>(*self));
    });
}

} // namespace

FakeBrowser::FakeBrowser(FakeBrowserEngine *engine, int id, QWidget *parent,
                         std::shared_ptr<BrowserClient> client, const BrowserSettings &settings)
    : Browser(engine, id, std::move(client)), m_fake(engine), m_view(new QWidget(parent)),
      m_settings(settings)
{
    m_view->setObjectName(QStringLiteral("FakeBrowserView%1").arg(id));
    // Shown without a parent, the view would open as a window of its own, so it stays hidden then.
    if (parent) {
        m_view->resize(parent->size());
        m_view->show();
    }
}

FakeBrowser::~FakeBrowser()
{
    // Null if the view went first, which makes this a no-op. Otherwise the destroyed signal fires
    // here, but its handler can no longer lock the browser and does nothing.
    delete m_view.data();
}

void FakeBrowser::watchView()
{
    // Empty until a shared_ptr owns the browser, which is why makeBrowser() calls this after
    // construction and the constructor does not.
    std::weak_ptr<Browser> weak = weak_from_this();
    QObject::connect(m_view, &QObject::destroyed, m_fake, [weak] {
        if (const BrowserPtr self = weak.lock()) {
            // A widget reports its end while it is still being destroyed:
            // it must not be deleted again.
            auto *fake = static_cast<FakeBrowser *>(self.get());
            fake->m_view = nullptr;
            fake->viewDestroyed();
        }
    });
}

void FakeBrowser::engineLoad(const QUrl &url)
{
    // The old load's Aborted error is posted before the new load's first step.
    engineStop();
    auto load = std::make_shared<Load>();
    load->url = url;
    // Taken once at the start: a setResponse() during the load changes only later loads.
    load->response = m_fake->response(url);
    load->request.browserId = identifier();
    load->request.url = url;
    m_load = load;
    runLoad(load);
}

void FakeBrowser::engineStop()
{
    if (!m_load || m_load->finished)
        return;
    // The engine tells of the abort later, from its loop, as of every load event.
    const std::shared_ptr<Load> aborted = std::exchange(m_load, nullptr);
    aborted->finished = true;
    later(weak_from_this(), [aborted](FakeBrowser &self) {
        if (const std::shared_ptr<BrowserClient> c = self.client())
            c->onLoadError(self.shared_from_this(), BrowserError::Aborted,
                           QStringLiteral("aborted"), aborted->url);
    });
}

void FakeBrowser::runLoad(const std::shared_ptr<Load> &load)
{
    // Only the first step is posted. The stages behind it run in one call until one has to wait or
    // the load ends.
    later(weak_from_this(), [load](FakeBrowser &self) { self.step(load); });
}

void FakeBrowser::endLoad(const std::shared_ptr<Load> &load, int errorCode, const QString &text)
{
    // The state is settled before the client is told, so a load it starts from onLoadError is not
    // dropped here. The comparison keeps a newer load that the client began inside an earlier
    // callback.
    load->finished = true;
    if (m_load == load)
        m_load.reset();
    if (const std::shared_ptr<BrowserClient> c = client())
        c->onLoadError(shared_from_this(), errorCode, text, load->url);
}

void FakeBrowser::step(const std::shared_ptr<Load> &load)
{
    // Keeps the browser alive should a client callback release the last other reference.
    const BrowserPtr self = shared_from_this();
    // Checked again after each stage, because a callback may have stopped this load, started
    // another or closed the browser.
    while (!load->finished && !load->waiting && !isClosed()) {
        const std::shared_ptr<BrowserClient> c = client();
        switch (load->step) {
        case Load::Browse:
            // A navigation the client cancels ends without a load error, unlike a blocked resource
            // below, which reports Aborted.
            if (c->onBeforeBrowse(self, load->url, NavigationKind::Typed, true)) {
                load->finished = true;
                m_load.reset();
                return;
            }
            load->step = Load::Start;
            break;
        case Load::Start:
            c->onLoadStart(self);
            load->step = Load::Request;
            break;
        case Load::Request: {
            ResourceRequest request(load->url);
            if (c->onBeforeResourceLoad(self, request)) {
                endLoad(load, BrowserError::Aborted, QStringLiteral("blocked by the client"));
                return;
            }
            load->request.headers = request.headers();
            load->step = Load::Certificate;
            break;
        }
        case Load::Certificate: {
            // Moved on before parking; otherwise the answer would raise the same certificate error
            // again.
            load->step = Load::ClientCertificate;
            if (!load->response.certificateError)
                break;
            load->waiting = true;
            // The client may keep the callback for long; a strong reference in it would keep the
            // browser alive as well.
            std::weak_ptr<Browser> weak = self;
            auto callback =
                std::make_shared<FakeCertificateErrorCallback>([weak, load](bool allow) {
                    // Posted even if the client answers inside onCertificateError, so step() is
                    // never re-entered from its own callback. With the default code, a refusal
                    // ends the load with -202.
                    later(weak, [load, allow](FakeBrowser &fake) {
                        if (load->finished)
                            return;
                        load->waiting = false;
                        if (allow)
                            fake.step(load);
                        else
                            fake.endLoad(load, load->response.certificateErrorCode,
                                         QStringLiteral("certificate refused"));
                    });
                });
            // False means that the client leaves the decision, which counts as a refusal. Had it
            // answered already, this call would change nothing.
            if (!c->onCertificateError(self, load->response.certificateErrorCode, load->url,
                                       load->response.serverChain, callback))
                callback->proceed(false);
            return;
        }
        case Load::ClientCertificate: {
            load->step = Load::Respond;
            if (!load->response.asksClientCertificate)
                break;
            load->waiting = true;
            std::weak_ptr<Browser> weak = self;
            auto callback = std::make_shared<FakeClientCertificateCallback>(
                [weak, load](const QByteArray &certificate) {
                    later(weak, [load, certificate](FakeBrowser &fake) {
                        if (load->finished)
                            return;
                        load->waiting = false;
                        load->request.clientCertificate = certificate;
                        // An empty expectation accepts any answer, even no certificate. Otherwise
                        // the PEM bytes must be equal, so the same certificate with other line
                        // breaks is refused.
                        const QByteArray &accepted = load->response.acceptedClientCertificate;
                        if (accepted.isEmpty() || certificate == accepted)
                            fake.step(load);
                        else
                            fake.endLoad(load, BrowserError::Failed,
                                         QStringLiteral("client certificate refused"));
                    });
                });
            QUrl server;
            server.setHost(load->url.host());
            // A URL without a port is shown as 443, while one with :8443 keeps 8443.
            server.setPort(load->url.port(443));
            if (!c->onSelectClientCertificate(self, server, callback))
                callback->selectNone();
            return;
        }
        case Load::Respond:
            // Read only now, so cookies set while the client was deciding on certificates are
            // still sent.
            load->request.cookies = m_fake->fakeCookies().cookieHeaderFor(load->url);
            // Recorded before the error check: a request the server fails is listed, but one
            // blocked by the client or refused over a certificate is not.
            m_fake->recordRequest(load->request);
            if (load->response.errorCode != 0) {
                endLoad(load, load->response.errorCode, load->response.errorText);
                return;
            }
            load->finished = true;
            m_load.reset();
            // Changed on success only, and before onLoadEnd, so the client already sees the new
            // URL there; a failed load keeps the previous one.
            m_url = load->url;
            c->onLoadEnd(self, 200);
            return;
        }
    }
}

// ---- the page --------------------------------------------------------------

void FakeBrowser::pageSend(const BridgeMessage &message)
{
    receiveFromPage(message.toWire());
}

void FakeBrowser::pageSendWire(const QByteArray &wire)
{
    receiveFromPage(wire);
}

void FakeBrowser::pageConsole(const QString &message, const QString &source, int line)
{
    if (const std::shared_ptr<BrowserClient> c = client())
        c->onConsoleMessage(shared_from_this(), message, source, line);
}

void FakeBrowser::engineSendToPage(const QByteArray &wire)
{
    BridgeMessage message;
    QString error;
    // An unreadable message is logged and goes no further: it is neither recorded nor echoed.
    if (!BridgeMessage::fromWire(wire, message, error)) {
        qWarning("[%s] the page could not read a message: %s", "FakeBrowser::engineSendToPage",
                 qUtf8Printable(error));
        return;
    }
    m_received.append(message);
    if (!m_echo)
        return;
    // Posted, so the echo cannot arrive while the viewer is still inside its send call.
    later(weak_from_this(), [message](FakeBrowser &self) { self.pageSend(message); });
}

void FakeBrowser::engineSetPageScript(const QString &name, const QString &source, bool)
{
    if (source.isEmpty())
        m_scripts.remove(name);
    else
        m_scripts.insert(name, source);
}

void FakeBrowser::engineRequestClose()
{
    // The refusal is read when the task runs, so a setPageRefusesUnload() made after the request
    // still counts. A refusing page just stays open, and nothing is reported.
    later(weak_from_this(), [](FakeBrowser &self) {
        if (!self.m_refusesUnload)
            self.pageAllowsClose();
    });
}

void FakeBrowser::engineDestroy()
{
    // Unlike engineStop(), this ends the load without an Aborted error.
    if (m_load)
        m_load->finished = true;
    m_load.reset();
    // Deferred, so a close that comes from one of the view's own events does not destroy it under
    // its caller.
    if (m_view)
        m_view->deleteLater();
}

// ---- the engine ------------------------------------------------------------

FakeBrowserEngine::FakeBrowserEngine(QObject *parent) : BrowserEngine(parent) {}

FakeBrowserEngine::~FakeBrowserEngine()
{
    // Browsers point back to this engine and IO tasks may still use the cookie store, so both are
    // ended here, before the members are destroyed.
    closeAllNow();
    stopIoThread();
}

void FakeBrowserEngine::setClientIdentity(const QByteArray &certificatePem, const QByteArray &)
{
    m_certificatePem = certificatePem;
}

void FakeBrowserEngine::setResponse(const QUrl &url, const FakeResponse &response)
{
    m_responses.insert(url, response);
}

FakeResponse FakeBrowserEngine::response(const QUrl &url) const
{
    // A URL never set gets a default FakeResponse: error code 0 and no certificate questions, so
    // it loads.
    return m_responses.value(url);
}

std::shared_ptr<FakeBrowser> FakeBrowserEngine::fakeBrowser(int id) const
{
    // Valid because makeBrowser() creates nothing but FakeBrowser objects.
    return std::static_pointer_cast<FakeBrowser>(browser(id));
}

BrowserPtr FakeBrowserEngine::makeBrowser(int id, QWidget *parent,
                                          std::shared_ptr<BrowserClient> client,
                                          const BrowserSettings &settings)
{
    auto browser = std::make_shared<FakeBrowser>(this, id, parent, std::move(client), settings);
    browser->watchView();
    return browser;
}
