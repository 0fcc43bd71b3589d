// The courierd program as the user's session runs it: a copy in a folder of
// its own with stand-ins for Tessel beside it and elsewhere.
#include "InvokeClient.h"
#include "StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString testHome()
{
    return QString::fromLocal8Bit(qgetenv("VANTOR_TEST_HOME"));
}

QString appFolder()
{
    return testHome() + "/app";
}

// A started process and the lines it prints.
struct Program
{
    explicit Program(const QString &path,
                     const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(env);
        process.setProgram(path);
        process.start();
        started = process.waitForStarted(10000);
    }
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    // The next line the stub prints, past its error reports; empty on time-out.
    QString nextLine()
    {
        for (;;) {
            while (!process.canReadLine()) {
                if (!process.waitForReadyRead(10000))
                    return QString();
            }
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (!line.startsWith(QLatin1String("error ")))
                return line;
        }
    }
    bool endsWithCode(int code)
    {
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(10000))
            return false;
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == code;
    }
    QProcess process;
    bool started = false;
};

} // namespace

class TestCourierd : public QObject
{
    Q_OBJECT

    QString m_logFile;
    qint64 m_logStart = 0;

    // What Courierd logged since the current test function began.
    QString log() const
    {
        QFile file(m_logFile);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(m_logStart))
            return QString();
        return QString::fromUtf8(file.readAll());
    }
    bool logged(const QString &pattern) const
    {
        return QRegularExpression(pattern).match(log()).hasMatch();
    }

    std::unique_ptr<Program> startCourierd(int startupTimeout = 0)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (startupTimeout > 0)
            env.insert("VANTOR_COURIERD_STARTUP_TIMEOUT_MS", QString::number(startupTimeout));
        return std::make_unique<Program>(appFolder() + "/courierd", env);
    }

    bool waitListening(int count = 1)
    {
        QElapsedTimer timer;
        timer.start();
        while (log().count("[InvokeServer::start] listening on") < count) {
            if (timer.hasExpired(10000))
                return false;
            QTest::qWait(20);
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(!testHome().isEmpty());
        const QString bin = QString::fromLocal8Bit(qgetenv("VANTOR_BIN_DIR"));
        const QString stub = QCoreApplication::applicationDirPath() + "/tessel_stub";
        QVERIFY(QDir().mkpath(appFolder()));
        QVERIFY(QDir().mkpath(testHome() + "/other"));
        QVERIFY(QFile::copy(bin + "/courierd", appFolder() + "/courierd"));
        for (const QString &copy :
             {appFolder() + "/tessel", appFolder() + "/Tessel", appFolder() + "/tessel.exe",
              appFolder() + "/tessel_stub", testHome() + "/other/tessel"})
            QVERIFY(QFile::copy(stub, copy));
        m_logFile = StandardPaths::logsPath() + "Courierd.log";
    }

    void init() { m_logStart = QFileInfo(m_logFile).size(); }

    // Only Tessel from Courierd's own folder gets in.
    void admission()
    {
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());

        for (const QString &path : {appFolder() + "/Tessel", appFolder() + "/tessel.exe",
                                    appFolder() + "/tessel_stub", testHome() + "/other/tessel"}) {
            Program refused(path);
            QVERIFY(refused.started);
            QCOMPARE(refused.nextLine(), QStringLiteral("link closed"));
            QVERIFY(refused.endsWithCode(0));
            QVERIFY2(logged("Process connected with name " + QRegularExpression::escape(path)),
                     qPrintable(path));
        }
        QCOMPARE(log().count(QRegularExpression("Close\\s+true")), 4);

        Program tessel(appFolder() + "/tessel");
        QString line = tessel.nextLine();
        QVERIFY2(line.startsWith("cmd 22 ") && line.contains("\"from\":\"stub\""),
                 qPrintable(line));
        Program second(appFolder() + "/tessel");
        line = second.nextLine();
        QVERIFY2(line.startsWith("cmd 22 "), qPrintable(line));
        QVERIFY(logged("Close\\s+false"));

        // The second leaves: the first is told its id (the first client had 1).
        second.process.closeWriteChannel();
        QVERIFY(second.endsWithCode(0));
        QCOMPARE(tessel.nextLine(), QStringLiteral("cmd 3 {\"command\":3,\"proxy-client-id\":2}"));
        QVERIFY(courierd->process.state() == QProcess::Running);

        // The last client leaves: Courierd ends.
        tessel.process.closeWriteChannel();
        QVERIFY(tessel.endsWithCode(0));
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(logged("No more clients, exiting..."));
        QVERIFY(logged("Rc is\\s+0"));
        QVERIFY(!logged("No clients connected within"));
    }

    void secondInstance()
    {
        auto first = startCourierd();
        QVERIFY(first->started);
        QVERIFY(waitListening());
        auto second = startCourierd();
        QVERIFY(second->started);
        QVERIFY(second->endsWithCode(0));
        QVERIFY(logged("The single application with id "
                       "\\{3AF8D058-A16E-4E1D-B416-84CC2D487655\\} is already running\\."));
        QCOMPARE(log().count("listening on"), 1);

        // The first one is undisturbed.
        QCOMPARE(first->process.state(), QProcess::Running);
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));
    }

    // The end of the session.
    void sigterm()
    {
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));
        ::kill(pid_t(courierd->process.processId()), SIGTERM);
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(logged("Got signal 15, exiting"));
        QVERIFY(logged("Rc is\\s+0"));
        QCOMPARE(tessel.nextLine(), QStringLiteral("link closed"));
    }

    void noClientInTime()
    {
        auto courierd = startCourierd(300);
        QVERIFY(courierd->started);
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(logged("No clients connected within allotted timeframe, exiting..."));
        QVERIFY(logged("Rc is\\s+0"));
    }

    // A client within the start-up time stops the timer; Courierd then lives
    // until its last client leaves.
    void clientInTime()
    {
        auto courierd = startCourierd(3000);
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));
        QTRY_VERIFY_WITH_TIMEOUT(logged("start-up timer stopped"), 5000);
        tessel.process.closeWriteChannel();
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(logged("No more clients, exiting..."));
        QVERIFY(!logged("No clients connected within"));
    }

    // Another process serving the broker's name: Courierd gives up.
    void nameTaken()
    {
        QLocalServer other;
        QVERIFY(other.listen(InvokeClient::defaultServerName()));
        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(courierd->endsWithCode(0));
        QVERIFY(logged("Error creating QLocalServer"));
        QVERIFY(logged("Failed to start InvokeServer"));
        QVERIFY(logged("Rc is\\s+-1"));
    }

    // A socket file left by a crashed broker is taken over.
    void staleSocketFile()
    {
        const QByteArray path = QFile::encodeName(InvokeClient::defaultServerName());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(QString::fromLocal8Bit(path)));

        auto courierd = startCourierd();
        QVERIFY(courierd->started);
        QVERIFY(waitListening());
        Program tessel(appFolder() + "/tessel");
        QVERIFY(tessel.nextLine().startsWith("cmd 22 "));
    }
};

QTEST_GUILESS_MAIN(TestCourierd)
#include "tst_courierd.moc"
