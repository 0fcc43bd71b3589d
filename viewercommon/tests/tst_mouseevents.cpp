// The desktop-wide mouse hook on an Xvfb of its own (other tests move the
// shared display's pointer): xdotool moves and clicks, and a window of another
// X client holds a pointer grab.
#include "X11MouseEvents.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <X11/Xlib.h>

namespace {

constexpr int kPatienceMs = 30000;

bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

} // namespace

class TestMouseEvents : public QObject
{
    Q_OBJECT

    QProcess m_xvfb;
    Display *m_other = nullptr; // another client of the display
    X11MouseEvents *m_hook = nullptr;
    std::unique_ptr<QSignalSpy> m_moved;
    std::unique_ptr<QSignalSpy> m_down;

    // Moves the pointer there and waits until the hook reports it. Only a
    // device's motion makes raw events, not a warp: the last pixel is a
    // relative move of the test device.
    bool moveTo(int x, int y)
    {
        m_moved->clear();
        if (!xdotool({"mousemove", QString::number(x - 1), QString::number(y), "mousemove_relative",
                      "1", "0"}))
            return false;
        QDeadlineTimer deadline(kPatienceMs);
        while (!deadline.hasExpired()) {
            for (const QList<QVariant> &move : qAsConst(*m_moved)) {
                if (move[0].toInt() == x && move[1].toInt() == y)
                    return true;
            }
            m_moved->wait(int(qMin<qint64>(200, deadline.remainingTime())));
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        m_xvfb.start("Xvfb",
                     {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
        QVERIFY(m_xvfb.waitForStarted(kPatienceMs));
        QDeadlineTimer deadline(kPatienceMs);
        while (!m_xvfb.canReadLine() && !deadline.hasExpired())
            m_xvfb.waitForReadyRead(100);
        const QByteArray number = m_xvfb.readLine().trimmed();
        QVERIFY(!number.isEmpty());
        qputenv("DISPLAY", ":" + number);
        m_other = XOpenDisplay(nullptr);
        QVERIFY(m_other);

        m_hook = qobject_cast<X11MouseEvents *>(MouseEvents::instance());
        QVERIFY(m_hook);
        QCOMPARE(MouseEvents::instance(), m_hook);
        m_moved = std::make_unique<QSignalSpy>(m_hook, &MouseEvents::mouseMoved);
        m_down = std::make_unique<QSignalSpy>(m_hook, &MouseEvents::mouseDown);
        // The hook starts on its own thread: move until it reports.
        QDeadlineTimer started(kPatienceMs);
        while (m_moved->isEmpty() && !started.hasExpired()) {
            QVERIFY(xdotool({"mousemove_relative", "1", "1"}));
            m_moved->wait(200);
        }
        QVERIFY(!m_moved->isEmpty());
    }
    void cleanupTestCase()
    {
        if (m_other)
            XCloseDisplay(m_other);
        m_xvfb.terminate();
        m_xvfb.waitForFinished(kPatienceMs);
    }

    // Over another client's window, even while it grabs the pointer, and over
    // the root: screen coordinates.
    void movesAnywhere()
    {
        const Window window =
            XCreateSimpleWindow(m_other, DefaultRootWindow(m_other), 200, 150, 400, 300, 0, 0, 0);
        XMapRaised(m_other, window);
        XSync(m_other, False);
        QCOMPARE(XGrabPointer(m_other, window, False, ButtonPressMask | PointerMotionMask,
                              GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
                 GrabSuccess);
        XSync(m_other, False);
        QVERIFY(moveTo(300, 350));
        QVERIFY(moveTo(599, 449));
        XUngrabPointer(m_other, CurrentTime);
        XDestroyWindow(m_other, window);
        XSync(m_other, False);
        QVERIFY(moveTo(1200, 800));
        QVERIFY(moveTo(1, 999));
    }

    // One press of the left or right button is one report where the pointer
    // is; other buttons, the wheel and releases are none. A move after each
    // click shows that the click's events have all been seen.
    void clicks_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("button"); // Qt::NoButton: no report
        QTest::newRow("left") << "click 1" << int(Qt::LeftButton);
        QTest::newRow("right") << "click 3" << int(Qt::RightButton);
        QTest::newRow("middle") << "click 2" << int(Qt::NoButton);
        QTest::newRow("wheel up") << "click 4" << int(Qt::NoButton);
        QTest::newRow("wheel down") << "click 5" << int(Qt::NoButton);
        QTest::newRow("extra button") << "click 8" << int(Qt::NoButton);
        QTest::newRow("left press") << "mousedown 1" << int(Qt::LeftButton);
        QTest::newRow("left release") << "mouseup 1" << int(Qt::NoButton);
        QTest::newRow("right press") << "mousedown 3" << int(Qt::RightButton);
        QTest::newRow("right release") << "mouseup 3" << int(Qt::NoButton);
    }
    void clicks()
    {
        QFETCH(QString, action);
        QFETCH(int, button);
        static int row = 0;
        const int x = 700 + 10 * row++;
        QVERIFY(moveTo(x, 500));
        m_down->clear();
        QVERIFY(xdotool(action.split(' ')));
        QVERIFY(moveTo(x + 1, 500));
        if (button == Qt::NoButton) {
            QCOMPARE(m_down->size(), 0);
            return;
        }
        QCOMPARE(m_down->size(), 1);
        const QList<QVariant> &down = m_down->first();
        QCOMPARE(down[0].value<Qt::MouseButton>(), Qt::MouseButton(button));
        QCOMPARE(down[1].value<Qt::KeyboardModifiers>(), Qt::KeyboardModifiers(Qt::NoModifier));
        QCOMPARE(down[2].toInt(), x);
        QCOMPARE(down[3].toInt(), 500);
    }

    // A process without an X server runs on with one warning.
    void withoutDisplay_data()
    {
        QTest::addColumn<QString>("display"); // empty: no DISPLAY at all
        QTest::newRow("no DISPLAY") << "";
        QTest::newRow("no server there") << ":9999";
    }
    void withoutDisplay()
    {
        QFETCH(QString, display);
        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("DISPLAY");
        if (!display.isEmpty())
            environment.insert("DISPLAY", display);
        probe.setProcessEnvironment(environment);
        probe.start(QCoreApplication::applicationDirPath() + "/mouse_probe", QStringList());
        QVERIFY(probe.waitForFinished(kPatienceMs));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(probe.readAllStandardError()).count("no X display"), 1);
    }

    // Last: after the shutdown the hook's thread has ended and nothing more
    // comes.
    void shutdown()
    {
        MouseEvents::shutdown();
        QVERIFY(!m_hook->isRunning());
        QCoreApplication::processEvents();
        m_moved->clear();
        m_down->clear();
        QVERIFY(xdotool({"mousemove_relative", "5", "5", "click", "1", "click", "3"}));
        QCoreApplication::processEvents();
        QCOMPARE(m_moved->size(), 0);
        QCOMPARE(m_down->size(), 0);
        MouseEvents::shutdown();
        QCOMPARE(MouseEvents::instance(), m_hook);
    }
};

QTEST_GUILESS_MAIN(TestMouseEvents)
#include "tst_mouseevents.moc"
