// The web window, its view and page, and the page bridge, under Xvfb with
// pages from the simulated phone over TLS with the desktop's client certificate.
#include "AllStrings.h"
#include "PhoneSim.h"
#include "widgets/AboutDialog.h"
#include "widgets/BaseView.h"
#include "widgets/FileDownloadQueue.h"
#include "widgets/TesselWindow.h"
#include "widgets/WebPage.h"
#include "widgets/WebView.h"
#include "widgets/helpers/NetworkAccessManager.h"
#include "widgets/helpers/OverlayContentHelper.h"
#include "widgets/helpers/QtWindow.h"
#include "widgets/helpers/TesselStorage.h"

#include <QApplication>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QWebFrame>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const QString kPages = QStringLiteral(WEBPAGES_DIR);

// A window whose page-facing hooks record what reached them.
class RecordingWindow : public TesselWindow
{
public:
    using TesselWindow::TesselWindow;
    QStringList calls;
    void openUrlInDevedazBrowser(const QString &url) override { calls << "devedaz:" + url; }
    void openUrlInWorkBrowser(const QString &url) override { calls << "work:" + url; }
    void disconnect() override { calls << "disconnect"; }
};

QVariant js(QWebView *view, const QString &script)
{
    return view->page()->mainFrame()->evaluateJavaScript(script);
}

QColor screenPixel(const QPoint &global)
{
    const QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage();
    return shot.isNull() ? QColor() : QColor(shot.pixel(0, 0));
}

bool loadPage(TesselWindow &window, const QUrl &url)
{
    QSignalSpy loaded(window.webView(), &QWebView::loadFinished);
    window.navigateTo(url);
    return loaded.wait(10000) && loaded.first().at(0).toBool();
}

double viewOpacity(BaseView &window)
{
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(window.webView()->graphicsEffect());
    return effect ? effect->opacity() : -1.0;
}

} // namespace

class TestWebWindow : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    PhoneSim m_phone;
    std::unique_ptr<NetworkAccessManager> m_nam;

