/*
 * Stands in for a browser client by turning engine callbacks into text lines in a log that the
 * test supplies, and by returning answers the test has set in public fields. Page loads, closing,
 * pop-ups, navigation and certificate questions go through note(), so clients given the same list
 * share one sequence, told apart by browser number. Console text, bridge messages and the thread
 * of resource requests are kept in separate lists and leave no line in the log.
 */
#pragma once

#include "BrowserEngine.h"

#include <QStringList>
#include <QThread>

#include <functional>

// A browser client for the tests: it writes every callback into a shared log
// ("loadEnd 1", "doClose 2", ...) and answers as the test sets it up.
class RecordingClient : public BrowserClient
{
public:
    explicit RecordingClient(QStringList *log) : m_log(log) {}

    // Answers.
    bool closeItself = false;                           // doClose's answer
    bool cancelNavigation = false;                      // onBeforeBrowse's answer
    bool preventPopups = false;                         // onBeforePopup's answer
    QVector<std::pair<QByteArray, QByteArray>> headers; // set on every request
    QByteArray trustedServerDer;       // a certificate error with this leaf proceeds
    QByteArray certificatePem, keyPem; // answer to client certificate requests
    std::function<void(const BrowserPtr &, const BridgeMessage &)> onMessage;

    // Observations.
    QList<BridgeMessage> messages;
    // One entry per resource request, in call order: true when the callback ran on the engine's UI
    // thread.
    QList<bool> requestsOnUiThread;
    QStringList consoleLines;
    bool closing = false; // doClose has run

    void note(const QString &line) { m_log->append(line); }

    bool onConsoleMessage(const BrowserPtr &, const QString &message, const QString &, int) override
    {
        consoleLines << message;
        return false; // the engine logs it too
    }
    void onAfterCreated(const BrowserPtr &b) override { note(event("afterCreated", b)); }
    bool doClose(const BrowserPtr &b) override
    {
        note(event("doClose", b));
        closing = true;
        return closeItself;
    }
    void onBeforeClose(const BrowserPtr &b) override { note(event("beforeClose", b)); }
    void onLoadStart(const BrowserPtr &b) override { note(event("loadStart", b)); }
    void onLoadEnd(const BrowserPtr &b, int) override { note(event("loadEnd", b)); }
    void onLoadError(const BrowserPtr &b, int code, const QString &, const QUrl &url) override
    {
        note(event("loadError", b) + QStringLiteral(" %1 %2").arg(code).arg(url.toString()));
    }
    bool onBeforeBrowse(const BrowserPtr &b, const QUrl &url, NavigationKind,
                        bool isMainFrame) override
    {
        // Navigations in subframes leave no line in the log, yet cancelNavigation still decides
        // them.
        if (isMainFrame)
            note(event("beforeBrowse", b) + QLatin1Char(' ') + url.toString());
        return cancelNavigation;
    }
    bool onBeforeResourceLoad(const BrowserPtr &, ResourceRequest &request) override
    {
        requestsOnUiThread << (BrowserEngine::currentlyOn(EngineThread::UI));
        for (const auto &header : headers)
            request.setHeader(header.first, header.second);
        return false;
    }
    bool onBeforePopup(const BrowserPtr &b, const QUrl &target) override
    {
        note(event("beforePopup", b) + QLatin1Char(' ') + target.toString());
        return preventPopups;
    }
    bool onCertificateError(const BrowserPtr &b, int code, const QUrl &,
                            const QList<QSslCertificate> &chain,
                            std::shared_ptr<CertificateErrorCallback> callback) override
    {
        note(event("certificateError", b) + QStringLiteral(" %1").arg(code));
        // With no certificate set, the callback stays untouched and false is returned. Otherwise
        // the question is answered before returning: true only if the first certificate of the
        // chain matches byte for byte, and false for an empty chain.
        if (trustedServerDer.isEmpty())
            return false;
        callback->proceed(!chain.isEmpty() && chain.first().toDer() == trustedServerDer);
        return true;
    }
    bool onSelectClientCertificate(const BrowserPtr &b, const QUrl &host,
                                   std::shared_ptr<ClientCertificateCallback> callback) override
    {
        note(event("selectClientCertificate", b) + QLatin1Char(' ') + host.toString());
        // An empty certificatePem leaves the callback unused; keyPem is not checked, so set both
        // together.
        if (certificatePem.isEmpty())
            return false;
        callback->select(certificatePem, keyPem);
        return true;
    }
    bool onProcessMessageReceived(const BrowserPtr &b, const BridgeMessage &message) override
    {
        messages << message;
        // The message is already in messages when the handler runs, so the handler can count it
        // there.
        if (onMessage)
            onMessage(b, message);
        return true;
    }

private:
    // Builds the common start of a log line: "loadEnd" for browser 1 gives "loadEnd 1". Callers
    // append details after a space.
    static QString event(const char *what, const BrowserPtr &b)
    {
        return QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(b->identifier());
    }
    // Not owned: the list must outlive this client's last callback.
    QStringList *m_log;
};
