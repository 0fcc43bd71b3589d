#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>
#include <utility>

class QTemporaryFile;

// Puts the desktop's certificate and key into the NSS database of the user's
// home folder ($HOME/.pki/nssdb), where the engine looks for client
// certificates; the engine then offers it to a server whatever CA list the
// server sends, which its in-memory certificate store does not.
//
// The NSS tools do the work, one after the other and without blocking: the
// database is made when missing (no password, files mode 0600), the earlier
// desktop entry goes, then the new one comes in from a PKCS#12 file that lives
// in the private runtime folder only while the import runs.
class NssClientIdentity : public QObject
{
    Q_OBJECT
public:
    static constexpr int kStepTimeoutMs = 30000;

    explicit NssClientIdentity(QObject *parent = nullptr);
    ~NssClientIdentity() override;

    // The database folder and the nickname of the desktop's entry in it.
    static QString databaseFolder();
    static QString nickname();

    // Starts putting the pair in; finished follows (also for an unusable pair).
    // A call while one runs is done after it; the same pair again is done at once.
    void install(const QByteArray &certificatePem, const QByteArray &privateKeyPem);
    bool busy() const { return m_step != Step::Idle; }

signals:
    void finished(bool ok);

private:
    enum class Step
    {
        Idle,
        CreateDatabase,
        RemoveOld,
        Import
    };

    void start(const QByteArray &certificatePem, const QByteArray &privateKeyPem);
    void runTool(Step step, const QString &program, const QStringList &arguments);
    void onToolFinished(int exitCode, QProcess::ExitStatus status);
    void onTimeout();
    void next();
    void done(bool ok, const QString &why = QString());

    Step m_step = Step::Idle;
    QProcess *m_process = nullptr;
    QTimer m_deadline;
    QByteArray m_pkcs12;
    QByteArray m_installedFingerprint;
    QByteArray m_pendingFingerprint;
    std::unique_ptr<QTemporaryFile> m_pkcs12File;
    std::unique_ptr<QTemporaryFile> m_emptyPasswordFile;
    std::optional<std::pair<QByteArray, QByteArray>> m_next;
};
