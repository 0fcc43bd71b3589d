// The web window, its view and page, and the page bridge, under Xvfb with
// pages from the simulated phone over TLS with the desktop's client certificate.
#include "AllStrings.h"
#include "qt/PhoneSim.h"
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
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaMethod>
#include <QMimeData>
#include <QNetworkReply>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QWebFrame>
#include <QWebInspector>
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
    // The overrides note the call and do not pass it on to TesselWindow, so no browser is started
    // and nothing is disconnected. Each entry has the form "kind:url".
    QStringList calls;
    void openUrlInDevedazBrowser(const QString &url) override { calls << "devedaz:" + url; }
    void openUrlInWorkBrowser(const QString &url) override { calls << "work:" + url; }
    void disconnect() override { calls << "disconnect"; }
    // Holds the addresses the window was asked to load through loadUrl(). A page opened with
    // navigateTo() does not appear here: hostlessLinksAreTheWindowsOwn() finds only its two links.
    QList<QUrl> loaded;

protected:
    // Records what the window loads itself; loads only web pages.
    void loadUrl(const QUrl &url) override
    {
        // Recorded before the filter, so links such as tel: and mailto: show up in the list
        // although they are not passed on to the real loadUrl().
        loaded << url;
        if (url.scheme().startsWith("http") || url.isLocalFile())
            TesselWindow::loadUrl(url);
    }
};

// Runs the script in the main frame and returns its value at once, so a check can follow directly.
// Effects that the page brings about later still need a QTRY macro.
QVariant js(QWebView *view, const QString &script)
{
    return view->page()->mainFrame()->evaluateJavaScript(script);
}

// A pixel of the window as the X server shows it: the window is raised first,
// so other programs' windows on the shared display do not cover it.
QColor screenPixel(QWidget &window, const QPoint &local)
{
    window.QWidget::raise();
    QCoreApplication::processEvents();
    const QPoint global = window.mapToGlobal(local);
    // Window id 0 with global coordinates grabs from the whole screen, so the pixel shows view,
    // overlay and fade together as the user would see them. QWidget::grab() would draw the widget
    // afresh and miss what the screen really shows.
    const QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage();
    // A failed grab gives an invalid colour, which equals none of the expected ones, so a waiting
    // check simply tries again.
    return shot.isNull() ? QColor() : QColor(shot.pixel(0, 0));
}

// Loads a page and waits up to 10 seconds. False means that the load failed or did not end in
// time. The spy is created before navigateTo(), so even a very fast load is not missed.
bool loadPage(TesselWindow &window, const QUrl &url)
{
    QSignalSpy loaded(window.webView(), &QWebView::loadFinished);
    window.navigateTo(url);
    return loaded.wait(10000) && loaded.first().at(0).toBool();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // The marker tells a missing file from an empty one and shows up readably when a comparison
    // fails.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Picks a path in an open file dialog as the user does, by typing it into the
// file name field. selectFile() leaves that field alone once it has the
// keyboard focus (not to overwrite what the user types), and the dialog gets
// the focus whenever the X server grants its activation: under load, before
// the answer. A picker of existing files then has nothing picked, and its
// accept() keeps it open.
void typePath(QFileDialog *dialog, const QString &path)
{
    // This is the name of the field inside Qt's own file dialog. A native dialog of the platform
    // has no such child, and the check below would then report it.
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    // In a helper this marks the test as failed but returns from typePath() only; the caller's
    // next statement still runs.
    QVERIFY2(name, "the file dialog has no file name field");
    name->setText(path);
}

double viewOpacity(BaseView &window)
{
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(window.webView()->graphicsEffect());
    // -1 stands for no opacity effect on the view, so it cannot be mistaken for the 0 and 1 that
    // the tests look for.
    return effect ? effect->opacity() : -1.0;
}

} // namespace

// Runs real windows against one simulated phone that is started once for all tests. Each test
// makes its own window, loads a page through the shared network manager and checks three sides:
// what the page sees through JavaScript, what the window signals, and what the screen shows. Calls
// that open a modal dialog block, so answerDialog() has to be set up before them.
class TestWebWindow : public QObject
{
    Q_OBJECT
private:
    // Members are destroyed in reverse order, so the phone, which serves files from this folder,
    // is gone before the folder is removed.
    QTemporaryDir m_dir;
    PhoneSim m_phone;
    std::unique_ptr<NetworkAccessManager> m_nam;
    // A guarded pointer, because the timer deletes itself after its answer; the delete in
    // cleanup() then meets null and does nothing.
    QPointer<QTimer> m_answer;

    // Answers the next modal dialog of type T (a file dialog or a message
    // box) that opens, as the user would.
    template <typename T> void answerDialog(std::function<void(T *)> answer)
    {
        // Only one answer can be pending: a new one replaces an older answer whose dialog did not
        // open.
        delete m_answer;
        m_answer = new QTimer(this);
        // Polls because the call that opens the dialog does not return until the dialog closes.
        // The dialog's own event loop still runs timers, so the answer gets in from there.
        m_answer->setInterval(10);
        // The lambda keeps this plain pointer and not m_answer, which may point to another timer
        // later.
        QTimer *timer = m_answer;
        connect(timer, &QTimer::timeout, this, [timer, answer] {
            auto *dialog = qobject_cast<T *>(QApplication::activeModalWidget());
            // No visible dialog of the wanted type yet: leave the timer running and look again in
            // 10 ms.
            if (!dialog || !dialog->isVisible())
                return;
            // Stopped before the answer is given, since the answer may process events and would
            // otherwise be given a second time.
            timer->stop();
            timer->deleteLater();
            // The answer may close and destroy the dialog, so it is looked at afterwards only
            // through this guarded pointer.
            QPointer<T> open(dialog);
            answer(dialog);
            // A dialog that refuses its answer would keep the test in its exec()
            // until the run is killed: fail, and close it.
            if (open && open->isVisible()) {
                // Called as a function because the QFAIL macro would return before reject(), and
                // the dialog would then keep the test waiting.
                QTest::qFail("the dialog stayed open after its answer", __FILE__, __LINE__);
                open->reject();
            }
        });
        timer->start();
    }

