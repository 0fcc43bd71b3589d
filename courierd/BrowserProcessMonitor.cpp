/*
 * Runs a Chromium with a throwaway profile that reaches the network through the given proxy.
 * start() checks the address, makes a temporary folder, fills it with the extensions and their
 * settings, and launches the browser on it. A non-null m_process marks a run; endRun() clears it
 * together with the folder and password, after a failed start as well as after the browser exits.
 * openUrl() depends on the folder of the current run. The workspace flag in shared memory is
 * independent of all this.
 */
#include "BrowserProcessMonitor.h"
#include "ChildProcess.h"
#include "OutsideJson.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

// Q_INIT_RESOURCE cannot be used inside a namespace, so this stays a global function. The call
// makes sure the resources are registered even when they are linked in from a static library.
static void initExtensionResources()
{
    Q_INIT_RESOURCE(browser_extensions);
}

namespace {

const QString kExtensionsResource = QStringLiteral(":/browser_extensions/chrome");
// These two are folder names below the resource root and, after the copy, below the run's
// extensions folder as well.
const QString kProxyExtension = QStringLiteral("proxy_settings");
const QString kThemeExtension = QStringLiteral("tessel_theme");
const QString kBrowserProgram = QStringLiteral("chromium");

// A JSON string literal, quotes included.
QByteArray jsonString(const QString &text)
{
    // Wraps the text in a one-element array and cuts off the brackets, which leaves the escaping
    // to Qt: a"b becomes ["a\"b"] and then "a\"b".
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

bool writeAll(QFile &file, const QByteArray &data)
{
    // QFile buffers, so a full disk may show up only at flush(); both results count.
    return file.write(data) == data.size() && file.flush();
}

} // namespace

BrowserProcessMonitor::BrowserProcessMonitor(QObject *parent) : QObject(parent)
{
    initExtensionResources();
    // A segment left behind by a broker that did not end cleanly is taken over.
    if (!m_workspaceFlag.create())
        qWarning().noquote() << "Can't create the workspaceUnlocked shared memory:"
                             << m_workspaceFlag.errorString();
}

BrowserProcessMonitor::~BrowserProcessMonitor()
{
    // A running browser ends with Courierd, before its folder goes.
    if (m_process) {
        // The QProcess destructor kills a running program and waits for it. Disconnecting first
        // keeps the resulting finished signal from calling onStopped() on a half-destroyed object.
        m_process->disconnect(this);
        delete m_process;
    }
}

QString BrowserProcessMonitor::getChromePath()
{
    // Searched in PATH on each call, so start() and openUrl() both look it up afresh. An empty
    // result means not found.
    const QString path = QStandardPaths::findExecutable(kBrowserProgram);
    if (path.isEmpty())
        qDebug().noquote() << "No " + kBrowserProgram + " found in " + qEnvironmentVariable("PATH");
    return path;
}

QString BrowserProcessMonitor::proxyServer(const QString &address)
{
    // A host name or an address, nothing that could add rules of its own.
    static const QRegularExpression hostName(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}))*$"));
    // QHostAddress is null for anything but a literal address, so the pattern decides just for
    // names. It allows labels of 1 + 62 = 63 characters.
    const QHostAddress ip(address);
    if (ip.isNull() && !hostName.match(address).hasMatch())
        return QString();
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(ip.isNull() ? address : ip.toString());
    url.setPort(ProxyPort);
    return url.toString(QUrl::FullyEncoded);
}

QStringList BrowserProcessMonitor::extensionPaths(const QString &folder)
{
    return {folder + QLatin1Char('/') + kProxyExtension,
            folder + QLatin1Char('/') + kThemeExtension};
}

