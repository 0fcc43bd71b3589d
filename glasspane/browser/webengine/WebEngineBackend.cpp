/*
 * Runs browsers on a Qt WebEngine profile and prepares the environment the engine reads when it
 * starts. The static methods need no backend object: they write environment variables, compute key
 * hashes or load the bridge script. Keys returned by keepCommandLineSwitches are meant for
 * acceptServerKeys, which merges them with certificates into one switch. A constructed backend
 * loads a blank page to wake the engine's network side and watches the host's network, raising a
 * counter that browsers compare at the start and end of a load.
 */
#include "WebEngineBackend.h"

#include "NssClientIdentity.h"
#include "TrafficLog.h"
#include "WebEngineBrowser.h"
#include "WebEngineCookieManager.h"
#include "platformintegration/RouteTable.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

QString resourceText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("[%s] %s is missing", "WebEngineBackend::bridgeScriptSource",
                 qUtf8Printable(path));
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

} // namespace

// Q_INIT_RESOURCE does not work inside a namespace, so this function stands outside the unnamed
// one.
static void initResources()
{
    Q_INIT_RESOURCE(webengine);
}

WebEngineBackend::WebEngineBackend(QWebEngineProfile *profile, QObject *parent)
    : BrowserEngine(parent), m_profile(profile ? profile : QWebEngineProfile::defaultProfile()),
      m_cookies(std::make_unique<WebEngineCookieManager>(m_profile->cookieStore())),
      m_identity(std::make_unique<NssClientIdentity>())
{
    // The profile's cookie store takes cookies only once the engine's network
    // side exists, which the first load makes; a blank page makes it now.
    m_warmUp = new QWebEnginePage(m_profile, this);
    // The page deletes itself once the load ends, well or not. m_warmUp is a QPointer and turns
    // null then, so the destructor's delete matters only when the backend goes first.
    connect(m_warmUp, &QWebEnginePage::loadFinished, m_warmUp, &QObject::deleteLater);
    m_warmUp->load(QUrl(QStringLiteral("about:blank")));

    m_networkWatch = std::make_unique<RouteTable::ChangeWatch>(true);
    if (m_networkWatch->isValid()) {
        m_networkNotifier = new QSocketNotifier(m_networkWatch->fd(), QSocketNotifier::Read, this);
        connect(m_networkNotifier, &QSocketNotifier::activated, this, [this] { networkChanges(); });
    } else {
        qWarning("[%s] no watch on the host's network (%s): a load broken by a network "
                 "change is reported as failed",
                 "WebEngineBackend::WebEngineBackend", strerror(m_networkWatch->error()));
    }
}

WebEngineBackend::~WebEngineBackend()
{
    closeAllNow();
    stopIoThread();
    delete m_warmUp.data();
    delete m_networkNotifier;
}

// Runs from the notifier and also from browsers when a load starts or fails, so a change is
// counted even if its notifier event is still queued. One call adds at most one, which is enough
// because browsers only test whether the count differs.
quint64 WebEngineBackend::networkChanges()
{
    if (m_networkWatch && m_networkWatch->wait(0))
        ++m_networkChanges;
    return m_networkChanges;
}

CookieManager *WebEngineBackend::cookieManager()
{
    return m_cookies.get();
}

QString WebEngineBackend::bridgeScriptSource()
{
    static const QString source = [] {
        initResources();
        return resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
               QStringLiteral("\n") + resourceText(QStringLiteral(":/glasspane/bridge.js"));
    }();
    return source;
}

bool WebEngineBackend::appendChromiumSwitch(const QString &name, const QString &value)
{
    const auto hasSpace = [](const QString &text) {
        return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
    };
    // The variable is a list separated by spaces, so white space in a name or value would split
    // the switch in two.
    if (name.isEmpty() || hasSpace(name) || hasSpace(value)) {
        qWarning("[%s] switch not taken: %s", "WebEngineBackend::appendChromiumSwitch",
                 qUtf8Printable(name));
        return false;
    }
    // Existing switches are kept and the new one goes last: "--a" with name "b" and value "1"
    // becomes "--a --b=1".
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.isEmpty())
        flags += ' ';
    flags += "--" + name.toUtf8();
    if (!value.isEmpty())
        flags += '=' + value.toUtf8();
    return qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