    QString phoneFile(const QString &name) const { return m_dir.filePath("phone/" + name); }

private slots:
    // A timer left by a test that ended before its dialog opened would otherwise answer a dialog
    // of the next test.
    void cleanup() { delete m_answer; }

    // The order matters: the phone is given the desktop certificate as a file, so that file is
    // written first, and the phone's own certificate is asked for only after it has started. The
    // network manager then knows both sides, the desktop identity to present and the phone to
    // accept.
    void initTestCase()
    {
        const phonesim::KeyPair desktop = PhoneSim::makeIdentity("desktop");
        QVERIFY(PhoneSim::writeIdentity(desktop, m_dir.filePath("desktop.pem"),
                                        m_dir.filePath("desktop.key")));
        QVERIFY(QDir().mkpath(m_dir.filePath("phone")));
        // Naming one desktop certificate makes the phone refuse other clients, which
        // failedFirstLoadNeverFadesIn() relies on.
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
        // The small rectangle that the window grows out of when shown and shrinks into when
        // closed.
        const QRect tray(1500, 0, 16, 16);
        window.setTrayGeometry(tray);
        QCOMPARE(window.windowTitle(), AllStrings::VantorLoom());
        QVERIFY(window.isWindow());
        QVERIFY(!(window.windowFlags() & Qt::FramelessWindowHint));
        QSignalSpy loaded(window.webView(), &QWebView::loadFinished);
        window.navigateTo(m_phone.baseUrl());
        // The first flag asks for the entry animation and the second for fading the page in, as
        // secondAnimatedShowFadesInAgain() shows by leaving the second one off.
        window.showWindow(true, true, false);
        // Invisible until both the entry animation and the load have finished.
        QCOMPARE(viewOpacity(window), 0.0);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // While the entry animation runs, the real geometry is still on its way to the normal one,
        // so the two differ.
        QVERIFY(window.geometry() != window.normalGeometry());
        QVERIFY(loaded.wait(10000));
        QCOMPARE(loaded.first().at(0).toBool(), true);
        // The animation ends where geometry and normal geometry meet. Only then, with the page
        // loaded, can the opacity below reach 1.
        QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), window.normalGeometry(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(viewOpacity(window), 1.0, 5000);
        QCOMPARE(window.webView()->title(), QString("Tessel page test"));
        QCOMPARE(js(window.webView(), "document.getElementById('title').textContent").toString(),
                 QString("Tessel page test"));
        const QRect area = window.geometry();
        const QPoint centre(area.width() / 2, area.height() / 2);
        const QColor page(0, 160, 224);
        // Retried, because the screen follows the widget's state with a delay.
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(window, centre), page, 5000);