private slots:
    void initTestCase()
    {
        const phonesim::KeyPair desktop = PhoneSim::makeIdentity("desktop");
        QVERIFY(PhoneSim::writeIdentity(desktop, m_dir.filePath("desktop.pem"),
                                        m_dir.filePath("desktop.key")));
        QVERIFY(QDir().mkpath(m_dir.filePath("phone")));
        QVERIFY(m_phone.start({"--desktop-cert", m_dir.filePath("desktop.pem"), "--files-root",
                               m_dir.filePath("phone"), "--pages-root", kPages}));
        m_nam.reset(new NetworkAccessManager);
        m_nam->addDevedazCert(QString::fromStdString(desktop.certificatePem),
                              QString::fromStdString(desktop.privateKeyPem));
        m_nam->addDeviceCert(m_phone.certificatePem());
    }

    // The phone's page, over TLS with the client certificate, in a window that
    // grows out of the tray, fades the page in once loaded, shows the overlay
    // page and shrinks back into the tray.
    void showsThePhonesPageAnimatedWithOverlay()
    {
        RecordingWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 1600, 1000), false);
        const QRect tray(1500, 0, 16, 16);
        window.setTrayGeometry(tray);
        QCOMPARE(window.windowTitle(), AllStrings::VantorLoom());
        QVERIFY(window.isWindow());
        QVERIFY(!(window.windowFlags() & Qt::FramelessWindowHint));
        QSignalSpy loaded(window.webView(), &QWebView::loadFinished);
        window.navigateTo(m_phone.baseUrl());
        window.showWindow(true, true, false);
        // Invisible until both the entry animation and the load have finished.
        QCOMPARE(viewOpacity(window), 0.0);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.geometry() != window.normalGeometry());
        QVERIFY(loaded.wait(10000));
        QCOMPARE(loaded.first().at(0).toBool(), true);
        QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), window.normalGeometry(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(viewOpacity(window), 1.0, 5000);
        QCOMPARE(window.webView()->title(), QString("Tessel page test"));
        QCOMPARE(js(window.webView(), "document.getElementById('title').textContent").toString(),
                 QString("Tessel page test"));
        const QRect area = window.geometry();
        const QColor page(0, 160, 224);
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(area.center()), page, 5000);

        // The overlay: hidden when made, then over the page, transparent
        // where it draws nothing.
        window.setDeviceName("Phone A");
        window.setOverlayUrl(QUrl::fromLocalFile(kPages + "/overlay.html"));
        QWebView *overlay = window.overlayView();
        QVERIFY(overlay);
        QTRY_COMPARE(js(overlay, "document.getElementById('status').textContent").toString(),
                     AllStrings::ConnectionLost());
        QCOMPARE(js(overlay, "document.getElementById('device').textContent").toString(),
                 QString("Phone A"));
        QCOMPARE(js(overlay, "reconnect.className + '|' + cancel.className").toString(),
                 QString("|"));
        QCOMPARE(js(overlay, "reconnect.textContent").toString(), AllStrings::Reconnect());
        QVERIFY(!overlay->isVisible());
        QCOMPARE(screenPixel(area.topLeft() + QPoint(150, 100)), page);
        window.setOverlayVisible(true);
        QVERIFY(overlay->isVisible());
        QCOMPARE(overlay->geometry(), window.webView()->geometry());
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(area.topLeft() + QPoint(150, 100)),
                                  QColor(255, 128, 0), 5000);
        QCOMPARE(screenPixel(area.center()), page);

        // Buttons and status follow the window; actions come back.
        window.setOverlayProcessing(true, false);
        QCOMPARE(js(overlay, "reconnect.className + '|' + cancel.className").toString(),
                 QString("hidden|"));
        window.setOverlayConnectionStatus(AllStrings::ConnectionLostReconnecting());
        QCOMPARE(js(overlay, "document.getElementById('status').textContent").toString(),
                 AllStrings::ConnectionLostReconnecting());
        window.setOverlayProcessing(false, false);
        QList<int> actions;
        connect(&window, &TesselWindow::overlayAction, this,
                [&actions](OverlayContentHelper::OverlayActionId id) { actions << int(id); });
        js(overlay, "reconnect.click(); cancel.click(); qtWindow.overlayAction(7)");
        QCOMPARE(actions, QList<int>({0, 1, 7}));
        QVERIFY(overlay->isVisible());

        // The main view reloads from the phone: the overlay page hides itself.
        QSignalSpy reloaded(window.webView(), &QWebView::loadFinished);
        QWebPage *oldPage = window.webView()->page();
        window.reload(m_phone.address(), QUrl());
        QVERIFY(window.webView()->page() != oldPage);
        QVERIFY(reloaded.wait(10000));
        QCOMPARE(window.webView()->title(), QString("Tessel page test"));
        QTRY_VERIFY_WITH_TIMEOUT(!overlay->isVisible(), 6000);
        QCOMPARE(actions.size(), 3); // hiding is not an action for the owner
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(area.topLeft() + QPoint(150, 100)), page, 5000);

        // Closing shrinks the window into the tray and keeps its geometry.
        QSignalSpy closed(&window, &TesselWindow::closeAnimationFinished);
        window.close();
        QVERIFY(closed.wait(5000));
        QCOMPARE(window.pos(), tray.topLeft());
        QCOMPARE(window.normalGeometry(), area);
        QVERIFY(window.isVisible()); // the owner hides it

        // Shown again without animation: at once where it was, page visible.
        window.hide();
        window.showWindow(false, false, false);
        QCOMPARE(window.geometry(), area);
        QCOMPARE(viewOpacity(window), 1.0);

        // Without an overlay URL the overlay goes away.
        QPointer<QWebView> gone(overlay);
        window.setOverlayUrl(QUrl());
        QVERIFY(!gone);
        QVERIFY(!window.overlayHelper());
    }

    // A phone that expects another desktop's certificate refuses ours: the
    // first load fails and the page never fades in.
    void failedFirstLoadNeverFadesIn()
    {
        const phonesim::KeyPair other = PhoneSim::makeIdentity("other desktop");
        QVERIFY(PhoneSim::writeIdentity(other, m_dir.filePath("other.pem"),
                                        m_dir.filePath("other.key")));
        PhoneSim strictPhone;
        QVERIFY(strictPhone.start(
            {"--desktop-cert", m_dir.filePath("other.pem"), "--pages-root", kPages}));
        m_nam->addDeviceCert(strictPhone.certificatePem());
        TesselWindow window(strictPhone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QSignalSpy loaded(window.webView(), &QWebView::loadFinished);
        window.navigateTo(strictPhone.baseUrl());
        window.showWindow(true, true, false);
        QVERIFY(loaded.wait(10000));
        QCOMPARE(loaded.first().at(0).toBool(), false);
        QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), window.normalGeometry(), 5000);
        QCoreApplication::processEvents();
        QCOMPARE(viewOpacity(window), 0.0);
    }

    // A second animated show after the page has loaded fades it in again.
    void secondAnimatedShowFadesInAgain()
    {
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QSignalSpy loaded(window.webView(), &QWebView::loadFinished);
        window.navigateTo(m_phone.baseUrl());
        QVERIFY(loaded.wait(10000));
        window.showWindow(true, true, false);
        QTRY_COMPARE_WITH_TIMEOUT(viewOpacity(window), 1.0, 5000);
        window.webView()->graphicsEffect()->setProperty("opacity", 0.0);
        window.showWindow(true, false, false); // no fade requested this time
        QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), window.normalGeometry(), 5000);
        QCoreApplication::processEvents();
        QCOMPARE(viewOpacity(window), 0.0);
        window.showWindow(true, true, false);
        QTRY_COMPARE_WITH_TIMEOUT(viewOpacity(window), 1.0, 5000);
    }

    // The page sees "qtWindow" and "qtPage" and nothing else of ours, and
    // qtWindow has exactly the bridge's members.
    void pageObjectsAreExactlyTheBridgeMembers()
    {
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        loadPage(window, m_phone.baseUrl());
        QCOMPARE(js(window.webView(),
                    "var a = []; for (var k in window) if (/^qt/.test(k)) a.push(k); "
                    "a.sort().join(',')")
                     .toString(),
                 QString("qtPage,qtWindow"));
        QCOMPARE(js(window.webView(), "qtPage === qtPage && qtPage.title").toString(),
                 QString("Tessel page test"));
        const QStringList inherited = {"objectName", "destroyed(QObject*)", "destroyed()",
                                       "objectNameChanged(QString)", "deleteLater()"};
        QStringList seen =
            js(window.webView(), "var a = []; for (var k in qtWindow) a.push(k); a.join('|')")
                .toString()
                .split('|');
        for (const QString &name : inherited)
            QVERIFY2(seen.removeOne(name), qPrintable(name));
        const QStringList expected = {
            "locale", "limitedConnectivity", "personalTokenExpiry", "passwordProtected",
            "dashboardIsLoaded",
            // signals
            "authTokenPersonalExpired()", "authTokenPersonalRenewed()",
            "authTokenEnterpriseExpired()", "authTokenEnterpriseRenewed(QString)",
            "limitedConnectivityChanged(bool)", "attachmentProgressChanged(qulonglong,QString)",
            "navigateToRoute(QString,QString)", "mailToLinkClicked(QString)",
            "moduleStart(QString)", "fileTransferProgressChanged(QString)",
            "fileTransferControlCommand(QString,int,QString)",
            // methods
            "isDevedazTessel()", "authTokenRenewedPersonal()", "authTokenEnterpriseLogin(QString)",
            "authTokenExpiredPersonal()", "authTokenExpiredEnterprise()", "triggerAction(int)",
            "setCurrentFrame(int,int)", "setDesiredPage(QString)", "showSaveDialog(QString)",
            "showSaveFolderDialog()", "displayNativeFilePicker(QString)", "dashboardLoadFailed()",
            "openUrlInDevedazBrowser(QString)", "openUrlInWorkBrowser(QString)", "disconnect()",
            "requestNativeFileTransfer(QString)", "getTransferStatus()",
            "nativeTransferControl(QString,int,QString)", "loginToken()", "setLoginToken(QString)",
            "logoutOnDisconnect()", "setLogoutOnDisconnect(bool)", "rememberMeSelected()",
            "setRememberMeSelected(bool)", "getStorageValue(QString)",
            "setStorageValue(QString,QString)"};
        QCOMPARE(seen, expected);

        // Argument names as the page's tools see them, letter for letter.
        const QMetaObject &meta = QtWindow::staticMetaObject;
        QStringList named;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            QStringList names;
            for (const QByteArray &name : method.parameterNames())
                names << QString::fromLatin1(name);
            if (!names.isEmpty())
                named << QString::fromLatin1(method.name()) + ":" + names.join(',');
        }
        QCOMPARE(named, QStringList({"authTokenEnterpriseRenewed:token",
                                     "limitedConnectivityChanged:limitedConnectivity",
                                     "attachmentProgressChanged:percent,fileName",
                                     "navigateToRoute:service,url",
                                     "mailToLinkClicked:mailToLink",
                                     "moduleStart:moduleName",
                                     "fileTransferProgressChanged:FileTransInfo",
                                     "fileTransferControlCommand:command,transferId,value",
                                     "authTokenEnterpriseLogin:token",
                                     "triggerAction:webAction",
                                     "setCurrentFrame:x,y",
                                     "setDesiredPage:relativeUrl",
                                     "showSaveDialog:fileName",
                                     "displayNativeFilePicker:fileDestination",
                                     "openUrlInDevedazBrowser:url",
                                     "openUrlInWorkBrowser:url",
                                     "requestNativeFileTransfer:jsonFilePaths",
                                     "nativeTransferControl:command,transferId,sourceName",
                                     "setLoginToken:lToken",
                                     "setLogoutOnDisconnect:isLogoutOnDiscconnect",
                                     "setRememberMeSelected:isRememberMeSelected",
                                     "getStorageValue:key",
                                     "setStorageValue:key,value"}));
        QCOMPARE(meta.property(meta.indexOfProperty("limitedConnectivity")).notifySignal().name(),
                 QByteArray("limitedConnectivityChanged"));
        QVERIFY(meta.property(meta.indexOfProperty("locale")).isWritable());
        QVERIFY(meta.property(meta.indexOfProperty("dashboardIsLoaded")).isWritable());
        QVERIFY(!meta.property(meta.indexOfProperty("passwordProtected")).isWritable());
    }
};

QTEST_MAIN(TestWebWindow)
#include "tst_webwindow.moc"
