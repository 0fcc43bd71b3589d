/*
 * Drives the platform layer against real services: the session bus, a machine-id file in the test
 * folder and the launch agent's registry. The lock test sends screen saver signals from a separate
 * process and counts what PlatformIntegration emits. The id and registry tests are data-driven,
 * with each "_data" slot feeding the slot of the same name. File paths are built from
 * VANTOR_TEST_HOME, so that variable has to be set before the program starts.
 */
#include "platformintegration/LaunchAgentRegistry.h"
#include "platformintegration/PlatformIntegration.h"
#include "platformintegration/WindowManagement.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QtTest>

namespace {

// A sender of its own on the private session bus, as a screen saver would be.
bool sendSignal(const QString &path, const QString &member, const QStringList &args)
{
    QProcess p;
    p.start(
        QStringLiteral("dbus-send"),
        QStringList{QStringLiteral("--session"), QStringLiteral("--type=signal"), path, member} +
            args);
    // True means only that dbus-send ran and exited with 0, not that anyone has received the
    // signal, so callers wait for the effect with QTRY macros. A program that cannot be started
    // makes waitForFinished() return false.
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

const QString kFdo = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kGnome = QStringLiteral("/org/gnome/ScreenSaver");

} // namespace

class TestPlatformIntegration : public QObject
{
    Q_OBJECT
private slots:
    void lockAndUnlockFromTheSessionBus()
    {
        // Without a session bus each later wait would run into its timeout; this fails at once
        // with a clear cause.
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        PlatformIntegration integration;
        QSignalSpy locked(&integration, &PlatformIntegration::workstationLocked);
        QSignalSpy unlocked(&integration, &PlatformIntegration::workstationUnlocked);

        QVERIFY(sendSignal(kFdo, "org.freedesktop.ScreenSaver.ActiveChanged", {"boolean:true"}));
        QTRY_COMPARE_WITH_TIMEOUT(locked.count(), 1, 5000);
        // The same lock reported by a second source is one lock.
        QVERIFY(sendSignal(kGnome, "org.gnome.ScreenSaver.ActiveChanged", {"boolean:true"}));
        // Another signal of the screen saver is no lock change.
        QVERIFY(sendSignal(kFdo, "org.freedesktop.ScreenSaver.WakeUpScreen", {}));
        // Sent last on purpose: once its unlock has been counted, the GNOME lock and the wake-up
        // sent before it have had their turn too, so the locked count of 1 below shows that
        // neither was taken for a new lock.
        QVERIFY(sendSignal(kFdo, "org.freedesktop.ScreenSaver.ActiveChanged", {"boolean:false"}));
        QTRY_COMPARE_WITH_TIMEOUT(unlocked.count(), 1, 5000);
        QCOMPARE(locked.count(), 1);

        // After the unlock the GNOME source alone is enough for a new lock, so the earlier one was
        // dropped as a repeat and not because of its source.
        QVERIFY(sendSignal(kGnome, "org.gnome.ScreenSaver.ActiveChanged", {"boolean:true"}));
        QTRY_COMPARE_WITH_TIMEOUT(locked.count(), 2, 5000);
        QCOMPARE(unlocked.count(), 1);
    }

    void appUserModelId()
    {
        WindowManagement::setAppUserModelId();
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("Vantor.Tessel"));
    }

    void uniqueId_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("id");
        QTest::newRow("machine id") << QByteArray("0123456789abcdef0123456789abcdef\n")
                                    << "0123456789abcdef0123456789abcdef";
        // A file holding just a line break counts as no id: the result is an empty string plus a
        // warning.
        QTest::newRow("empty file") << QByteArray("\n") << "";
    }
    void uniqueId()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, id);
        const QString path = QString::fromLocal8Bit(qgetenv("VANTOR_TEST_HOME")) + "/machine-id";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
        // Has to be set before uniqueId() is called, which then reads this file and not the
        // system's own.
        qputenv("VANTOR_MACHINE_ID_FILE", QFile::encodeName(path));
        // The expectation must be registered before the call, and QtTest fails the row if the
        // warning does not come.
        if (id.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, "warning: unable to retrieve machine guid");
        QCOMPARE(WindowManagement::uniqueId(), id);
    }

    void launchAgentEntries_data()
    {
        QTest::addColumn<bool>("machineWide");
        QTest::newRow("this user") << false;
        QTest::newRow("machine-wide") << true;
    }
    void launchAgentEntries()
    {
        QFETCH(bool, machineWide);
        using namespace LaunchAgentRegistry;
        // The agent (the device manager on the test's bus) keeps the
        // machine-wide values under the test's folder too (run-test sets
        // VANTOR_MACHINE_REGISTRY).
        const QString home = QString::fromLocal8Bit(qgetenv("VANTOR_TEST_HOME"));
        const Root root = machineWide ? LocalMachine : CurrentUser;
        // The root that must stay untouched, which shows that machineWide selects one root and
        // does not write to both.
        const Root other = machineWide ? CurrentUser : LocalMachine;

        const QString script = home + "/Trigger Script.lua";
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();

        // A script that does not exist is refused with ENOENT, and no value is left behind under
        // kAdd.
        QCOMPARE(enable(home + "/missing.lua", machineWide), ENOENT);
        QVERIFY(!hasValueWithData(root, kAdd, home + "/missing.lua"));

        // A path waiting under "Remove" is taken out of there first.
        QCOMPARE(writeValue(root, kRemove, script, script), 0);
        QCOMPARE(enable(script, machineWide), 0);
        QVERIFY(hasValueWithData(root, kAdd, script));
        QVERIFY(!hasValueWithData(root, kRemove, script));
        QVERIFY(!hasValueWithData(other, kAdd, script));
        // Enabling again adds no second value: one disable takes it off.
        QCOMPARE(enable(script, machineWide), 0);

        // Paths match without regard to case.
        QVERIFY(hasValueWithData(root, kAdd, script.toUpper()));
        QCOMPARE(disable(script.toUpper(), machineWide), 0);
        QVERIFY(!hasValueWithData(root, kAdd, script));
        QVERIFY(!hasValueWithData(root, kRemove, script));
        // The disable above already removed the single value, so a second one finds nothing and
        // reports kNotFound.
        QCOMPARE(disable(script, machineWide), kNotFound);
    }
};

int main(int argc, char **argv)
{
    // desktopFileName() belongs to QGuiApplication, and the bus signals need an application object
    // with an event loop to be delivered.
    QGuiApplication app(argc, argv);
    TestPlatformIntegration test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_platformintegration.moc"