        // The overlay: hidden when made, then over the page, transparent
        // where it draws nothing.
        window.setDeviceName("Phone A");
        window.setOverlayUrl(QUrl::fromLocalFile(kPages + "/overlay.html"));
        QWebView *overlay = window.overlayView();
        QVERIFY(overlay);
        // Setting the URL creates the overlay view at once, but its page loads later, so the first
        // look at its content has to be retried.
        QTRY_COMPARE(js(overlay, "document.getElementById('status').textContent").toString(),
                     AllStrings::ConnectionLost());
        QCOMPARE(js(overlay, "document.getElementById('device').textContent").toString(),
                 QString("Phone A"));
        // An empty class name means that a button is shown and "hidden" that it is not. Here both
        // are shown; with processing on, the result becomes "hidden|", leaving only the cancel
        // button.
        QCOMPARE(js(overlay, "reconnect.className + '|' + cancel.className").toString(),
                 QString("|"));
        QCOMPARE(js(overlay, "reconnect.textContent").toString(), AllStrings::Reconnect());
        QVERIFY(!overlay->isVisible());
        // The point (150, 100) is where the overlay paints, and the centre is where it draws
        // nothing. While the overlay is hidden both show the page's colour; afterwards only the
        // first one changes.
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(window, QPoint(150, 100)), page, 5000);
        window.setOverlayVisible(true);
        QVERIFY(overlay->isVisible());
        // The overlay has to cover the view exactly, or parts of the page would stay uncovered.
        QCOMPARE(overlay->geometry(), window.webView()->geometry());
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(window, QPoint(150, 100)), QColor(255, 128, 0), 5000);
        QCOMPARE(screenPixel(window, centre), page);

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
        // The two buttons send 0 and 1. The direct call with 7 shows that the number is handed on
        // as it is, without being checked against known actions.
        js(overlay, "reconnect.click(); cancel.click(); qtWindow.overlayAction(7)");
        QCOMPARE(actions, QList<int>({0, 1, 7}));
        // Reporting an action does not hide the overlay.
        QVERIFY(overlay->isVisible());

        // The main view reloads from the phone: the overlay page hides itself.
        QSignalSpy reloaded(window.webView(), &QWebView::loadFinished);
        // Kept only to compare addresses. The reload gives the view another page object, so this
        // one must not be used afterwards.
        QWebPage *oldPage = window.webView()->page();
        // The empty fallback URL is enough here because the view already has an address to reload;
        // redirectGivesTheViewAFreshPage() covers a view without one.
        window.reload(m_phone.address(), QUrl());
        QVERIFY(window.webView()->page() != oldPage);
        QVERIFY(reloaded.wait(10000));
        QCOMPARE(window.webView()->title(), QString("Tessel page test"));
        QTRY_VERIFY_WITH_TIMEOUT(!overlay->isVisible(), 6000);
        // Still the three actions from the clicks above.
        QCOMPARE(actions.size(), 3); // hiding is not an action for the owner
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(window, QPoint(150, 100)), page, 5000);

        // Closing shrinks the window into the tray and keeps its geometry.
        QSignalSpy closed(&window, &TesselWindow::closeAnimationFinished);
        // Closing only starts the animation. The signal comes when the window has reached the
        // tray, and the owner is then expected to hide it.
        window.close();
        QVERIFY(closed.wait(5000));
        QCOMPARE(window.pos(), tray.topLeft());
        // The normal geometry must not take over the tiny tray size, or the next show would bring
        // the window up there.
        QCOMPARE(window.normalGeometry(), area);
        QVERIFY(window.isVisible()); // the owner hides it

        // Shown again without animation: at once where it was, page visible.
        window.hide();
        window.showWindow(false, false, false);
        QCOMPARE(window.geometry(), area);
        // A show without animation must not leave the view transparent, since no fade would follow
        // to reveal it.
        QCOMPARE(viewOpacity(window), 1.0);

        // Without an overlay URL the overlay goes away.
        QPointer<QWebView> gone(overlay);
        window.setOverlayUrl(QUrl());
        // No events are processed between the call and this check, so the overlay is destroyed
        // within setOverlayUrl() itself and pointers to it are invalid right after the call.
        QVERIFY(!gone);
        QVERIFY(!window.overlayHelper());
    }

    // A phone that expects another desktop's certificate refuses ours: the
    // first load fails and the page never fades in.
    void failedFirstLoadNeverFadesIn()
    {
        // The second phone is told to expect this identity, while the network manager goes on
        // presenting the first one.
        const phonesim::KeyPair other = PhoneSim::makeIdentity("other desktop");
        QVERIFY(PhoneSim::writeIdentity(other, m_dir.filePath("other.pem"),
                                        m_dir.filePath("other.key")));
        PhoneSim strictPhone;
        QVERIFY(strictPhone.start(
            {"--desktop-cert", m_dir.filePath("other.pem"), "--pages-root", kPages}));
        // Makes this phone's certificate known to our side, so that the load fails because our
        // certificate is refused and not because the phone is unknown.
        m_nam->addDeviceCert(strictPhone.certificatePem());
        TesselWindow window(strictPhone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QSignalSpy loaded(window.webView(), &QWebView::loadFinished);
        window.navigateTo(strictPhone.baseUrl());
        window.showWindow(true, true, false);
        QVERIFY(loaded.wait(10000));
        QCOMPARE(loaded.first().at(0).toBool(), false);
        // The entry animation finishes although the load failed; only the fade is left out.
        QTRY_COMPARE_WITH_TIMEOUT(window.geometry(), window.normalGeometry(), 5000);
        // Lets a fade that was wrongly queued start before the opacity is read.
        QCoreApplication::processEvents();
        QCOMPARE(viewOpacity(window), 0.0);
    }

    // A first load cut short by another (the viewer given the page again while
    // it loads) is not the page's load: the one that completes fades it in.
    void firstLoadCutShortFadesInWithTheNext()
    {
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QSignalSpy loaded(window.webView(), &QWebView::loadFinished);
        window.navigateTo(m_phone.baseUrl());
        // Follows at once, while the first load is still under way, and so aborts it.
        window.navigateTo(m_phone.baseUrl());
        window.showWindow(true, true, false);
        QTRY_VERIFY_WITH_TIMEOUT(loaded.size() >= 2, 10000);
        // The aborted load also ends with loadFinished, carrying false. The window has to tell it
        // from a real failure and keep waiting for the next result.
        QCOMPARE(loaded.first().at(0).toBool(), false);
        QCOMPARE(loaded.last().at(0).toBool(), true);
        QTRY_COMPARE_WITH_TIMEOUT(viewOpacity(window), 1.0, 5000);
    }

    // A second animated show after the page has loaded fades it in again.
    void secondAnimatedShowFadesInAgain()
    {
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QSignalSpy loaded(window.webView(), &QWebView::loadFinished);
        window.navigateTo(m_phone.baseUrl());
        // Loaded before the window is ever shown, so the fade below cannot be set off by the end
        // of a load.
        QVERIFY(loaded.wait(10000));
        window.showWindow(true, true, false);
        QTRY_COMPARE_WITH_TIMEOUT(viewOpacity(window), 1.0, 5000);
        // Set by hand as a marker: if the opacity is still 0 after the next show, no fade has run.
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
        // Lists the page's global names that begin with "qt". They are sorted first, because the
        // order of enumeration is not what is tested.
        QCOMPARE(js(window.webView(),
                    "var a = []; for (var k in window) if (/^qt/.test(k)) a.push(k); "
                    "a.sort().join(',')")
                     .toString(),
                 QString("qtPage,qtWindow"));
        QCOMPARE(js(window.webView(), "qtPage === qtPage && qtPage.title").toString(),
                 QString("Tessel page test"));
        // What every QObject shows to a page. These names are taken out first, so that the rest is
        // exactly what the bridge adds itself.
        const QStringList inherited = {"objectName", "destroyed(QObject*)", "destroyed()",
                                       "objectNameChanged(QString)", "deleteLater()"};
        QStringList seen =
            js(window.webView(), "var a = []; for (var k in qtWindow) a.push(k); a.join('|')")
                .toString()
                .split('|');
        // removeOne() returns false for a name that is not there, so a missing inherited member
        // fails as well. The order of the remaining names is kept.
        for (const QString &name : inherited)
            QVERIFY2(seen.removeOne(name), qPrintable(name));
        // Compared as a list, so the order counts too: properties first, then signals, then
        // methods. A new member of the bridge has to be entered here at its own place.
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
        // Starts at methodOffset() to skip what comes from the base class. Methods without
        // parameters are left out of the list below.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            QStringList names;
            for (const QByteArray &name : method.parameterNames())
                names << QString::fromLatin1(name);
            if (!names.isEmpty())
                named << QString::fromLatin1(method.name()) + ":" + names.join(',');
        }
        // The spelling of each argument name is checked as it stands, so renaming a parameter in
        // the header fails here even though calls would still work.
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
        // Without this link, code that binds to the property would not learn of a change.
        QCOMPARE(meta.property(meta.indexOfProperty("limitedConnectivity")).notifySignal().name(),
                 QByteArray("limitedConnectivityChanged"));
        // The page may set the locale and the loaded flag, but it can only read whether a password
        // is set.
        QVERIFY(meta.property(meta.indexOfProperty("locale")).isWritable());
        QVERIFY(meta.property(meta.indexOfProperty("dashboardIsLoaded")).isWritable());
        QVERIFY(!meta.property(meta.indexOfProperty("passwordProtected")).isWritable());
    }

    // Every call of "qtWindow" reaches the window and has its effect; the
    // window's signals reach the page.
    void bridgeCallsReachTheWindow()
    {
        RecordingWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QVERIFY(loadPage(window, m_phone.baseUrl()));
        window.showWindow(false, false, false);
        QWebView *view = window.webView();
        auto call = [view](const QString &script) { return js(view, script); };
        // Returns the signals that the page has noted since the last call and empties its list, so
        // each check sees only its own step. Entries are joined with semicolons in the order of
        // arrival.
        auto received = [view] {
            const QString list = js(view, "received.join(';')").toString();
            js(view, "received = []");
            return list;
        };

        QCOMPARE(call("qtWindow.isDevedazTessel()").toBool(), true);

        // Tokens.
        QSignalSpy personalRenewed(&window, &TesselWindow::authTokenPersonalRenewed);
        call("qtWindow.authTokenRenewedPersonal()");
        QCOMPARE(personalRenewed.size(), 1);
        QCOMPARE(received(), QString("authTokenPersonalRenewed()"));
        QSignalSpy enterpriseRenewed(&window, &TesselWindow::authTokenEnterpriseRenewed);
        QSignalSpy enterpriseLogin(&window, &TesselWindow::signal_authTokenEnterpriseLogin);
        // One call has two effects: the renewal goes to the window's listeners and the page, and
        // the login signal goes to the program. Both carry the token.
        call("qtWindow.authTokenEnterpriseLogin('tok-1')");
        QCOMPARE(enterpriseRenewed.size(), 1);
        QCOMPARE(enterpriseRenewed.first().at(0).toString(), QString("tok-1"));
        QCOMPARE(enterpriseLogin.size(), 1);
        QCOMPARE(enterpriseLogin.first().at(0).toString(), QString("tok-1"));
        QCOMPARE(received(), QString("authTokenEnterpriseRenewed(tok-1)"));
        QSignalSpy personalExpired(&window, &TesselWindow::authTokenPersonalExpired);
        call("qtWindow.authTokenExpiredPersonal()");
        // Unlike the enterprise call below, the personal one emits nothing, neither to the program
        // nor back to the page.
        QCOMPARE(personalExpired.size(), 0);
        QCOMPARE(received(), QString());
        QSignalSpy enterpriseExpired(&window, &TesselWindow::authTokenEnterpriseExpired);
        call("qtWindow.authTokenExpiredEnterprise()");
        QCOMPARE(enterpriseExpired.size(), 1);
        QCOMPARE(received(), QString("authTokenEnterpriseExpired()"));

        // The window's signals, as the page receives them.
        window.setLimitedConnectivity(true);
        // Setting the same value again must stay silent: the list below holds the change only
        // once.
        window.setLimitedConnectivity(true);
        window.onAttachmentProgressChanged(42, "a.pdf");
        window.forwardNavigateToRoute("mail", "/inbox");
        emit window.mailToLinkClicked("mailto:x@example.invalid");
        emit window.moduleStart("files");
        window.onFileTransferProgressChanged("{}");
        // The timer's token is not handed to the page; the signal arrives there without an
        // argument.
        window.onAuthTokenPersonalRenewedFromTimer("t2");
        // One string for all calls, so both the order and the text of the arguments are checked.
        QCOMPARE(received(), QString("limitedConnectivityChanged(true);"
                                     "attachmentProgressChanged(42,a.pdf);"
                                     "navigateToRoute(mail,/inbox);"
                                     "mailToLinkClicked(mailto:x@example.invalid);"
                                     "moduleStart(files);fileTransferProgressChanged({});"
                                     "authTokenPersonalRenewed()"));
        QCOMPARE(call("qtWindow.limitedConnectivity").toBool(), true);

        // Properties.
        call("qtWindow.locale = 'de-DE'");
        QCOMPARE(window.locale(), QString("de-DE"));
        QCOMPARE(call("qtWindow.locale").toString(), QString("de-DE"));
        window.setPersonalTokenExpiry(3600);
        QCOMPARE(call("qtWindow.personalTokenExpiry").toInt(), 3600);
        // True before anyone has set it, so a page that asks early is told that there is a
        // password.
        QCOMPARE(call("qtWindow.passwordProtected").toBool(), true);
        window.setPasswordProtected(false);
        QCOMPARE(call("qtWindow.passwordProtected").toBool(), false);
        // Each entry reads "success/flag", with the flag taken during the signal. That makes
        // visible whether the window signals before or after it stores the new value.
        QStringList dashboard; // success and the flag while the signal runs
        connect(&window, &TesselWindow::dashboardLoaded, this, [&](bool success) {
            dashboard << QString("%1/%2").arg(success).arg(window.dashboardIsLoaded());
        });
        call("qtWindow.dashboardIsLoaded = false");
        // Setting the flag to false is not reported as a loaded dashboard.
        QCOMPARE(dashboard, QStringList());
        call("qtWindow.dashboardIsLoaded = true");
        // "1/0" means success while the flag is still false, so listeners run before the new value
        // is stored and must use the argument, not dashboardIsLoaded().
        QCOMPARE(dashboard, QStringList({"1/0"}));
        QCOMPARE(call("qtWindow.dashboardIsLoaded").toBool(), true);
        call("qtWindow.dashboardLoadFailed()");
        // "0/1" is the failure reported while the flag is still true from the step before.
        QCOMPARE(dashboard, QStringList({"1/0", "0/1"}));

        // Flags.
        QSignalSpy tokenChanged(&window, &TesselWindow::loginTokenChanged);
        call("qtWindow.setLoginToken('abc')");
        call("qtWindow.setLoginToken('abc')");
        // The second call with the same token emits nothing.
        QCOMPARE(tokenChanged.size(), 1);
        QCOMPARE(call("qtWindow.loginToken()").toString(), QString("abc"));
        QSignalSpy logout(&window, &TesselWindow::logoutOnDisconnectChanged);
        call("qtWindow.setLogoutOnDisconnect(true); qtWindow.setLogoutOnDisconnect(true)");
        // Here each call emits, even with an unchanged value, unlike setLoginToken(). Listeners
        // have to cope with repeats.
        QCOMPARE(logout.size(), 2);
        QCOMPARE(logout.last().at(0).toBool(), true);
        QCOMPARE(call("qtWindow.logoutOnDisconnect()").toBool(), true);
        QCOMPARE(call("qtWindow.rememberMeSelected()").toBool(), false);
        call("qtWindow.setRememberMeSelected(true)");
        QCOMPARE(window.rememberMeSelected(), true);
        QCOMPARE(call("qtWindow.rememberMeSelected()").toBool(), true);

        // What the program's own windows decide.
        call("qtWindow.openUrlInDevedazBrowser('https://a.invalid/');"
             "qtWindow.openUrlInWorkBrowser('https://b.invalid/'); qtWindow.disconnect()");
        // The calls arrive at the window's virtual methods, in the order in which the page made
        // them.
        QCOMPARE(window.calls, QStringList({"devedaz:https://a.invalid/", "work:https://b.invalid/",
                                            "disconnect"}));
        QTest::ignoreMessage(QtDebugMsg,
                             "***** SET DESIRED PAGE SHOULD NOT BE CALLED FROM JS ANYMORE ****");
        call("qtWindow.setDesiredPage('/second.html')");
        // The call only logs its message; the view stays on the page it had.
        QCOMPARE(view->url().path(), QString("/"));

        // Storage outlives the page and its bridge object.
        QCOMPARE(call("qtWindow.getStorageValue('k')").toString(), QString());
        call("qtWindow.setStorageValue('k', 'v1'); qtWindow.setStorageValue('k', 'v2')");
        QCOMPARE(call("qtWindow.getStorageValue('k')").toString(), QString("v2"));
        // A guarded pointer that turns null when the bridge object is destroyed, which is what the
        // next load is expected to cause.
        QPointer<QObject> bridge = window.webView()->qtWindow();
        QVERIFY(bridge);
        QVERIFY(loadPage(window, m_phone.baseUrl()));
        QVERIFY(!bridge); // the view keeps only the newest
        QVERIFY(window.webView()->qtWindow());
        // The value was stored through the old bridge object and is read through the new one, so
        // it is kept outside both.
        QCOMPARE(call("qtWindow.getStorageValue('k')").toString(), QString("v2"));

        // Web actions on the frame under a screen point, else the main frame.
        const QPoint point = view->mapToGlobal(QPoint(50, 50));
        call(QString("qtWindow.setCurrentFrame(%1, %2)").arg(point.x()).arg(point.y()));
        call(QString("qtWindow.triggerAction(%1)").arg(int(QWebPage::SelectAll)));
        QVERIFY(call("window.getSelection().toString()").toString().contains("Tessel page test"));
        // Clears the selection, so that the second check cannot pass on what the first action
        // selected.
        call("window.getSelection().removeAllRanges()");
        // A frame picked with setCurrentFrame() serves one action only. The next action finds
        // none, logs this message and falls back to the main frame.
        QTest::ignoreMessage(QtDebugMsg, "No clicked frame or deleted data!");
        call(QString("qtWindow.triggerAction(%1)").arg(int(QWebPage::SelectAll)));
        QVERIFY(call("window.getSelection().toString()").toString().contains("Tessel page test"));
    }

    // Saving, uploading and controlling transfers from the page, through the
    // window's transfer queue, against the phone's files.
    void transfersFromThePage()
    {
        QVERIFY(writeFile(phoneFile("report.txt"), "report body"));
        QVERIFY(writeFile(phoneFile("notes.txt"), "notes"));
        QVERIFY(QDir().mkpath(phoneFile("uploads")));
        QVERIFY(QDir().mkpath(m_dir.filePath("saved")));
        RecordingWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QVERIFY(loadPage(window, m_phone.baseUrl()));
        window.showWindow(false, false, false);
        QWebView *view = window.webView();
        auto call = [view](const QString &script) { return js(view, script); };
        // A finished download is not put in place by the window. It signals the path of the
        // fetched file and the wanted destination, as arguments 0 and 1, and leaves the move to
        // its owner.
        QSignalSpy moves(&window, &TesselWindow::sendInvokeBrokerMoveFilesRequest);
        auto transferCall = [](const QStringList &names) {
            QJsonArray files;
            for (const QString &name : names)
                files.append(QJsonObject{{"downloadSource", "/tesselcore/parley/files/" + name},
                                         {"fileName", name}});
            const QString request =
                QJsonDocument(QJsonObject{{"type", "download"}, {"files", files}})
                    .toJson(QJsonDocument::Compact);
            // The request is JSON text that has to appear in the script as a quoted string.
            // Wrapping it in an array makes Qt escape it: ["{\"type\":...}"]. Cutting off the
            // first and last character, the square brackets, leaves a valid JavaScript string
            // literal.
            return "qtWindow.requestNativeFileTransfer(" +
                   QString::fromUtf8(
                       QJsonDocument(QJsonArray{request}).toJson(QJsonDocument::Compact))
                       .mid(1)
                       .chopped(1) +
                   ")";
        };
        const QString requestCall = transferCall({"report.txt"});

        // A folder, then a download into it.
        QString folderMode;
        // Set up before the script call, because showSaveFolderDialog() returns only after the
        // dialog has been closed.
        answerDialog<QFileDialog>([&](QFileDialog *dialog) {
            folderMode = QString("%1/%2")
                             .arg(dialog->fileMode())
                             .arg(dialog->testOption(QFileDialog::ShowDirsOnly));
            typePath(dialog, m_dir.filePath("saved"));
            // QFileDialog declares accept() as protected, while it is public in QDialog. Being
            // virtual, the call still runs the file dialog's own version.
            static_cast<QDialog *>(dialog)->accept();
        });
        QCOMPARE(call("qtWindow.showSaveFolderDialog()").toString(), m_dir.filePath("saved"));
        QCOMPARE(folderMode, QString("%1/1").arg(QFileDialog::Directory));
        // Forgets earlier signals, so the "completed" looked for below belongs to this transfer.
        call("received = []");
        call(transferCall({"report.txt", "notes.txt"}));
        QTRY_COMPARE_WITH_TIMEOUT(moves.size(), 2, 10000);
        // With a chosen folder each file keeps its own name, and the files come in the order of
        // the request.
        QCOMPARE(moves.at(0).at(1).toString(), m_dir.filePath("saved/report.txt"));
        QCOMPARE(readFile(moves.at(0).at(0).toString()), QByteArray("report body"));
        QCOMPARE(moves.at(1).at(1).toString(), m_dir.filePath("saved/notes.txt"));
        QTRY_VERIFY(call("received.join(';')").toString().contains("completed"));
        QJsonObject status =
            QJsonDocument::fromJson(call("qtWindow.getTransferStatus()").toString().toUtf8())
                .object();
        const QJsonObject first = status.value("files").toArray().at(0).toObject();
        QCOMPARE(first.value("status").toString(), QString("completed"));
        // The number is given out by the queue, so the page has to read it from the status before
        // it can control the transfer.
        const int transferId = first.value("transferId").toInt();
        // This command attaches a text to the transfer, which comes back unchanged in the next
        // status.
        call(QString("qtWindow.nativeTransferControl('clientData', %1, 'note')").arg(transferId));
        status = QJsonDocument::fromJson(call("qtWindow.getTransferStatus()").toString().toUtf8())
                     .object();
        QCOMPARE(status.value("files").toArray().at(0).toObject().value("clientData").toString(),
                 QString("note"));

        // A file name with one extension sets the dialog's default suffix; the
        // chosen file is where the next download goes.
        QString suffix;
        answerDialog<QFileDialog>([&](QFileDialog *dialog) {
            // Read while the dialog is open. "photo.jpg" has two parts and gives "jpg"; "a.b.c"
            // further down has three and gives none.
            suffix = dialog->defaultSuffix();
            typePath(dialog, m_dir.filePath("saved/photo.jpg"));
            static_cast<QDialog *>(dialog)->accept();
        });
        QCOMPARE(call("qtWindow.showSaveDialog('photo.jpg')").toString(),
                 m_dir.filePath("saved/photo.jpg"));
        QCOMPARE(suffix, QString("jpg"));
        call(requestCall);
        QTRY_COMPARE_WITH_TIMEOUT(moves.size(), 3, 10000);
        // The request still names report.txt. The file chosen in the dialog replaces that name,
        // not only the folder.
        QCOMPARE(moves.last().at(1).toString(), m_dir.filePath("saved/photo.jpg"));

        // Three parts: no default suffix; cancelled: nothing chosen, and a
        // transfer then has no destination but is still queued.
        answerDialog<QFileDialog>([&](QFileDialog *dialog) {
            suffix = dialog->defaultSuffix();
            dialog->reject();
        });
        // A cancelled dialog returns an empty string to the page and clears the earlier choice,
        // which is why the next transfer logs a missing destination.
        QCOMPARE(call("qtWindow.showSaveDialog('a.b.c')").toString(), QString());
        QCOMPARE(suffix, QString());
        QTest::ignoreMessage(QtDebugMsg, "No destination for file transfer ");
        call(requestCall);
        // The fetch still runs and is signalled, so owners must be prepared for a request without
        // a usable destination.
        QTRY_COMPARE_WITH_TIMEOUT(moves.size(), 4, 10000);

        // Upload: the picked files go to the phone's folder.
        QVERIFY(writeFile(m_dir.filePath("up.txt"), "uploaded"));
        answerDialog<QFileDialog>([&](QFileDialog *dialog) {
            folderMode = QString::number(dialog->fileMode());
            typePath(dialog, m_dir.filePath("up.txt"));
            static_cast<QDialog *>(dialog)->accept();
        });
        call("qtWindow.displayNativeFilePicker('/tesselcore/parley/files/uploads')");
        // This mode lets the user pick several files, but only ones that exist.
        QCOMPARE(folderMode, QString::number(QFileDialog::ExistingFiles));
        // The upload goes on after the call has returned, so the phone's folder is read again
        // until the content is there.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(phoneFile("uploads/up.txt")), QByteArray("uploaded"),
                                  10000);
    }

    // Links to the window's own host load in the view; others are handed on.
    void linksFollowTheirRoutes()
    {
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QVERIFY(loadPage(window, m_phone.baseUrl()));
        QWebView *view = window.webView();
        // The two spies stand for the two ways out of the view: linkClicked for the mail link and
        // httpLinkClicked for a web page on another host.
        QSignalSpy mail(&window, &BaseView::linkClicked);
        QSignalSpy http(window.webView(), &WebView::httpLinkClicked);
        js(view, "document.getElementById('other').click()");
        QTRY_COMPARE(http.size(), 1);
        QCOMPARE(http.first().at(0).toString(), QString("https://other.example.invalid/page"));
        // The same signal also reaches the page itself, through its connection to qtPage.
        QCOMPARE(js(view, "received.join(';')").toString(),
                 QString("httpLinkClicked(https://other.example.invalid/page)"));
        js(view, "document.getElementById('mail').click()");
        QTRY_COMPARE(mail.size(), 1);
        QCOMPARE(mail.first().at(0).toUrl(), QUrl("mailto:someone@example.invalid"));
        js(view, "document.getElementById('tel').click()");
        QCoreApplication::processEvents();
        // A tel: link on a page with a host is dropped: neither count changes and the view stays
        // on its page.
        QCOMPARE(http.size(), 1);
        QCOMPARE(mail.size(), 1);
        QCOMPARE(view->url().path(), QString("/"));

        // The page's connection to qtPage lives in the view until the next page.
        auto connections = [view] {
            // Finds the connection objects of the web engine by class name, as their type is not
            // public. They are children of the view, so a page that left them behind would make
            // the view grow with each load.
            int count = 0;
            for (QObject *child : view->children())
                count += QByteArray(child->metaObject()->className())
                             .startsWith("JSC::Bindings::QtConnectionObject");
            return count;
        };
        QCOMPARE(connections(), 1);
        QSignalSpy loaded(view, &QWebView::loadFinished);
        js(view, "document.getElementById('same').click()");
        QVERIFY(loaded.wait(10000));
        QCOMPARE(view->title(), QString("Second page"));
        // The first page's connection went with it, and the second page makes none of its own.
        QCOMPARE(connections(), 0);
        QCOMPARE(http.size(), 1);
    }

    // A page without a host (a local page): links without a host are its own
    // and go through the window's loadUrl, mail links included.
    void hostlessLinksAreTheWindowsOwn()
    {
        // A file URL has no host, and neither have tel: and mailto: links. Comparing hosts
        // therefore finds them equal, and they count as the window's own.
        const QUrl page = QUrl::fromLocalFile(kPages + "/index.html");
        RecordingWindow window(page, m_nam.get(), QRect(0, 0, 100, 100), false);
        QVERIFY(loadPage(window, page));
        QSignalSpy mail(&window, &BaseView::linkClicked);
        js(window.webView(), "document.getElementById('tel').click();"
                             "document.getElementById('mail').click()");
        QTRY_COMPARE(window.loaded.size(), 2);
        QCOMPARE(window.loaded,
                 QList<QUrl>({QUrl("tel:+15550100"), QUrl("mailto:someone@example.invalid")}));
        // On a page with a host the same mail link would have come out here, as
        // linksFollowTheirRoutes() shows.
        QCOMPARE(mail.size(), 0);
    }

    // Following the phone to a new address: a fresh page, the inspector on it,
    // the page objects again, and the window's own host moved.
    void redirectGivesTheViewAFreshPage()
    {
        // With true as the last argument the window has an inspector for its view, which the
        // checks below need.
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), true);
        QVERIFY(loadPage(window, m_phone.baseUrl()));
        QWebView *view = window.webView();
        QWebPage *oldPage = view->page();
        QVERIFY(window.inspector(view));
        QCOMPARE(window.inspector(view)->page(), oldPage);
        QSignalSpy loaded(view, &QWebView::loadFinished);
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression("^\\[BaseView::redirect\\] redirecting to: "
                                                ".*/second.html \\(ipv6 change: false\\)$"));
        window.redirect(QUrl(m_phone.baseUrl().toString() + "/second.html"));
        QVERIFY(view->page() != oldPage);
        QVERIFY(qobject_cast<WebPage *>(view->page()));
        // The inspector must be moved along with the page, or it would go on pointing to the one
        // that was replaced.
        QCOMPARE(window.inspector(view)->page(), view->page());
        QVERIFY(loaded.wait(10000));
        QCOMPARE(view->title(), QString("Second page"));
        // The page objects belong to a page, so a fresh page has to be given them again.
        QCOMPARE(js(view, "typeof qtWindow + ',' + typeof qtPage").toString(),
                 QString("object,object"));

        QUrl elsewhere = m_phone.baseUrl();
        elsewhere.setHost("localhost");
        // Here the host changes and the log says true; above, only the path changed and it said
        // false.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("\\(ipv6 change: true\\)$"));
        window.redirect(elsewhere);
        // The window's own host moves at once, without waiting for the load. Links are judged by
        // it from then on.
        QCOMPARE(window.url().host(), QString("localhost"));
        view->stop();

        // Nothing loaded yet and no usable fallback: the view stays as it is.
        TesselWindow fresh(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QWebPage *page = fresh.webView()->page();
        QTest::ignoreMessage(QtDebugMsg, "The default url in [TesselWindow::reload] is invalid.");
        fresh.reload("127.0.0.1", QUrl());
        // The refused reload must not put an empty new page into the view.
        QCOMPARE(fresh.webView()->page(), page);
    }

    // A window closed while its page still loads goes away cleanly.
    void destroyedWhileLoading()
    {
        // Tells the simulated phone to hold back slow.html for 5 seconds, which leaves ample time
        // to destroy the window in the middle of the load.
        QNetworkRequest faults(QUrl(m_phone.baseUrl().toString() + "/phonesim/faults"));
        faults.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        std::unique_ptr<QNetworkReply> reply(m_nam->post(
            faults, QByteArray(R"({"faults": [{"path": "/slow.html", "delay_ms": 5000}]})")));
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        auto window = std::make_unique<TesselWindow>(m_phone.baseUrl(), m_nam.get(),
                                                     QRect(0, 0, 100, 100), false);
        QSignalSpy started(window->webView(), &QWebView::loadStarted);
        window->navigateTo(QUrl(m_phone.baseUrl().toString() + "/slow.html"));
        // The signal may already have come during navigateTo(). Then wait() would look for a
        // second one in vain, so the count is checked first.
        QVERIFY(started.size() == 1 || started.wait(5000));
        window.reset();
        // Takes the delay away again, as the phone is shared with the tests that follow.
        std::unique_ptr<QNetworkReply> clear(m_nam->deleteResource(faults));
        QTRY_VERIFY(clear->isFinished());
    }

    void consoleSourceOnThePhoneIsItsPath_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("logged");
        QTest::newRow("phone") << "https://[fd00::1]:2708/app/main.js"
                               << "/app/main.js";
        // The host is the same as in the row above and only the port differs, yet the full address
        // is kept. A matching host alone is not enough to count as the phone.
        QTest::newRow("other port") << "https://[fd00::1]:8443/app/main.js"
                                    << "https://[fd00::1]:8443/app/main.js";
        QTest::newRow("empty") << ""
                               << "";
    }
    void consoleSourceOnThePhoneIsItsPath()
    {
        QFETCH(QString, source);
        QFETCH(QString, logged);
        QCOMPARE(WebPage::consoleSource(source), logged);
    }

    void consoleMessagesAreLogged()
    {
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QVERIFY(loadPage(window, m_phone.baseUrl()));
        // Expects the source, a colon, the line number and the text. Registered before the script
        // runs, and the test fails if no such line is logged.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^HTML/JS - .*:\\d+ hello page$"));
        js(window.webView(), "console.log('hello page')");
    }

    void centeredWindowRectFitsTheScreen_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        // The wanted 1200 x 800 fits, so it is only centred: (1920 - 1200) / 2 = 360 and (1040 -
        // 800) / 2 = 120.
        QTest::newRow("large") << QRect(0, 0, 1920, 1040) << QRect(360, 120, 1200, 800);
        // Too small for 1200 x 800, so the window takes 80 percent of each side: 1280 gives 1024
        // and 720 gives 576. Centring leaves 128 and 72.
        QTest::newRow("small") << QRect(0, 0, 1280, 720) << QRect(128, 72, 1024, 576);
        // The area starts at (100, 50), but the result is the same as for one at (0, 0): the
        // position is relative to the area, not to the screen.
        QTest::newRow("origin not added")
            << QRect(100, 50, 1920, 1040) << QRect(360, 120, 1200, 800);
    }
    void centeredWindowRectFitsTheScreen()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        QCOMPARE(centeredWindowRect(available, 1200, 800), expected);
    }

    void overlayButtonStates_data()
    {
        QTest::addColumn<bool>("processing");
        QTest::addColumn<bool>("hideButtons");
        QTest::addColumn<int>("state");
        // 3 shows both buttons, 1 only the cancel button and 0 none. Hiding wins over processing,
        // as the last two rows show.
        QTest::newRow("both") << false << false << 3;
        QTest::newRow("cancel while reconnecting") << true << false << 1;
        QTest::newRow("hidden") << true << true << 0;
        QTest::newRow("hidden, idle") << false << true << 0;
    }
    void overlayButtonStates()
    {
        QFETCH(bool, processing);
        QFETCH(bool, hideButtons);
        QFETCH(int, state);
        OverlayContentHelper helper;
        QSignalSpy changed(&helper, &OverlayContentHelper::processingChanged);
        helper.setProcessing(processing, hideButtons);
        QCOMPARE(helper.reconnectButtonState(), state);
        // One call sets two values but signals once, so a listener does not see a half-changed
        // state.
        QCOMPARE(changed.size(), 1);
    }

    // The backdrop behind the view: opaque at opacity 0, gone at 1.
    void backdropFollowsItsOpacity()
    {
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        window.resize(900, 700);
        QCOMPARE(window.property("opacity").toFloat(), 0.5f);
        window.setProperty("opacity", 0.0f);
        // The pixel is the middle of the 900 x 700 window. grab() draws the widget without showing
        // it, so no wait for the screen is needed.
        QCOMPARE(window.grab().toImage().pixelColor(450, 350), QColor(220, 220, 220));
        window.setProperty("opacity", 1.0f);
        QCOMPARE(window.grab().toImage().pixelColor(450, 350),
                 window.palette().color(QPalette::Window));
    }

    void demoModeResizesOnce()
    {
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        window.setGeometry(40, 30, 900, 700);
        window.setDemoMode(false);
        QCOMPARE(window.geometry(), QRect(40, 30, 900, 700));
        window.setDemoMode(true);
        // Only the size changes to 1024 x 768; the position (40, 30) stays.
        QCOMPARE(window.geometry(), QRect(40, 30, 1024, 768));
        window.resize(900, 700);
        // Demo mode is already on, so this must not undo the user's own resizing.
        window.setDemoMode(true);
        QCOMPARE(window.size(), QSize(900, 700));
    }

    void droppedUrlsAreKept()
    {
        // The web engine keeps the drag's data until the view goes: they outlive it.
        QMimeData files;
        QMimeData text;
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QVERIFY(loadPage(window, m_phone.baseUrl()));
        QSignalSpy dropped(window.webView(), &WebView::urlsDropped);
        const QList<QUrl> urls = {QUrl::fromLocalFile("/tmp/a.txt"),
                                  QUrl::fromLocalFile("/tmp/b.txt")};
        auto drop = [&window](QMimeData *data) {
            // A drop on a widget comes after a drag has entered it, so both events are sent, in
            // that order and with the same data.
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, {});
            QApplication::sendEvent(window.webView(), &enter);
            QDropEvent event(QPointF(10, 10), Qt::CopyAction, data, Qt::LeftButton, {});
            QApplication::sendEvent(window.webView(), &event);
        };
        files.setUrls(urls);
        drop(&files);
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(window.droppedUrls(), urls);
        text.setText("just text");
        drop(&text);
        // Plain text is no list of URLs: no signal is sent, and the last dropped list is kept
        // instead of being emptied.
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(window.droppedUrls(), urls);
    }

    void raiseAndMinimize()
    {
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QSignalSpy activated(&window, &BaseView::windowActivated);
        window.showWindow(false, false, false);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.minimize();
        QVERIFY(window.isMinimized());
        // Called by name through the meta object, as a caller without the class would do it. The
        // argument true asks for a maximized window.
        QVERIFY(QMetaObject::invokeMethod(&window, "raise", Q_ARG(bool, true)));
        QVERIFY(window.isMaximized());
        QVERIFY(QMetaObject::invokeMethod(&window, "raise"));
        // Raising without an argument must leave a maximized window as it is and not restore its
        // smaller size.
        QVERIFY(window.isMaximized());
        QVERIFY(activated.size() >= 3);
    }

    void javaScriptErrorBox()
    {
        TesselWindow window(m_phone.baseUrl(), m_nam.get(), QRect(0, 0, 100, 100), false);
        QString shown;
        // The text is copied while the box is open, since the box may be gone once runTracebag()
        // returns.
        answerDialog<QMessageBox>([&](QMessageBox *box) {
            shown = box->windowTitle() + "|" + box->text();
            box->button(QMessageBox::Ok)->click();
        });
        window.runTracebag();
        QCOMPARE(shown, QString("Tessel Error|An error has occurred in JavaScript.  The "
                                "diagnostics reporter has created a zip of the log files.  \n"
                                "Please use them to submit a bug report"));
    }

    void aboutDialog()
    {
        AboutDialog dialog("1.2.3.4");
        QCOMPARE(dialog.windowTitle(), QString("About Tessel"));
        // A fixed expectation: changes to the layout or the texts must not alter the size of the
        // dialog.
        QCOMPARE(dialog.size(), QSize(570, 191));
        // The labels are found by object name, so renaming one in the form makes findChild()
        // return null here.
        QCOMPARE(dialog.findChild<QLabel *>("label")->text(), QString("Vantor Tessel"));
        QCOMPARE(dialog.findChild<QLabel *>("versionLabel")->text(),
                 AllStrings::ProductVersionFormat().arg("1.2.3.4"));
        QCOMPARE(dialog.findChild<QLabel *>("textLabel")->text(), QString());
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        dialog.show();
        // The Close button has the reject role in a button box, so the dialog ends with rejected()
        // and not with accepted().
        dialog.findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Close)->click();
        QCOMPARE(rejected.size(), 1);
        QVERIFY(!dialog.isVisible());
    }
};

// Widgets and web views need a full QApplication, which this macro creates before the test object.
QTEST_MAIN(TestWebWindow)
#include "tst_webwindow.moc"
