/*
 * Gathers the clients of two sources, the named socket and the anonymous pipe pairs, into one list
 * and prepares the desktop key and certificate. Both servers build clients through the same
 * factory, and their connect and disconnect signals end in the two slots that keep the list and
 * announce the new count. The key material is dealt with in the constructor, before start() makes
 * the named socket listen. A client that leaves also starts a short timer, after which freed
 * memory goes back to the system.
 */
#include "InvokeServer.h"

#include "AnonymousLocalServer.h"
#include "BrowserProcessMonitor.h"
#include "InvokeBrokerClient.h"
#include "LocalServer.h"
#include "PrivateFiles.h"
#include "StandardPaths.h"
#include "auth/EncryptionUtilities.h"
#include "crypto/Certificates.h"

#include <QDebug>
#include <QFile>
#include <QSettings>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <malloc.h>
#include <memory>

BrokerClientFactory::BrokerClientFactory(InvokeServer *server, TcpServer *tcpServer,
                                         Courierd::PlatformIntegration *platform)
    : m_invokeServer(server), m_tcpServer(tcpServer), m_platform(platform),
      m_browserMonitor(new BrowserProcessMonitor(server))
{
}

InvokeBrokerClient *BrokerClientFactory::createClient(LocalSocket *socket, bool forViewer) const
{
    // The server is passed twice: once for the client to work with and once, last, as its QObject
    // parent. That parentage is what lets the destructor reach the clients through findChildren().
    if (forViewer)
        return new InvokeBrokerClientEx(socket, m_invokeServer, m_tcpServer, m_platform,
                                        m_browserMonitor, m_invokeServer);
    return new InvokeBrokerClient(socket, m_invokeServer, m_tcpServer, m_platform, m_browserMonitor,
                                  m_invokeServer);
}

// The factory is declared ahead of both servers in the class, so it is complete by the time they
// take its address. Keep that order when adding members.
InvokeServer::InvokeServer(TcpServer *tcpServer, Courierd::PlatformIntegration *platform,
                           QObject *parent)
    : QObject(parent), m_factory(this, tcpServer, platform),
      m_namedServer(new NamedInvokeServer(&m_factory, this)),
      m_anonymousServer(new AnonymousLocalServer(&m_factory, this))
{
    initCertInfo();
    connect(m_namedServer, &NamedInvokeServer::signal_clientConnected, this,
            &InvokeServer::clientConnected);
    connect(m_namedServer, &NamedInvokeServer::signal_clientDisconnected, this,
            &InvokeServer::clientDisconnected);
    connect(m_anonymousServer, &AnonymousLocalServer::signal_clientConnected, this,
            &InvokeServer::clientConnected);
    connect(m_anonymousServer, &AnonymousLocalServer::signal_clientDisconnected, this,
            &InvokeServer::clientDisconnected);
    // Carries two ids, the reserved one and the launcher's, straight to the slot that tells the
    // launcher.
    connect(m_anonymousServer, &AnonymousLocalServer::viewerLost, this,
            &InvokeServer::reportViewerStartFailure);
    // Once the clients that went are deleted: one trim for a burst of them.
    m_trimTimer.setSingleShot(true);
    // Each start() begins the wait anew: clients leaving at 0, 100 and 150 ms lead to a single
    // trim at 350 ms.
    m_trimTimer.setInterval(200);
    connect(&m_trimTimer, &QTimer::timeout, this, &InvokeServer::trimMemory);
}

void InvokeServer::trimMemory()
{
    // Freed buffers stay with the allocator otherwise, and a burst of large
    // ones would keep the broker big for the rest of its life.
    ::malloc_trim(0);
}

InvokeServer::~InvokeServer()
{
    // Children are deleted after the members: the clients let go of the
    // budget first.
    for (LocalClient *client : findChildren<LocalClient *>())
        client->setBufferBudget(nullptr);
    // A plain memset on a buffer about to be freed may be dropped by the compiler; OPENSSL_cleanse
    // is not.
    OPENSSL_cleanse(m_privateKeyPem.data(), size_t(m_privateKeyPem.size()));
}

