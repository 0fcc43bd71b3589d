#pragma once

#include <QByteArrayList>
#include <QJsonObject>
#include <QObject>
#include <QProcess>

#include <sys/types.h>

class QSocketNotifier;
class QTimer;
class TcpServer;

// Starts one viewer process and watches it until it ends. A viewer that dies
// from a signal that Courierd did not send has crashed: the viewer's safe-mode
// flags are raised (once per crash series). Deleting the monitor ends the
// viewer if it still runs.
class ViewerProcessMonitor : public QObject
{
    Q_OBJECT
public:
    // The viewer's program file name, in Courierd's own folder.
    static constexpr char ViewerProgramName[] = "glasspane";
    static constexpr char RenderProgramName[] = "glassling";
    // The viewer's ends of its pipe pair, as the viewer gets them: its only
    // descriptors besides the standard ones.
    static constexpr int ChildReadHandle = 3;
    static constexpr int ChildWriteHandle = 4;

    ViewerProcessMonitor(int id, const QJsonObject &arguments, TcpServer *owner);
    ~ViewerProcessMonitor() override;

    // False when the process could not be created (the monitor then reports
    // NotRunning and processExited).
    bool start();

    int id() const { return m_id; }
    pid_t processId() const { return m_pid; }
    QJsonObject arguments() const { return m_arguments; }

    static QString programPath();
    // Makes the folder the viewers' attachments go into (the "low" folder of
    // the application data, with its parents). A failure is logged and the
    // launch goes on.
    static void initializeAttachmentsFolder();
    // The viewer's argument vector (without the program): the percent-encoded
    // arguments, then the switches. With the phone's public key (the SHA-256
    // of its SubjectPublicKeyInfo), the engine takes the phone's certificate
    // as it is from the first connection on.
    static QByteArrayList commandLine(const QJsonObject &arguments,
                                      const QByteArray &phoneKeySha256 = QByteArray());
    void setPhoneKeySha256(const QByteArray &digest) { m_phoneKeySha256 = digest; }
    // True for a wait status that means a crash of a process not ended by us.
    static bool isCrash(int waitStatus, bool killedByCourierd);

signals:
    void processExited();

public slots:
    void processStateChanged(QProcess::ProcessState state);
    void handleActivated();

private:
    bool watch();

    QJsonObject m_arguments;
    QByteArray m_phoneKeySha256;
    int m_id;
    TcpServer *m_owner;
    pid_t m_pid = 0;
    int m_pidFd = -1;
    int m_waitStatus = 0;
    bool m_reaped = false;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_poll = nullptr;
};