// Refusals come back as the return value. LaunchStarted means that the start was requested and has
// not failed yet; a later failure arrives as launchFailed, and success as activeChanged(true).
BrowserProcessMonitor::BrowserLaunchError BrowserProcessMonitor::start(const QString &proxyAddress,
                                                                       const QString &user,
                                                                       const QString &pass,
                                                                       const QString &url)
{
    if (proxyAddress.isEmpty()) {
        qWarning("Proxy address not set, unable to start browser.");
        return NoProxyAddress;
    }
    const QString proxy = proxyServer(proxyAddress);
    if (proxy.isEmpty()) {
        qWarning("Proxy address is no host name or address, unable to start browser.");
        return NoProxyAddress;
    }
    // Checked before the folder and the credentials are touched, because a running browser still
    // uses them.
    if (m_process) {
        qWarning("Browser already started!");
        return AlreadyRunning;
    }
    if (!m_folder || !m_folder->isValid()) {
        // The folder will hold the profile and the proxy password, so access is limited to the
        // owner. It is removed when endRun() resets the pointer.
        m_folder = std::make_unique<QTemporaryDir>();
        if (!m_folder->isValid() ||
            !QFile::setPermissions(m_folder->path(), QFileDevice::ReadOwner |
                                                         QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner)) {
            qWarning("Unable to create temp directory for browser data!");
            m_folder.reset();
            return TemporaryFolderFailed;
        }
    }
    // Stored before initExtensions(), since writeProxySettings() reads these members. From here on
    // a failing path has to go through endRun(), which drops the password and the folder.
    m_proxyAddress = proxyAddress;
    m_user = user;
    m_pass = pass;

    const QString chrome = getChromePath();
    if (chrome.isEmpty()) {
        endRun();
        return ChromeNotFound;
    }
    const QString folder = m_folder->path();
    // The extensions folder and userdata must stay siblings: initExtensions() derives the profile
    // path from the parent of the folder it is given.
    const QString extensions = folder + QStringLiteral("/extensions");
    if (!initExtensions(extensions)) {
        qWarning("Unable to initialize extensions, not starting browser.");
        endRun();
        return ExtensionsFailed;
    }

    // The user name and password are not among the switches; they reach the browser through the
    // script that writeProxySettings() writes.
    QStringList arguments{
        QStringLiteral("--user-data-dir=") + folder + QStringLiteral("/userdata"),
        QStringLiteral("--no-first-run"), QStringLiteral("--bwsi"), QStringLiteral("--enable-ipv6"),
        QStringLiteral("--no-default-browser-check"),
        QStringLiteral("--load-extension=") + extensionPaths(extensions).join(QLatin1Char(',')),
        // What the browser honours when it loads no proxy extension.
        QStringLiteral("--proxy-server=") + proxy};
    // A url that begins with "-" would be read as a switch.
    if (!url.isEmpty() && !url.startsWith(QLatin1Char('-')))
        arguments << url;
    qDebug().noquote() << "Launching browser with args: " << arguments;

    // It acts for the user: what it saves follows the user's umask.
    m_process = new ChildProcess::Process(this);
    // The browser's chatter is not kept: it would pile up unread.
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setStandardErrorFile(QProcess::nullDevice());
    // Connected before start(), because a failure may be reported from inside that call.
    // onProcessError() then sets m_process to null, which the return below tests.
    connect(m_process, &QProcess::started, this, &BrowserProcessMonitor::onStarted);
    connect(m_process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &BrowserProcessMonitor::onStopped);
    connect(m_process, &QProcess::errorOccurred, this, &BrowserProcessMonitor::onProcessError);
    m_process->start(chrome, arguments, QIODevice::ReadWrite);
    // A start that failed at once has ended the run already.
    return m_process ? LaunchStarted : BrowserNotExecuted;
}

void BrowserProcessMonitor::stop()
{
    if (!m_process) {
        qWarning("Browser already stopped!");
        return;
    }
    // Just asks for the end. m_process stays set until finished arrives and onStopped() cleans up,
    // so a start() called right after this still returns AlreadyRunning.
    m_process->kill();
}

// Works only while a run exists, and reports problems only in the log. A url beginning with "-" is
// refused, as in start(), since Chromium would take it for a switch.
void BrowserProcessMonitor::openUrl(const QString &url)
{
    if (!m_process || !m_folder) {
        qWarning("Browser not started!");
        return;
    }
    if (url.isEmpty() || url.startsWith(QLatin1Char('-'))) {
        qWarning("Invalid URL.");
        return;
    }
    const QString chrome = getChromePath();
    if (chrome.isEmpty())
        return;
    // The profile path must equal the one in start(); with another path a separate browser would
    // come up instead.
    const QStringList arguments{QStringLiteral("--user-data-dir=") + m_folder->path() +
                                    QStringLiteral("/userdata"),
                                QStringLiteral("--newtab"), url};
    qDebug().noquote() << "Launching browser with args: " << arguments;
    // The second instance hands the url to the running browser of its profile.
    auto *process = new ChildProcess::Process(this);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // The helper process is its own context object and frees itself on either end: after finished,
    // or on FailedToStart, which no finished follows. m_process is not involved, so closing the
    // helper does not end the run.
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
            &QObject::deleteLater);
    connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process->deleteLater();
    });
    process->start(chrome, arguments);
}