namespace {

// The engine's switch for certificates pinned by their key.
const char kServerKeysSwitch[] = "ignore-certificate-errors-spki-list";

} // namespace

QByteArray WebEngineBackend::publicKeyHash(const QSslCertificate &certificate)
{
    const QByteArray der = certificate.toDer();
    // d2i_X509 moves the pointer it is given, so it gets a pointer of its own. The key belongs to
    // the X509 object and is not freed here, while the buffer i2d_X509_PUBKEY allocates is.
    const auto *data = reinterpret_cast<const unsigned char *>(der.constData());
    std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &data, der.size()),
                                                     X509_free);
    X509_PUBKEY *key = x509 ? X509_get_X509_PUBKEY(x509.get()) : nullptr;
    unsigned char *info = nullptr;
    const int length = key ? i2d_X509_PUBKEY(key, &info) : 0;
    if (length <= 0)
        return QByteArray();
    const QByteArray hash = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char *>(info), length), QCryptographicHash::Sha256);
    OPENSSL_free(info);
    return hash.toBase64();
}

bool WebEngineBackend::acceptServerKeys(const QList<QSslCertificate> &certificates,
                                        const QByteArrayList &named)
{
    QByteArrayList hashes;
    for (const QByteArray &hash : named)
        if (!hash.isEmpty() && !hashes.contains(hash))
            hashes << hash;
    for (const QSslCertificate &certificate : certificates) {
        const QByteArray hash = publicKeyHash(certificate);
        if (!hash.isEmpty() && !hashes.contains(hash))
            hashes << hash;
    }
    if (hashes.isEmpty())
        return false;
    return appendChromiumSwitch(QLatin1String(kServerKeysSwitch),
                                QString::fromLatin1(hashes.join(',')));
}

QByteArrayList WebEngineBackend::keepCommandLineSwitches(const QStringList &arguments)
{
    // The first argument is the program itself and is skipped. A bare "--" is skipped too.
    QByteArrayList hashes;
    for (const QString &argument : arguments.mid(1)) {
        if (!argument.startsWith(QLatin1String("--")) || argument.size() == 2)
            continue;
        const int equals = argument.indexOf(QLatin1Char('='));
        // For "--a=b" the equals sign is at 3, so the name is one character from 2, "a", and the
        // value starts at 4, "b". Without an equals sign the length -1 takes the whole rest as the
        // name.
        const QString name = argument.mid(2, equals < 0 ? -1 : equals - 2);
        const QString value = equals < 0 ? QString() : argument.mid(equals + 1);
        if (name == QLatin1String(kServerKeysSwitch))
            hashes += value.toLatin1().split(',');
        else
            appendChromiumSwitch(name, value);
    }
    return hashes;
}

bool WebEngineBackend::setChildProcessProgram(const QString &path)
{
    const QFileInfo program(path);
    if (!program.isAbsolute() || !program.isFile() || !program.isExecutable()) {
        qWarning("[%s] %s is not an executable file; the engine keeps its own",
                 "WebEngineBackend::setChildProcessProgram", qUtf8Printable(path));
        return false;
    }
    return qputenv("QTWEBENGINEPROCESS_PATH", QFile::encodeName(program.absoluteFilePath()));
}

void WebEngineBackend::setTrafficLog(const QString &path)
{
    // A browser's interceptor keeps the log it was connected with; the browser's other lines ask
    // the backend for the current log each time.
    m_trafficLog = path.isEmpty() ? nullptr : std::make_shared<TrafficLog>(path);
}

void WebEngineBackend::setClientIdentity(const QByteArray &certificatePem,
                                         const QByteArray &privateKeyPem)
{
    m_identity->install(certificatePem, privateKeyPem);
}

BrowserPtr WebEngineBackend::makeBrowser(int id, QWidget *parent,
                                         std::shared_ptr<BrowserClient> client,
                                         const BrowserSettings &settings)
{
    auto browser =
        std::make_shared<WebEngineBrowser>(this, id, parent, std::move(client), settings);
    // connectPage needs weak_from_this, which is empty until a shared_ptr owns the browser, so it
    // cannot run in the constructor.
    browser->connectPage();
    return browser;
}
