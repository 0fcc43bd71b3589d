// Runs inside a network namespace of its own (the test is started through
// "unshare -rn"), where it may add links and addresses freely.
#include "platformintegration/PlatformIntegration.h"

#include <QtConcurrent>
#include <QtTest>

namespace {

// Guards g_messages: two tests run waitForNetworkRoute() on a pool thread, which logs through
// collect() while the test thread searches the list in logged().
QMutex g_lock;
QStringList g_messages;

// Replaces Qt's own message output once installed, so from then on messages are kept here and no
// longer printed.
void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker locker(&g_lock);
    g_messages << message;
}

bool logged(const QString &text)
{
    QMutexLocker locker(&g_lock);
    for (const QString &m : qAsConst(g_messages)) {
        if (m.contains(text))
            return true;
    }
    return false;
}

bool ip(const QString &args)
{
    QProcess p;
    // Splits at each single space, so an argument cannot contain a space itself, and a double
    // space would pass an empty argument to ip.
    p.start(QStringLiteral("ip"), args.split(' '));
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

const QString kOwnAddress = QStringLiteral("169.254.7.2");

} // namespace

// Each test shapes the links usb0 and other0 with the ip tool, calls waitForNetworkRoute() and
// checks the result, the time taken and the logged reason. The log check matters because different
// causes give the same false.
class TestRouteWait : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(ip("link set lo up"));
        // The phone's link: one end is ours (usb0), the other the phone's.
        QVERIFY(ip("link add usb0 type veth peer name phone0"));
        QVERIFY(ip("link set phone0 up"));
        QVERIFY(ip("link set usb0 up"));
        // Left down here; linkDownTimesOut() depends on that, so tests that bring other0 up take
        // it down again at their end.
        QVERIFY(ip("link add other0 type veth peer name other1"));
        // Installed last, so the messages of the link setup are not collected.
        qInstallMessageHandler(collect);
    }
    void init()
    {
        QMutexLocker locker(&g_lock);
        g_messages.clear();
    }
    void cleanup()
    {
        // Runs after failed tests too. It removes addresses only: routes added by hand and the
        // state of other0 are for the test itself to undo.
        ip("addr flush dev usb0");
        ip("addr flush dev other0");
    }

    void notIPv4_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("IPv6") << "fd00::1";
        QTest::newRow("host name") << "phone.local";
        // Some address parsers accept such a short form and fill in the missing parts; here four
        // parts are required.
        QTest::newRow("short form") << "169.254";
        QTest::newRow("empty") << "";
    }
    void notIPv4()
    {
        QFETCH(QString, address);
        QElapsedTimer t;
        t.start();
        QVERIFY(!PlatformIntegration::waitForNetworkRoute(address));
        // A malformed address must be refused at once and not after the waiting time has passed.
        QVERIFY(t.elapsed() < 1000);
        QVERIFY(logged(
            QStringLiteral(
                "[PlatformIntegration::waitForNetworkRoute] Target address \"%1\" is not IPv4")
                .arg(address)));
    }

    void alreadyThere()
    {
        QVERIFY(ip("addr add 169.254.7.2/24 dev usb0"));
        QElapsedTimer t;
        t.start();
        QVERIFY(PlatformIntegration::waitForNetworkRoute(kOwnAddress));
        QVERIFY(t.elapsed() < 2000);
        QVERIFY(logged("Interface address matched OK"));
        QVERIFY(logged("] Found route"));
    }

    void appearsWhileWaiting()
    {
        // The wait blocks its caller, so it runs on a pool thread while this thread watches the
        // log and changes the network.
        QFuture<bool> wait =
            QtConcurrent::run([] { return PlatformIntegration::waitForNetworkRoute(kOwnAddress); });
        // Once the first look found nothing, the address arrives.
        QTRY_VERIFY_WITH_TIMEOUT(logged("Considering interface index"), 5000);
        // The clock starts only after the first fruitless look, so it measures how fast a new
        // address is noticed.
        QElapsedTimer t;
        t.start();
        QVERIFY(ip("addr add 169.254.7.2/24 dev usb0"));
        QTRY_VERIFY_WITH_TIMEOUT(wait.isFinished(), PlatformIntegration::kRouteWaitMs);
        QVERIFY(wait.result());
        QVERIFY(t.elapsed() < 5000);
    }

    // The address sits on a link that is down: no route leaves through it.
    void linkDownTimesOut()
    {
        QVERIFY(ip("addr add 169.254.7.2/24 dev other0"));
        QElapsedTimer t;
        t.start();
        QVERIFY(!PlatformIntegration::waitForNetworkRoute(kOwnAddress, 700));
        // The lower bound shows that the wait was used up and the call did not give up at its
        // first look.
        QVERIFY(t.elapsed() >= 700);
        QVERIFY(logged("Interface address matched OK"));
        QVERIFY(logged("No route found"));
        QVERIFY(logged("Did not find route"));
    }

    // A route through another interface is not the phone's link.
    void routedElsewhere()
    {
        // With /32 the address brings no subnet route for usb0, so the /16 route added below
        // through other0 is the one that covers it.
        QVERIFY(ip("addr add 169.254.7.2/32 dev usb0"));
        QVERIFY(ip("link set other0 up"));
        QVERIFY(ip("link set other1 up"));
        QVERIFY(ip("addr add 10.9.0.1/16 dev other0"));
        QVERIFY(ip("route add 169.254.0.0/16 dev other0"));
        QVERIFY(!PlatformIntegration::waitForNetworkRoute(kOwnAddress, 500));
        QVERIFY(logged("Unexpected best route to device via interface index"));
        ip("route del 169.254.0.0/16 dev other0");
        ip("link set other0 down");
    }

    // The phone's own end of a link of ours (the address the login then
    // asks): found as soon as the link's route is there; behind a gateway it
    // is not the phone's link.
    void phoneEndOfOurLink()
    {
        QFuture<bool> wait =
            QtConcurrent::run([] { return PlatformIntegration::waitForNetworkRoute(kOwnAddress); });
        QTRY_VERIFY_WITH_TIMEOUT(logged("Considering interface index"), 5000);
        QElapsedTimer t;
        t.start();
        QVERIFY(ip("addr add 169.254.7.1/24 dev usb0"));
        QTRY_VERIFY_WITH_TIMEOUT(wait.isFinished(), PlatformIntegration::kRouteWaitMs);
        QVERIFY(wait.result());
        QVERIFY(t.elapsed() < 5000);
        QVERIFY(logged("Device on the link of interface index"));
    }
    void phoneBehindAGatewayTimesOut()
    {
        QVERIFY(ip("link set other0 up"));
        QVERIFY(ip("link set other1 up"));
        QVERIFY(ip("addr add 10.9.0.1/16 dev other0"));
        QVERIFY(ip("route add 169.254.7.0/24 via 10.9.0.254 dev other0"));
        QVERIFY(!PlatformIntegration::waitForNetworkRoute(kOwnAddress, 500));
        QVERIFY(logged("Device not on a link of ours"));
        QVERIFY(logged("through a gateway"));
        ip("route del 169.254.7.0/24 via 10.9.0.254 dev other0");
        ip("link set other0 down");
    }

    void neverAssignedTimesOutAndLogsTables()
    {
        QElapsedTimer t;
        t.start();
        QVERIFY(!PlatformIntegration::waitForNetworkRoute(kOwnAddress, 800));
        QVERIFY(t.elapsed() >= 800);
        // The upper bound shows that the 800 ms passed in were used, with room for a slow machine.
        QVERIFY(t.elapsed() < 5000);
        QVERIFY(logged("[PlatformIntegration::waitForNetworkRoute] Waiting for route to "
                       "169.254.7.2 (800 ms)"));
        QVERIFY(logged("Did not find route"));
        QVERIFY(logged("[usb0]"));      // the interface table
        QVERIFY(logged("] 0: Index=")); // the route table
    }
};

// No display is needed, but a core application object is.
QTEST_GUILESS_MAIN(TestRouteWait)
#include "tst_routewait.moc"
