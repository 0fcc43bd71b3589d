#pragma once

#include "BrowserEngine.h"

#include <QList>
#include <QPointer>
#include <QSslCertificate>

#include <memory>

class NssClientIdentity;
class QSocketNotifier;
namespace RouteTable {
class ChangeWatch;
}
class QWebEnginePage;
class QWebEngineProfile;
class TrafficLog;
class WebEngineBrowser;
class WebEngineCookieManager;

// The browser engine on Qt WebEngine.
//
// - A browser is a QWebEnginePage in a QWebEngineView; loads, closes (the
//   page's unload handlers, then the two-step close), certificate errors,
//   client certificate requests, console messages and navigations reach the
//   client; requests go through a request interceptor per page.
// - Process messages travel over one QWebChannel object per page,
//   "glasspaneBridge" (slots postMessage(wire) and pageReady(), signal
//   message(wire)); a script injected into every main frame gives the page the
//   global "glasspaneBridge" (send, onMessage) on top of it. Messages to a page
//   wait until its first document has connected; later ones go to the document
//   connected at the time.
// - The desktop's identity goes into Glasspane's own NSS database
//   (NssClientIdentity), where the engine looks for client certificates
//   whatever CA list the server sends; it is there before the call returns.
// - The IO thread is the layer's own; cookies reach the engine's store through
//   the profile's cookie store, confirmed by its cookieAdded signal.
// - The engine tells only whether a load succeeded. A failed load is reported
//   with -3 when the layer stopped or replaced it, with -21 when the host's
//   addresses or routes changed while it ran (rtnetlink), and with -2
//   otherwise.
class WebEngineBackend : public BrowserEngine
{
    Q_OBJECT
public:
    // Uses the profile (the default one when null) for every browser.
    explicit WebEngineBackend(QWebEngineProfile *profile = nullptr, QObject *parent = nullptr);
    ~WebEngineBackend() override;

    QWebEngineProfile *profile() const { return m_profile; }
    CookieManager *cookieManager() override;
    void setClientIdentity(const QByteArray &certificatePem,
                           const QByteArray &privateKeyPem) override;
    // The script every main frame gets before its own scripts.
    static QString bridgeScriptSource();
    // Adds "--name" or "--name=value" to the switches of the engine and of
    // every process it starts (QTWEBENGINE_CHROMIUM_FLAGS). Only before the
    // QApplication exists; false for a name or value with white space.
    static bool appendChromiumSwitch(const QString &name, const QString &value = QString());
    // Before the engine starts: its certificate verifier takes a server whose
    // chain holds one of these certificates' public keys as trusted, for any
    // name, as if the certificate were issued by a trusted authority (no
    // certificate error reaches the client, and the engine's cache keeps the
    // server's answers, which it never does past an accepted error).
    // Certificates that do not read are left out; false when none is taken.
    // hashes: keys already named by their hash (as publicKeyHash gives them).
    static bool acceptServerKeys(const QList<QSslCertificate> &certificates,
                                 const QByteArrayList &hashes = QByteArrayList());
    // The SHA-256 of the certificate's SubjectPublicKeyInfo, Base64; empty
    // when the certificate does not read.
    static QByteArray publicKeyHash(const QSslCertificate &certificate);
    // The switches ("--name" or "--name=value") among the program's arguments,
    // appended as above: once QTWEBENGINE_CHROMIUM_FLAGS is set, the engine
    // reads its switches from there alone and drops the program's command line.
    // The keys of "--ignore-certificate-errors-spki-list" are returned instead,
    // for acceptServerKeys: the engine reads one such switch only.
    static QByteArrayList keepCommandLineSwitches(const QStringList &arguments);
    // The program the engine starts for its render and other child processes
    // in place of its own (QTWEBENGINEPROCESS_PATH). Only before the engine
    // starts; false for a path that is not an executable file.
    static bool setChildProcessProgram(const QString &path);

    // From now on the pages' traffic goes to a new log at path (the
    // engine's "debug.log"); an empty path ends it.
    void setTrafficLog(const QString &path);
    const std::shared_ptr<TrafficLog> &trafficLog() const { return m_trafficLog; }

    // Counts the changes of the host's addresses and routes seen so far,
    // taking in those that wait.
    quint64 networkChanges();

protected:
    BrowserPtr makeBrowser(int id, QWidget *parent, std::shared_ptr<BrowserClient> client,
                           const BrowserSettings &settings) override;

private:
    QWebEngineProfile *m_profile;
    std::unique_ptr<WebEngineCookieManager> m_cookies;
    std::unique_ptr<NssClientIdentity> m_identity;
    QPointer<QWebEnginePage> m_warmUp;
    std::unique_ptr<RouteTable::ChangeWatch> m_networkWatch;
    QSocketNotifier *m_networkNotifier = nullptr;
    quint64 m_networkChanges = 0;
    std::shared_ptr<TrafficLog> m_trafficLog;
};
