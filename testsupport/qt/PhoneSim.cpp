/*
 * Runs the phone simulator as a child process and learns from its output where it listens. start()
 * launches it, reads standard output up to the ready line and then loads the certificate; the port
 * and certificate are known only once it has returned true. Standard error gathers in m_log for
 * the failure message. Destroying the object stops the process.
 */
#include "qt/PhoneSim.h"

#include "base/Programs.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>

PhoneSim::PhoneSim(QObject *parent) : QObject(parent)
{
    connect(&m_process, &QProcess::readyReadStandardError, this,
            [this] { m_log += QString::fromUtf8(m_process.readAllStandardError()); });
}

PhoneSim::~PhoneSim()
{
    stop();
}

QString PhoneSim::program()
{
    return QString::fromStdString(testsupport::programPath("phonesim"));
}

QString PhoneSim::certificateFile() const
{
    return m_work.filePath(QStringLiteral("phone.pem"));
}

QUrl PhoneSim::baseUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(m_address);
    url.setPort(m_port);
    return url;
}

bool PhoneSim::start(const QStringList &arguments, int timeoutMs)
{
    // Port 0 lets the system choose a free port, so simulators can run side by side; the real
    // number comes from the ready line.
    QStringList args{QStringLiteral("--address"),  m_address,
                     QStringLiteral("--port"),     QStringLiteral("0"),
                     QStringLiteral("--cert-out"), certificateFile()};
    // Arguments given later win, so a caller may choose the address or port.
    args += arguments;
    const int addressAt = arguments.indexOf(QStringLiteral("--address"));
    // Keeps baseUrl() in step with an address the caller chose; an "--address" with no value after
    // it is passed over.
    if (addressAt >= 0 && addressAt + 1 < arguments.size())
        m_address = arguments.at(addressAt + 1);
    m_process.setProgram(program());
    m_process.setArguments(args);
    m_process.start();
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    // The clock starts anew here, so launching and reporting may take up to timeoutMs each.
    QDeadlineTimer deadline(timeoutMs);
    static const QRegularExpression ready(
        QStringLiteral("^phonesim listening on (\\S+) port (\\d+)"));
    while (!deadline.hasExpired()) {
        // Lines already buffered are taken first, since waitForReadyRead() waits for new data
        // only. It also returns false when the process exits, which ends the wait early.
        if (!m_process.canReadLine() &&
            !m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            m_startOutput += line + QLatin1Char('\n');
            const auto match = ready.match(line);
            if (match.hasMatch()) {
                m_port = quint16(match.captured(2).toUInt());
                QFile cert(certificateFile());
                if (!cert.open(QIODevice::ReadOnly))
                    return false;
                m_certificatePem = QString::fromLatin1(cert.readAll());
                return true;
            }
        }
    }
    // Fetches what the signal has not delivered yet. A process that is still running is left to
    // stop() or the destructor.
    m_log += QString::fromUtf8(m_process.readAllStandardError());
    qWarning("phonesim did not start: %s", qUtf8Printable(m_log));
    return false;
}

void PhoneSim::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Asks politely first and kills after 3 seconds, so stopping can block for up to about 6.
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

phonesim::KeyPair PhoneSim::makeIdentity(const QString &commonName)
{
    return phonesim::generateSelfSigned(commonName.toStdString());
}

bool PhoneSim::writeIdentity(const phonesim::KeyPair &pair, const QString &certFile,
                             const QString &keyFile)
{
    // The key is written only if the certificate was; encodeName() turns the path into the file
    // system's encoding.
    return phonesim::writeTextFile(QFile::encodeName(certFile).toStdString(), pair.certificatePem,
                                   false) &&
           phonesim::writeTextFile(QFile::encodeName(keyFile).toStdString(), pair.privateKeyPem,
                                   true);
}
