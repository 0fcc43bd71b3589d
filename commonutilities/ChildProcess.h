#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Every program a Qt program starts begins with its standard channels and what
// it is given, nothing else of ours: whatever a library left open without
// close-on-exec is closed at the exec. Programs that act for the user (a
// browser, a file manager) get the user's umask back; our own helpers that
// write dumps keep the private one.
namespace ChildProcess {

enum class Files
{
    AsTheUsers, // the umask the program was started with
    Private     // umask 077
};

// Between fork and exec, in the child (async-signal-safe): every descriptor
// above standard error is made close-on-exec, and the umask set for files.
void prepareExec(Files files);

// Starts program (found on PATH when it has no '/') in folder, in a session
// of its own and not as our child, so it neither dies with us nor becomes our
// zombie. False, with a log line, when it could not be executed; *pid is its
// process id.
bool startDetached(const QString &program, const QStringList &arguments, const QString &folder,
                   Files files = Files::AsTheUsers, qint64 *pid = nullptr);

// Runs program in folder and waits for its end, blocking: for a helper whose
// result a step needs. Its wait status, -1 when it could not be started.
int run(const QString &program, const QStringList &arguments, const QString &folder,
        Files files = Files::AsTheUsers);

// QProcess with the same start: only the channels QProcess sets up.
class Process : public QProcess
{
public:
    explicit Process(QObject *parent = nullptr, Files files = Files::AsTheUsers)
        : QProcess(parent), m_files(files)
    {
    }

protected:
    void setupChildProcess() override;

private:
    Files m_files;
};

} // namespace ChildProcess
