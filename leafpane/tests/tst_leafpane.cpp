// The leafpane program on an Xvfb of the test's own, with a scripted Courierd
// on its pipe pair and the simulated phone on loopback: its start, the
// dashboard shown on Tessel's request, token renewal while the user is
// active, the connection-dead overlay, and each way it closes: the close
// message (app message 3) goes to Tessel once and the program ends with 0.
#include "qt/OwnDisplay.h"
#include "viewers/ViewerProcess.h"
#include "viewers/WebAppsFixture.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QProcess>
#include <QtTest>

#include <unistd.h>

namespace {

constexpr int kPatienceMs = WebAppsFixture::kPatienceMs;
const QRect kWindow(60, 40, 1000, 700);

QString binFolder()
{
    const QByteArray fromEnv = qgetenv("VANTOR_BIN_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(VANTOR_BIN_DIR) : QString::fromLocal8Bit(fromEnv);
}

// Leafpane's log from the offset on (every run appends to the one file).
QString leafpaneLog(qint64 offset = 0)
{
    QDirIterator it(QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")), {"Leafpane.log"}, QDir::Files,
                    QDirIterator::Subdirectories);
    if (!it.hasNext())
        return QString();
    QFile file(it.next());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return QString();
    return QString::fromUtf8(file.readAll());
}

bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

} // namespace

class TestLeafpane : public QObject
{
    Q_OBJECT

    WebAppsFixture m_phone;
    QTemporaryDir m_folder; // the program, as installed

    qint64 m_logStart = 0; // where the current viewer's log begins

    QString program() const { return m_folder.filePath("leafpane"); }
    QString log() const { return leafpaneLog(m_logStart); }

    QJsonObject viewerArguments() const
    {
        return {{"host-address", m_phone.phone().baseUrl().toString() + "/"},
                {"args", QJsonObject{{"url", "/tesselcore"}}},
                {"proxy-client-id", 7},
                {"launched-by-proxy-client-id", 1},
                {"locale", "en_CA"}};
    }

    QJsonObject credentials(const QString &token, int timeout) const
    {
        return {{"IP", "127.0.0.1"},
                {"token", "Authi_P=" + token},
                {"ltoken", ""},
                {"version", "5.0"},
                {"cert", m_phone.phone().certificatePem()},
                {"locale", "en-CA"},
                {"region", "CA"},
                {"timeout", timeout},
                {"extensions", QJsonArray()}};
    }

    // Starts the viewer, answers its launch as Courierd does and waits until
    // its dashboard loaded (app message 0) and its window faded in (app
    // message 1, after Tessel's app message 14). With twice, the credentials
    // come twice in a row, as a quick login may hand them over.
    void showDashboard(ViewerProcess &viewer, const QString &token, int timeout = 900,
                       bool twice = false)
    {
        m_logStart = leafpaneLog().toUtf8().size();
        QVERIFY(viewer.start(program(), viewerArguments()));
        const QJsonObject confirm = viewer.waitFor([](const QJsonObject &) { return true; });
        QCOMPARE(confirm,
                 (QJsonObject{
                     {"command", 2}, {"proxy-client-id", 7}, {"launched-by-proxy-client-id", 1}}));
        QCOMPARE(viewer.waitFor([](const QJsonObject &) { return true; }),
                 (QJsonObject{{"command", 13}}));
        QCOMPARE(viewer.waitFor([](const QJsonObject &) { return true; }),
                 (QJsonObject{{"command", 10}}));
        QVERIFY(viewer.broker().send(
            14, {{"cert", m_phone.desktopCertificate()}, {"key", m_phone.desktopKey()}}));
        QVERIFY(viewer.broker().send(7, credentials(token, timeout)));
        if (twice)
            QVERIFY(viewer.broker().send(7, credentials(token, timeout)));
        // Without a login token the viewer logs out when it closes.
        QCOMPARE(viewer.waitForAppMessage(8).value("remember-me").toBool(), true);
        QCOMPARE(viewer.waitForAppMessage(0).value("to").toInt(), 1);
        QVERIFY(viewer.sendAppMessage(
            15, {{"rect-x", 1200}, {"rect-y", 0}, {"rect-width", 24}, {"rect-height", 24}}));
        QVERIFY(viewer.sendAppMessage(14, {{"win-x", kWindow.x()},
                                           {"win-y", kWindow.y()},
                                           {"win-width", kWindow.width()},
                                           {"win-height", kWindow.height()},
                                           {"win-maximized", false}}));
        QVERIFY(!viewer.waitForAppMessage(1).isEmpty());
    }

