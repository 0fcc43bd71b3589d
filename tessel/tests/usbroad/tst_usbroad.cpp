// End to end on the USB road, with no stand-in between the programs of this
// system: the simulated phone attached through the USB device-manager stand-in,
// the fake connection manager (outside this system), Tessel under Xvfb with a
// tray host, and Courierd, which Tessel starts from its own folder. The test
// answers the connection page as a person would: it accepts the passkey and
// types the phone's password.

#include "UsbRoad.h"

#include <QtTest>

#include <algorithm>

class TestUsbRoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pairsLogsInAndAsksForTheViewer();
    void aSecondStartHandsOverAndQuits();
    void cleanupTestCase();

private:
    UsbRoad m_road;
};

void TestUsbRoad::initTestCase()
{
    QVERIFY2(m_road.prepare(true), qUtf8Printable(m_road.error()));
    QVERIFY2(m_road.startTessel(), qUtf8Printable(m_road.error()));
}

void TestUsbRoad::pairsLogsInAndAsksForTheViewer()
{
    QStringList problems;
    const bool done = m_road.drive([&](UsbRoad::Stage stage) {
        switch (stage) {
        case UsbRoad::StageStart:
            // Tessel could not have got here without its broker.
            if (!m_road.courierdLog().contains(QLatin1String("Courierd version:")))
                problems << QStringLiteral("Courierd was not started by Tessel");
            break;
        case UsbRoad::StageConnected: {
            // Tessel asks for the viewer (invoke command 0) and Courierd tries
            // to start it from its folder, where no viewer is installed yet.
            const QString viewer = m_road.programFolder() + QStringLiteral("/glasspane");
            const QStringList lines{
                QStringLiteral("Launching new viewer process with args: "),
                QStringLiteral("[ViewerProcessMonitor::start] cannot start %1: No such file "
                               "or directory")
                    .arg(viewer),
                QStringLiteral("[InvokeServer::reportViewerStartFailure] viewer ")};
            const auto logged = [&] {
                const QString log = m_road.courierdLog();
                return std::all_of(lines.begin(), lines.end(),
                                   [&](const QString &line) { return log.contains(line); });
            };
            QDeadlineTimer deadline(15000);
            while (!logged() && !deadline.hasExpired())
                QTest::qWait(50);
            if (!logged())
                problems << QStringLiteral("Courierd did not log its attempt at the viewer:\n") +
                                lines.join('\n');
            break;
        }
        default:
            break;
        }
        return true;
    });
    QVERIFY2(done, qUtf8Printable(m_road.error() + QStringLiteral("\n--- tessel output:\n") +
                                  m_road.tesselOutput()));
    QVERIFY2(problems.isEmpty(), qUtf8Printable(problems.join('\n')));
    QVERIFY(m_road.statesSeen().contains(QStringLiteral("pairing-challenge")));
}

void TestUsbRoad::aSecondStartHandsOverAndQuits()
{
    QElapsedTimer took;
    took.start();
    QCOMPARE(m_road.startSecondTessel(20000), 0);
    QVERIFY2(took.elapsed() >= 4500, "the second instance should wait 5 s before it quits");
    QVERIFY(m_road.tesselLog().contains(QLatin1String(
        "The single application with id {F92AA197-21A7-4996-844D-B9985FBCA15F} is already "
        "running.")));
    // The first instance took the raise request and runs on.
    QTRY_VERIFY(m_road.tesselLog().contains(
        QLatin1String("WindowController::onSingletonAppMessage: raise request")));
    QVERIFY(m_road.tesselRunning());
}

void TestUsbRoad::cleanupTestCase()
{
    m_road.stop();
}

QTEST_MAIN(TestUsbRoad)
#include "tst_usbroad.moc"