void BrowserProcessMonitor::onStarted()
{
    // Active is set here and not in start(), so listeners hear of it once the program really runs.
    setActive(true);
}

void BrowserProcessMonitor::onStopped()
{
    qDebug("Browser Process finished.");
    // Clean up first: a listener of activeChanged(false) then finds m_process null and may call
    // start() again.
    endRun();
    setActive(false);
}

void BrowserProcessMonitor::onProcessError(QProcess::ProcessError error)
{
    // A crash or a kill ends with finished; a program that never ran does not.
    if (error != QProcess::FailedToStart || !m_process)
        return;
    // The error text must be read before endRun() gives up the process.
    qWarning().noquote() << "Unable to start the browser:" << m_process->errorString();
    endRun();
    // Sent after the cleanup, so a receiver may start again. activeChanged is not involved,
    // because started never came.
    emit launchFailed(BrowserNotExecuted);
}

// Puts the object back to its state without a run. It also serves starts that failed before a
// process was made, hence the null check.
void BrowserProcessMonitor::endRun()
{
    if (m_process) {
        m_process->disconnect(this);
        // This may be running inside one of the process's own signals, so deletion has to wait for
        // the event loop.
        m_process->deleteLater();
        m_process = nullptr;
    }
    // Resetting the pointer deletes the temporary directory with the profile, the extension copies
    // and the settings script.
    m_folder.reset();
    m_pass.fill(QLatin1Char('\0'));
    m_pass.clear();
}

void BrowserProcessMonitor::setActive(bool active)
{
    if (active == m_active)
        return;
    // Stored before the signal goes out, so receivers that ask for the state see the new value.
    m_active = active;
    emit activeChanged(active);
}

// Copies a tree recursively and stops at the first failure, leaving what was copied so far. The
// target should be fresh, because QFile::copy() does not overwrite an existing file; start() gives
// each run a new folder.
bool BrowserProcessMonitor::copyDir(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    const QFileInfoList entries = QDir(from).entryInfoList(
        QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!copyDir(entry.filePath(), target))
                return false;
            continue;
        }
        // An entry that is neither folder nor regular file fails the whole copy instead of being
        // skipped.
        if (!entry.isFile()) {
            qDebug().noquote() << "Unrecognized file '" + entry.filePath() + "'";
            return false;
        }
        QFile source(entry.filePath());
        if (!source.copy(target)) {
            qWarning().noquote() << "Unable to copy file from '" + entry.filePath() + "' to '" +
                                        to + "'" + " (" + QString::number(source.error()) +
                                        "): " + source.errorString();
            return false;
        }
        // Files from the resources are read-only.
        QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadUser | QFileDevice::WriteUser);
    }
    return true;
}

// Computes the id Chromium gives an extension with this public key: the first 16 bytes of the
// key's SHA-256, written as 32 letters from a to p. It has to match, because the host manifests
// name the extension by this id.
QString BrowserProcessMonitor::extensionId(const QByteArray &publicKeyBase64)
{
    const QByteArray der = QByteArray::fromBase64(publicKeyBase64);
    // A missing or undecodable key yields an empty id, which initExtensions() treats as a failure.
    if (der.isEmpty())
        return QString();
    const QByteArray digest = QCryptographicHash::hash(der, QCryptographicHash::Sha256).left(16);
    QString id;
    for (const char byte : digest) {
        // High half first: byte 0x3F gives 3 and 15, which are "d" and "p".
        id += QLatin1Char(char('a' + ((uchar(byte) >> 4) & 0xF)));
        id += QLatin1Char(char('a' + (uchar(byte) & 0xF)));
    }
    return id;
}