// Works in three steps that build on each other: pass phrase, key, certificate. Giving up at the
// random bytes or the key leaves both PEM members empty; giving up at the certificate leaves only
// that one empty.
void InvokeServer::initCertInfo()
{
    const QString folder = StandardPaths::dataPath();
    PrivateFiles::makeFolder(folder);
    const QString keyPath = folder + QStringLiteral("/r1");
    const QString certificatePath = folder + QStringLiteral("/r2");

    // The store keeps the key's pass phrase.
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Vantor"),
                       QStringLiteral("Courierd"));
    PrivateFiles::prepare(settings.fileName());
    QString passPhrase;
    const QString stored = settings.value(QStringLiteral("quid3")).toString();
    if (!stored.isEmpty())
        passPhrase = EncryptionUtilities::decrypt(stored);
    // Covers a first run as well as a stored value that decrypts to nothing. The 16 random bytes
    // become 32 hex digits, plain text that the settings can hold once encrypted.
    if (passPhrase.isEmpty()) {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            qDebug("Failed to read random bytes");
            return;
        }
        passPhrase = QString::fromLatin1(
            QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex());
        OPENSSL_cleanse(bytes, sizeof bytes);
    }

    std::unique_ptr<PrivateKey> key(PrivateKey::load(keyPath, passPhrase));
    if (!key) {
        key.reset(ECPrivateKey::generate(QStringLiteral("secp521r1")));
        if (!key) {
            qWarning("[%s] cannot generate the desktop key", "InvokeServer::initCertInfo");
            return;
        }
        // A failed save only warns, since the key in memory still serves this run.
        if (!key->save(keyPath, passPhrase))
            qWarning("[%s] cannot write %s", "InvokeServer::initCertInfo", qUtf8Printable(keyPath));
        // The phrase is stored only along with a newly made key, so a run that loads its key
        // leaves the settings as they are.
        settings.setValue(QStringLiteral("quid3"), EncryptionUtilities::encrypt(passPhrase));
        settings.sync();
    }
    m_privateKeyPem = key->toPem(QString()).toUtf8();

    std::unique_ptr<X509Certificate> certificate(X509Certificate::load(certificatePath));
    // A certificate counts only with the key it was made for. When the key was just replaced
    // above, the old certificate fails this test and a new one is signed.
    if (certificate && certificate->matchesKey(key.get())) {
        m_certificatePem = certificate->toPem().toUtf8();
        return;
    }
    certificate.reset(X509Certificate::createSelfSigned(key.get(), QStringLiteral("tessel")));
    if (!certificate) {
        qWarning("[%s] cannot create the desktop certificate", "InvokeServer::initCertInfo");
        return;
    }
    m_certificatePem = certificate->toPem().toUtf8();
    // The certificate is already in memory, so a file that cannot be opened does not affect this
    // run. Truncating keeps the tail of a longer old certificate from staying behind the new one.
    QFile file(certificatePath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(m_certificatePem);
}

bool InvokeServer::start()
{
    if (!m_namedServer->init())
        return false;
    qDebug("[%s] listening on %s", "InvokeServer::start",
           qUtf8Printable(m_namedServer->pipeName()));
    return true;
}

int InvokeServer::nextClientId()
{
    // Counts up before returning, so the first id is 1 and 0 stays free to mean "no client", as
    // the defaults of createPipePair() and the check in reportViewerStartFailure() expect.
    return ++m_lastClientId;
}

InvokeBrokerClient *InvokeServer::findClientById(int id) const
{
    for (InvokeBrokerClient *client : m_clients) {
        if (client->clientId() == id)
            return client;
    }
    qWarning() << "Failed to find invoke broker client with id: " << id;
    // Callers must expect null: an id can outlast its client, for instance when a launcher leaves
    // before its viewer fails.
    return nullptr;
}

bool InvokeServer::createPipePair(QString &handleText, int reservedClientId, int launcherClientId)
{
    return m_anonymousServer->createPipePair(handleText, reservedClientId, launcherClientId);
}

void InvokeServer::closeChildHandles(const QString &handleText)
{
    m_anonymousServer->closeChildHandles(handleText);
}

void InvokeServer::reportViewerStartFailure(int reservedClientId, int launcherClientId)
{
    // A pair made without a reserved id or a launcher has nobody to report to.
    if (reservedClientId == 0 || launcherClientId == 0)
        return;
    qWarning("[%s] viewer %d launched by client %d did not start",
             "InvokeServer::reportViewerStartFailure", reservedClientId, launcherClientId);
    InvokeBrokerClient *launcher = findClientById(launcherClientId);
    if (!launcher)
        return;
    // With viewer 7 launched by client 3, client 3 receives proxy-client-id 7 and launch-failed
    // true, although no client 7 ever joined the list.
    launcher->sendCommand(InvokeClient::INVOKE_CMD_CLIENT_REMOVED,
                          QJsonObject{{QStringLiteral("proxy-client-id"), reservedClientId},
                                      {QStringLiteral("launch-failed"), true}});
}

void InvokeServer::clientConnected(InvokeBrokerClient *client)
{
    m_clients.append(client);
    qDebug("[%s] client added, id = %d", "InvokeServer::clientConnected", client->clientId());
    emit clientAdded(m_clients.size());
}

void InvokeServer::clientDisconnected(InvokeBrokerClient *client)
{
    // The client leaves the list before clientRemoved goes out, so receivers get the reduced count
    // and findClientById() no longer returns it. The object itself must still be alive, because
    // its id is read below.
    m_clients.removeAll(client);
    m_trimTimer.start();
    qDebug("[%s] client removed, id = %d", "InvokeServer::clientDisconnected", client->clientId());
    emit clientRemoved(client->clientId(), m_clients.size());
}