    // The close message: the window's geometry at its fade-out, and "logout".
    void verifyClosed(ViewerProcess &viewer, const QList<QString> &secrets)
    {
        QCOMPARE(viewer.waitForExit(), 0);
        QCOMPARE(viewer.appMessages(3), 1);
        const QJsonObject closing = viewer.waitForAppMessage(3);
        QCOMPARE(QRect(closing.value("win-x").toInt(), closing.value("win-y").toInt(),
                       closing.value("win-width").toInt(), closing.value("win-height").toInt()),
                 kWindow);
        QCOMPARE(closing.value("win-maximized").toBool(true), false);
        QCOMPARE(closing.value("logout").toBool(), true);
        const QString text = log();
        QVERIFY(text.contains("Closing rc="));
        for (const QString &secret : secrets)
            QVERIFY2(!text.contains(secret), "a token reached the log");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_phone.start({"--token-lifetime", "600"}));
        QVERIFY(::link(QFile::encodeName(binFolder() + "/leafpane").constData(),
                       QFile::encodeName(program()).constData()) == 0 ||
                QFile::copy(binFolder() + "/leafpane", program()));
    }

    // Started bare, the program starts Tessel from its own folder and ends;
    // arguments it cannot read end it with 2.
    void bareStartStartsTessel()
    {
        const QString problem = bareStartProblem(program());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // A short token lifetime: the user's activity over the window (xdotool)
    // has the token renewed, and Tessel gets the new cookie (app message 5).
    // Then the link dies (app message 17, 2.6 counts as dead): the overlay
    // shows once, and its Reconnect closes the viewer.
    void renewalAndConnectionDead()
    {
        ViewerProcess viewer;
        const QString token = m_phone.control().issueToken();
        showDashboard(viewer, token, 5);
        QJsonObject renewed;
        for (int i = 0; renewed.isEmpty() && i < 60; ++i) {
            QVERIFY(xdotool({"mousemove", QString::number(kWindow.x() + 200 + i % 7 * 10),
                             QString::number(kWindow.y() + 300)}));
            renewed = viewer.waitForAppMessage(5, 500);
        }
        const QString cookie = renewed.value("authi_p").toString();
        QVERIFY2(cookie.startsWith("Authi_P=") && cookie != "Authi_P=" + token, qPrintable(cookie));
        const QJsonArray renewals =
            m_phone.control().request("GET", "/phonesim/renew").value("requests").toArray();
        QCOMPARE(renewals.size(), 1);
        QCOMPARE(renewals[0].toObject().value("token").toString(), token);
        QCOMPARE(renewals[0].toObject().value("answer").toString(), QStringLiteral("renewed"));

        const QString name = QStringLiteral("<b>Ann's</b> phone");
        QVERIFY(viewer.sendAppMessage(17, {{"device-name", name}, {"connection-quality", 2.6}}));
        QVERIFY(viewer.sendAppMessage(17, {{"device-name", name}, {"connection-quality", 3}}));
        // App messages are handled in order: the demo mode's line tells that
        // both of the others were.
        QVERIFY(viewer.sendAppMessage(16, {{"demoMode", false}}));
        QTRY_COMPARE_WITH_TIMEOUT(log().count("Setting demo mode:"), 2, kPatienceMs);
        QCOMPARE(log().count("connection is dead, showing disconnect overlay"), 1);
        // Reconnect: the overlay's right button, at the middle of the window.
        QVERIFY(xdotool({"mousemove", QString::number(kWindow.center().x() + 90),
                         QString::number(kWindow.y() + kWindow.height() / 2 + 20), "click", "1"}));
        verifyClosed(viewer, {token, cookie.mid(8)});
    }

    // Tessel closes the viewer (app message 13); on the way the tray's
    // request for the notifications reaches the notification page.
    void closedByTessel()
    {
        ViewerProcess viewer;
        const QString token = m_phone.control().issueToken();
        showDashboard(viewer, token);
        const QJsonArray before = m_phone.control().pageLog();
        QVERIFY(viewer.sendAppMessage(10));
        QVERIFY(m_phone.waitForEntries([&](const QJsonObject &e) {
            return e.value("page") == "notifications" && e.value("method") == "show" &&
                   !before.contains(e);
        }));
        QVERIFY(viewer.sendAppMessage(11));
        QVERIFY(viewer.sendAppMessage(13));
        verifyClosed(viewer, {token});
        QVERIFY(log().contains("Unhandled application message: "));
    }

    // The same credentials twice while the first pages load: they load on
    // and the window shows. Once loaded, the same credentials reload the views.
    void sameCredentialsWhileLoading()
    {
        ViewerProcess viewer;
        const QString token = m_phone.control().issueToken();
        showDashboard(viewer, token, 900, true);
        QCOMPARE(log().count("the same credentials while the first pages load: loading on"), 1);
        QVERIFY(!log().contains("Reloading??"));
        QVERIFY(viewer.broker().send(7, credentials(token, 900)));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("Reloading??"), kPatienceMs);
        QVERIFY(viewer.sendAppMessage(13));
        verifyClosed(viewer, {token});
    }

    // Courierd's command 3 ends the viewer at once; it still says goodbye.
    void removedByCourierd()
    {
        ViewerProcess viewer;
        showDashboard(viewer, m_phone.control().issueToken());
        QVERIFY(viewer.broker().send(3, {{"proxy-client-id", 99}}));
        QCOMPARE(viewer.waitForExit(), 0);
        QCOMPARE(viewer.appMessages(3), 1);
    }
};

int main(int argc, char **argv)
{
    OwnDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "no Xvfb of our own\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    TestLeafpane test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_leafpane.moc"