QString BrowserProcessMonitor::javaScriptString(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        default:
            // Other controls, and the two characters JavaScript takes for
            // line ends, by number.
            if (c.unicode() < 0x20 || c.unicode() == 0x2028 || c.unicode() == 0x2029)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

// The order matters: the copy comes first because the id is read from the copied manifest, and the
// id is needed for both host manifests. Returns false at the first step that fails; start() then
// removes the folder.
bool BrowserProcessMonitor::initExtensions(const QString &folder)
{
    if (folder.isEmpty()) {
        qWarning("BrowserProcessMonitor::initExtensions: Invalid path received.");
        return false;
    }
    if (!copyDir(kExtensionsResource, folder))
        return false;

    const QString proxyFolder = folder + QLatin1Char('/') + kProxyExtension;
    QFile manifest(proxyFolder + QStringLiteral("/manifest.json"));
    // A manifest that cannot be opened and one without a usable key end up the same, as an empty
    // id.
    const QString id = manifest.open(QIODevice::ReadOnly)
                           ? extensionId(OutsideJson::parse(manifest.readAll())
                                             .object()
                                             .value(QStringLiteral("key"))
                                             .toString()
                                             .toLatin1())
                           : QString();
    if (id.isEmpty()) {
        qWarning().noquote() << "The proxy extension has no key: " + folder;
        return false;
    }
    // The closing slash belongs to the form Chromium expects in allowed_origins.
    const QString origin = QStringLiteral("chrome-extension://%1/").arg(id);

    // The manifest beside the extension, and where the browser looks for the
    // hosts of a profile of its own.
    const QString hostsFolder =
        QFileInfo(folder).absolutePath() + QStringLiteral("/userdata/NativeMessagingHosts");
    // For /tmp/x/extensions the second copy goes to /tmp/x/userdata/NativeMessagingHosts. The
    // browser has not run yet, so mkpath() must create that folder. Chromium finds a host by file
    // name, which is why the file is called HostName plus ".json".
    if (!writeHostManifest(proxyFolder + QStringLiteral("/nmh-manifest.json"), origin) ||
        !QDir().mkpath(hostsFolder) ||
        !writeHostManifest(hostsFolder + QLatin1Char('/') + QLatin1String(HostName) +
                               QStringLiteral(".json"),
                           origin)) {
        qWarning().noquote() << "Unable to write to the extension proxy settings "
                                "nmh-manifest.json: " +
                                    folder;
        return false;
    }
    if (!writeProxySettings(proxyFolder + QStringLiteral("/proxy_settings.js"))) {
        qWarning().noquote() << "Unable to write to the extension proxy settings: " + folder;
        return false;
    }
    return true;
}

// Writes the native messaging manifest that lets the extension at origin, and no other, start the
// host program.
bool BrowserProcessMonitor::writeHostManifest(const QString &path, const QString &origin)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The host is expected beside the running executable. Chromium on Linux requires an absolute
    // path here, which applicationDirPath() provides.
    const QString host = QCoreApplication::applicationDirPath() + QStringLiteral("/springboard");
    const QByteArray text = "{\n"
                            "    \"name\": " +
                            jsonString(QLatin1String(HostName)) +
                            ",\n"
                            "    \"description\": \"Vantor Tessel application\",\n"
                            "    \"path\": " +
                            jsonString(host) +
                            ",\n"
                            "    \"type\": \"stdio\",\n"
                            "    \"allowed_origins\": [\n"
                            "        " +
                            jsonString(origin) +
                            "\n"
                            "    ]\n"
                            "}";
    return writeAll(file, text);
}

// Writes the connection data as script variables for the proxy extension. It uses open() directly
// so that a new file gets mode 0600 at creation, with no moment of wider access. O_NOFOLLOW makes
// the call fail if the path itself is a symbolic link.
bool BrowserProcessMonitor::writeProxySettings(const QString &path)
{
    // It holds the proxy password: the owner's alone from the start.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    QFile file;
    // On success QFile owns the descriptor and closes it through AutoCloseHandle. If opening fails
    // the descriptor is still ours to close.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    // The three texts go through javaScriptString(), so a quote or line break in a password stays
    // inside its literal; the port is written as a bare number.
    QByteArray text = "var proxy_ip = " + javaScriptString(m_proxyAddress).toUtf8() +
                      ";\n"
                      "var proxy_port = " +
                      QByteArray::number(ProxyPort) +
                      ";\n"
                      "var proxy_user = " +
                      javaScriptString(m_user).toUtf8() +
                      ";\n"
                      "var proxy_pass = " +
                      javaScriptString(m_pass).toUtf8() +
                      ";\n"
                      "var authRequests = {};\n";
    // The result is kept so that the buffer is overwritten after a failed write as well.
    const bool written = writeAll(file, text);
    text.fill('\0');
    return written;
}

void BrowserProcessMonitor::setWorkspaceUnlocked(bool unlocked)
{
    // Without an attached segment the member is left alone too, so it does not claim a state that
    // was never written to shared memory.
    if (unlocked == m_workspaceUnlocked || !m_workspaceFlag.isAttached())
        return;
    m_workspaceUnlocked = unlocked;
    m_workspaceFlag.set(unlocked);
}
