#pragma once

// Starts a viewer program the way Courierd does (the viewer arguments,
// percent-encoded, as the first argument, then Courierd's switches; the pipe
// pair inherited) and plays Courierd on the far ends of its pipes.

#include "viewers/PipeBroker.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// Runs a viewer program bare, then with an argument that does not read,
// beside a stand-in Tessel that notes the folder it was started in. Empty
// when the bare start started Tessel from the program's folder and ended with
// 0, and the unreadable argument ended it with 2; else what went wrong.
inline QString bareStartProblem(const QString &program, int patienceMs = PipeBroker::kPatienceMs)
{
    const QString folder = QFileInfo(program).absolutePath();
    const QString marker = folder + QStringLiteral("/tessel.started");
    QFile tessel(folder + QStringLiteral("/tessel"));
    if (!tessel.open(QIODevice::WriteOnly))
        return QStringLiteral("no stand-in Tessel");
    tessel.write(QStringLiteral("#!/bin/sh\necho \"$PWD\" > '%1'\n").arg(marker).toUtf8());
    tessel.close();
    tessel.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess bare;
    bare.start(program, QStringList());
    if (!bare.waitForFinished(patienceMs) || bare.exitCode() != 0)
        return QStringLiteral("the bare start did not end with 0");
    QDeadlineTimer deadline(patienceMs);
    QFile started(marker);
    while (!started.exists() && !deadline.hasExpired())
        QTest::qWait(50);
    if (!started.open(QIODevice::ReadOnly) ||
        started.readAll().trimmed() != QFile::encodeName(folder))
        return QStringLiteral("Tessel was not started from the program's folder");
    QProcess malformed;
    malformed.start(program, {QStringLiteral("%7Bnot json")});
    if (!malformed.waitForFinished(patienceMs) || malformed.exitCode() != 2)
        return QStringLiteral("unreadable arguments did not end it with 2");
    return QString();
}

class ViewerProcess
{
public:
    // The numbers the viewer's pipe ends have in the viewer.
    static constexpr int kViewerRead = 100;
    static constexpr int kViewerWrite = 101;

    ViewerProcess() = default;
    ~ViewerProcess() { stop(); }
    ViewerProcess(const ViewerProcess &) = delete;
    ViewerProcess &operator=(const ViewerProcess &) = delete;

    // arguments: the viewer arguments less "anonymous-client"; switches: what
    // follows them on the command line.
    bool start(const QString &program, QJsonObject arguments,
               const QByteArrayList &switches = {"--enable-ipv6", "--touch-events=enabled"})
    {
        const QStringList ends = m_broker.viewerEnds().split(':');
        const int read = ends.value(0).toInt();
        const int write = ends.value(1).toInt();
        arguments.insert("anonymous-client",
                         QStringLiteral("%1:%2").arg(kViewerRead).arg(kViewerWrite));
        QByteArrayList argv{
            QFile::encodeName(program),
            QJsonDocument(arguments).toJson(QJsonDocument::Compact).toPercentEncoding()};
        argv += switches;
        std::vector<char *> pointers;
        for (QByteArray &item : argv)
            pointers.push_back(item.data());
        pointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, read, kViewerRead);
        posix_spawn_file_actions_adddup2(&actions, write, kViewerWrite);
        const int error =
            ::posix_spawn(&m_pid, pointers[0], &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The viewer's ends are the viewer's alone now.
        ::close(read);
        ::close(write);
        if (error != 0) {
            m_pid = -1;
            return false;
        }
        return m_broker.greet();
    }

    PipeBroker &broker() { return m_broker; }
    pid_t pid() const { return m_pid; }

    // Every frame the viewer sent so far, oldest first.
    const QList<QJsonObject> &received() const { return m_received; }

    // The first frame that matches and was not returned before, reading more
    // as they come; an empty object when none came in time.
    QJsonObject waitFor(const std::function<bool(const QJsonObject &)> &match,
                        int timeoutMs = PipeBroker::kPatienceMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (int i = 0;; ++i) {
            while (i >= m_received.size()) {
                if (deadline.hasExpired() || m_broker.closed())
                    return {};
                const QJsonObject frame =
                    m_broker.next(int(qMax<qint64>(1, deadline.remainingTime())));
                if (!frame.isEmpty()) {
                    m_received << frame;
                    m_returned << false;
                }
            }
            if (!m_returned.at(i) && match(m_received.at(i))) {
                m_returned[i] = true;
                return m_received.at(i);
            }
        }
    }
    QJsonObject waitForCommand(int command, int timeoutMs = PipeBroker::kPatienceMs)
    {
        return waitFor(
            [command](const QJsonObject &f) { return f.value("command").toInt(-1) == command; },
            timeoutMs);
    }
    // App messages (command 4) to the launcher.
    QJsonObject waitForAppMessage(int msgId, int timeoutMs = PipeBroker::kPatienceMs)
    {
        return waitFor(
            [msgId](const QJsonObject &f) {
                return f.value("command").toInt(-1) == 4 && f.value("msg-id").toInt(-1) == msgId;
            },
            timeoutMs);
    }
    int appMessages(int msgId) const
    {
        int count = 0;
        for (const QJsonObject &f : m_received)
            count += f.value("command").toInt(-1) == 4 && f.value("msg-id").toInt(-1) == msgId;
        return count;
    }
    bool sendAppMessage(int msgId, QJsonObject members = QJsonObject())
    {
        members.insert("msg-id", msgId);
        return m_broker.send(4, members);
    }

    bool running()
    {
        if (m_pid <= 0 || m_exited)
            return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            m_status = status;
            return false;
        }
        return true;
    }
    // The exit code once the viewer ended (reading what it still sends); -1
    // when it did not end in time or ended by a signal.
    int waitForExit(int timeoutMs = PipeBroker::kPatienceMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (running() && !deadline.hasExpired())
            QTest::qWait(20);
        if (running())
            return -1;
        // What it wrote before it ended.
        waitFor([](const QJsonObject &) { return false; }, PipeBroker::kPatienceMs);
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }
    void stop()
    {
        if (running()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_exited = true;
        }
    }

private:
    PipeBroker m_broker;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_status = 0;
    QList<QJsonObject> m_received;
    QList<bool> m_returned;
};
