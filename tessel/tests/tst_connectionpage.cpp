// The connection page under Xvfb: the page from Tessel's resources in the web
// window, with the real properties object and string table and a flow that
// records the page's calls.
#include "AllStrings.h"
#include "AppSettings.h"
#include "CommonSettings.h"
#include "ConnectionPage.h"
#include "ConnectionProperties.h"
#include "widgets/TesselWindow.h"
#include "widgets/WebView.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>
#include <QtTest>

#include <memory>

namespace {

// If the page inserted this name as markup, an img element with the source "x" would appear and
// its failed load would call alert(). The name test looks for both signs.
const char kEvilName[] = "<img src=x onerror=alert(1)>";

// Stands in for the connection flow: records each call of the page.
class RecordingStates : public QObject
{
    Q_OBJECT
public:
    // One entry per call, in order: the bare name, or "name:value" with booleans spelled out, such
    // as "pair:true". The list is not cleared during a test, so contains() asks whether a call has
    // come at any time since init().
    QStringList calls;

    // Q_INVOKABLE lets the page's script call these methods, so their names and parameters must
    // match what the page calls.
    Q_INVOKABLE void start() { record("start"); }
    Q_INVOKABLE void connectViaUsb() { record("connectViaUsb"); }
    Q_INVOKABLE void connectViaWifi() { record("connectViaWifi"); }
    Q_INVOKABLE void vexidSignIn(bool useExisting) { record("vexidSignIn", useExisting); }
    Q_INVOKABLE void vexidSkip() { record("vexidSkip"); }
    Q_INVOKABLE void selectDevice(const QString &pin) { record("selectDevice", pin); }
    Q_INVOKABLE void switchDevices(bool startOverPath) { record("switchDevices", startOverPath); }
    Q_INVOKABLE void retryConnect() { record("retryConnect"); }
    // Both arguments go into one entry: the password "s3cret" with the box ticked is recorded as
    // "submit:s3cret,true".
    Q_INVOKABLE void submit(const QString &password, bool remember)
    {
        record("submit", password + "," + (remember ? "true" : "false"));
    }
    Q_INVOKABLE void pair(bool isAccepted) { record("pair", isAccepted); }
    Q_INVOKABLE void cancel() { record("cancel"); }
    Q_INVOKABLE void forget(const QString &pin) { record("forget", pin); }

private:
    void record(const QString &name) { calls << name; }
    // Pass text values as QString: a plain character pointer would convert to bool before QString
    // and end up in this overload as "true".
    void record(const QString &name, bool value)
    {
        calls << name + ":" + (value ? "true" : "false");
    }
    void record(const QString &name, const QString &value) { calls << name + ":" + value; }
};

// The main window's part: the page objects of the connection page.
class ConnectionWindow : public TesselWindow
{
public:
    // The objects are kept as bare pointers and stay the caller's, so they must outlive the
    // window.
    ConnectionWindow(NetworkAccessManager *nam, ConnectionProperties *properties,
                     RecordingStates *states)
        : TesselWindow(ConnectionPage::url(), nam, QRect(0, 0, 1000, 600), false),
          m_properties(properties), m_states(states)
    {
    }

protected:
    // Gives the page its three objects by name. Properties and strings are the real ones; only the
    // flow behind "qtStates" is replaced by the recorder. The page's script finds them by these
    // names, so a changed name here cuts it off.
    void addPageObjects(QWebFrame *frame) override
    {
        addPageObject(frame, "qtProperties", m_properties, true);
        addPageObject(frame, "qtStates", m_states, true);
        addPageObject(frame, "qtStrings", AllStrings::instance(), true);
    }

private:
    ConnectionProperties *m_properties;
    RecordingStates *m_states;
};

// What a text with markup shows.
QString shownText(const QString &markup)
{
    // Makes a string with markup comparable to textOf(), which sees text only: "Pair <b>Phone</b>
    // now" becomes "Pair Phone now". Anything between angle brackets is dropped, so it cannot be
    // used on a text that contains kEvilName.
    return QString(markup).remove(QRegularExpression("<[^>]*>")).simplified();
}

// Builds the device list in the form setAvailableDevices() takes, as USB devices with an empty
// status. The order of the pairs is kept, and the tests count on it when they address the first or
// second tile.
QString devicesJson(const QList<QPair<QString, QString>> &pinsAndNames)
{
    QJsonArray array;
    for (const auto &device : pinsAndNames) {
        array.append(QJsonObject{{"pin", device.first},
                                 {"name", device.second},
                                 {"status", ""},
                                 {"isUsb", true},
                                 {"unsupported", false}});
    }
    return QString::fromUtf8(QJsonDocument(array).toJson());
}

} // namespace

// Each test drives the page from outside: it sets values on m_props, reads the result back from
// the document through js(), and finds the page's answers in m_states->calls. The page may react
// later, so a test first waits with show() or a QTRY macro, and plain comparisons follow once the
// page has caught up.
class TestConnectionPage : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<NetworkAccessManager> m_nam;
    std::unique_ptr<ConnectionProperties> m_props;
    std::unique_ptr<RecordingStates> m_states;
    // Declared last, so that it is also destroyed first if cleanup() has not done so: it points to
    // the three objects above.
    std::unique_ptr<ConnectionWindow> m_window;

    // Returns the value of the script's last expression. A script that throws gives an invalid
    // QVariant, which reads as an empty string, 0 or false, so a misspelt script can look like an
    // empty result.
    QVariant js(const QString &script)
    {
        return m_window->webView()->page()->mainFrame()->evaluateJavaScript(script);
    }

    // The ids of the screens on show, comma-separated.
    QString shownScreens()
    {
        // Counts the screens present in the document, whatever their styling. An element with the
        // id "screen-vexid-login" gives "vexid-login", two screens give "a,b" and none gives an
        // empty string. Comparing the result with one name therefore also proves that no second
        // screen is there.
        return js("var s = document.querySelectorAll('.screen'), r = [];"
                  "for (var i = 0; i < s.length; ++i) r.push(s[i].id.replace('screen-', ''));"
                  "r.join(',')")
            .toString();
    }

    // The text an element shows, white space collapsed.
    QString textOf(const QString &selector)
    {
        return js(QString("var e = document.querySelector('%1'); e ? e.textContent : '<none>'")
                      .arg(selector))
            .toString()
            .simplified();
    }

    // Dispatches a bubbling left-button click straight to the first match, without mouse press or
    // position, so neither focus nor layout plays a part. If nothing matches, the script throws
    // and nothing is clicked; the caller notices only when its wait for the effect runs out.
    void click(const QString &selector)
    {
        js(QString("var e = document.querySelector('%1');"
                   "var ev = document.createEvent('MouseEvents');"
                   "ev.initMouseEvent('click', true, true, window, 1, 0, 0, 0, 0, false, false,"
                   " false, false, 0, null); e.dispatchEvent(ev);")
               .arg(selector));
    }

    // Shows a screen as the flow does and waits until the page shows it.
    bool show(const QString &state)
    {
        // Waits up to five seconds for exactly this screen, so the former one must be gone too. If
        // the screen is already on show it returns at once, perhaps before the page has handled
        // the new values, and the caller then has to wait for those itself. The result is
        // returned, not verified here, because QVERIFY would leave only this helper and not the
        // test.
        m_props->setState(state);
        if (QTest::qWaitFor([&] { return shownScreens() == state; }, 5000))
            return true;
        qWarning("shown: %s, wanted: %s", qPrintable(shownScreens()), qPrintable(state));
        return false;
    }

private slots:
    void init()
    {
        m_nam = std::make_unique<NetworkAccessManager>();
        m_props = std::make_unique<ConnectionProperties>();
        m_states = std::make_unique<RecordingStates>();
        m_window = std::make_unique<ConnectionWindow>(m_nam.get(), m_props.get(), m_states.get());
        m_window->resize(1000, 600);
        // The spy must exist before the navigation starts, or a quick load could finish unseen.
        QSignalSpy loaded(m_window->webView(), &QWebView::loadFinished);
        m_window->navigateTo(ConnectionPage::url());
        m_window->show();
        QVERIFY(loaded.wait(10000));
        // loadFinished also comes for a failed load; its argument tells the two apart.
        QVERIFY(loaded.first().at(0).toBool());
        // Replaces alert() with a counter, so that an alert neither blocks the test with a box nor
        // goes unnoticed. The counter belongs to the loaded document and is gone after a reload.
        js("window.alerts = 0; window.alert = function () { ++window.alerts; };");
    }

    // The window goes first because it and its page hold bare pointers to the other three.
    // Resetting them here gives every test and every data row fresh objects and an empty call
    // list.
    void cleanup()
    {
        m_window.reset();
        m_states.reset();
        m_props.reset();
        m_nam.reset();
    }

    // Once loaded the page starts the flow and shows nothing until told.
    void startsTheFlowAndShowsNothingFirst()
    {
        QCOMPARE(js("typeof angular").toString(), QString("object"));
        // Pins the exact library version the page loads, so this line has to change along with the
        // bundled copy.
        QCOMPARE(js("angular.version.full").toString(), QString("1.2.32"));
        // Compares the whole list, which proves that start() came once and that nothing was called
        // before it.
        QTRY_COMPARE_WITH_TIMEOUT(m_states->calls, QStringList{"start"}, 5000);
        QCOMPARE(shownScreens(), QString());
        QCOMPARE(textOf(".footer"), QString("<none>"));
    }

    // Each plain screen shows its texts of the string table and of the flow.
    void screensShowTheirTexts_data()
    {
        // Each text must occur somewhere on the screen named by "state". The sample values in the
        // rows, "Phone", the e-mail address and attempt 1 of 3, are those screensShowTheirTexts()
        // sets, so they must be changed in both places.
        QTest::addColumn<QString>("state");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("choose-usb-vexid")
            << "choose-usb-vexid"
            << QStringList{AllStrings::SetupUsbTitle(), AllStrings::SetupUsbAttach(),
                           AllStrings::SetupNetworkTitle(), AllStrings::SetupNetworkAttach(),
                           AllStrings::HelpChooseTransportLink()};
        QTest::newRow("vexid-welcome")
            << "vexid-welcome"
            << QStringList{AllStrings::VexidCurrentTitle(), AllStrings::VexidNewTitle(),
                           AllStrings::VexidNewPrompt(),
                           AllStrings::LabelVexidRemainSignedInFormat1().arg("me@example.org")};
        QTest::newRow("vexid-login")
            << "vexid-login"
            << QStringList{AllStrings::VantorIDLogin(), AllStrings::VexidRequestingLogin()};
        QTest::newRow("vexid-signin-loaded")
            << "vexid-signin-loaded"
            << QStringList{AllStrings::VantorIDLogin(), AllStrings::VexidErrorUnavailable(),
                           AllStrings::VexidErrorUnavailableHint()};
        QTest::newRow("vexid-enabling")
            << "vexid-enabling"
            << QStringList{AllStrings::VexidEnabling(), AllStrings::VexidEnablingWarning()};
        QTest::newRow("attach-usb-device")
            << "attach-usb-device" << QStringList{AllStrings::LabelPromptConnectUsb()};
        QTest::newRow("no-paired-devices")
            << "no-paired-devices"
            << QStringList{AllStrings::VantorIDLogin(), AllStrings::VexidNoPairedDevices()};
        QTest::newRow("device-disconnected")
            << "device-disconnected"
            << QStringList{"Phone", AllStrings::Disconnected(), AllStrings::Connect()};
        QTest::newRow("device-connecting")
            << "device-connecting"
            << QStringList{"Phone", AllStrings::LabelStatusConnecting(),
                           AllStrings::LabelPromptWait()};
        QTest::newRow("password-challenge")
            << "password-challenge"
            << QStringList{"Phone", AllStrings::EnterDevicePasswordAttemptFormat2().arg(1).arg(3),
                           AllStrings::Unlock(), AllStrings::RememberMe()};
        QTest::newRow("vexid-troubleshooting")
            << "vexid-troubleshooting"
            << QStringList{AllStrings::VantorIDLogin(), AllStrings::VexidNetworkError()};
        QTest::newRow("device-connected")
            << "device-connected"
            << QStringList{AllStrings::SuccessfullyConnectedToFormat1().arg("Phone"),
                           AllStrings::ConnectedLoadingDashboard()};
    }

    void screensShowTheirTexts()
    {
        QFETCH(QString, state);
        QFETCH(QStringList, texts);
        m_props->setVexidEmail("me@example.org");
        m_props->setDeviceFriendlyName("Phone");
        m_props->setLoginStatus(AllStrings::LabelStatusConnecting());
        // The only value that depends on the row: the password screen takes its attempt text from
        // the login prompt, filled here with 1 and 3, while the others get the plain request to
        // wait.
        m_props->setLoginPrompt(state == "password-challenge"
                                    ? AllStrings::EnterDevicePasswordAttemptFormat2().arg(1).arg(3)
                                    : AllStrings::LabelPromptWait());
        m_props->setVexidErrorMessage(AllStrings::VexidNetworkError());
        QVERIFY(show(state));
        const QString shown = textOf("#screen-" + state);
        // Looks for each text within the screen's whole text, since a screen may show more than
        // the row lists. Both sides have their white space collapsed, so line breaks in the page
        // or the string table do not matter.
        for (const QString &text : texts)
            QVERIFY2(shown.contains(text.simplified()),
                     qPrintable(state + ": " + text + " not in " + shown));
        // Every screen has the help link and the version.
        QCOMPARE(textOf(".footer .version"), AllStrings::ProductVersionFormat().arg("1.2.0.50"));
        QCOMPARE(js("document.getElementById('help') !== null").toBool(), true);
    }

    // The pairing screen shows the passkey and buttons while pairing is possible.
    void pairingChallengeShowsPasskeyAndAnswers()
    {
        m_props->setDeviceFriendlyName("Phone");
        m_props->setPairingCode("123456");
        m_props->setPairEnabled(true);
        m_props->setLoginStatus(AllStrings::LabelStatusPairing());
        QVERIFY(show("pairing-challenge"));
        // The string carries markup that the page renders, so the expected side has its tags
        // removed before the comparison.
        QCOMPARE(textOf("#screen-pairing-challenge .prompt"),
                 shownText(AllStrings::LabelPromptPairDeviceFormat1().arg("Phone")));
        QCOMPARE(textOf(".passkey"), QString("123456"));
        QCOMPARE(textOf("#pair-accept"), AllStrings::PairingAccept());
        QCOMPARE(textOf("#pair-reject"), AllStrings::PairingReject());
        QCOMPARE(textOf("#screen-pairing-challenge .status"), AllStrings::LabelStatusPairing());
        click("#pair-accept");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("pair:true"), 5000);
        m_props->setPairEnabled(false);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".passkey"), QString("<none>"), 5000);
    }

    // A phone's name is text wherever the page shows it, also where the page
    // shows markup (the pairing prompt and the forget dialog).
    void crafted_device_name_is_shown_as_text()
    {
        const QString evil = QString::fromLatin1(kEvilName);
        m_props->setDeviceFriendlyName(evil);
        m_props->setPairEnabled(true);
        QVERIFY(show("pairing-challenge"));
        // Uses contains() on the raw prompt because shownText() would strip the name along with
        // the real tags.
        QVERIFY(textOf("#screen-pairing-challenge .prompt").contains(evil));
        QVERIFY(show("device-connecting"));
        QCOMPARE(textOf("#screen-device-connecting .device-name"), evil);

        // The crafted name comes first, so the selectors below, which take the first match, all
        // hit device P1.
        m_props->setAvailableDevices(devicesJson({{"P1", evil}, {"P2", "Other"}}), 2);
        QVERIFY(show("switch-device"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".tile .name"), evil, 5000);
        click(".edit-toggle");
        // The forget buttons exist only in edit mode. Waiting for the toggle's second label makes
        // sure the mode is on before the button is clicked.
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".edit-toggle"), AllStrings::EditDeviceButtonB(), 5000);
        // Edit mode has a title of its own; deviceLists() sees a different string on the same
        // screen with the mode off. The count 2 is both passed to select the string and filled
        // into it.
        QCOMPARE(textOf("#screen-switch-device .title"),
                 shownText(AllStrings::VexidAssociatedDevicesFormat1(2).arg(2)));
        click(".tile .forget");
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".dialog-content"), evil, 5000);
        QCOMPARE(textOf(".dialog-title"), AllStrings::ForgetDialogConfirmTitle());
        QCOMPARE(textOf(".dialog-label"), AllStrings::ForgetDialogConfirmLabel());
        // Finds the image that would exist if any of the places above had parsed the name as
        // markup.
        QCOMPARE(js("document.querySelectorAll('img[src=\"x\"]').length").toInt(), 0);
        // The first button of the dialog is the confirming one; the forget call with the pin P1
        // shows that the dialog was about the right tile.
        click(".dialog-buttons button");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("forget:P1"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".dialog-content"), QString("<none>"), 5000);
        // Checked last, so that it covers the prompt, the tiles and the dialog together.
        QCOMPARE(js("window.alerts").toInt(), 0);

        // The same screen again leaves the edit mode.
        m_props->setState("switch-device");
        // Passes only if setting the state that is already on show still reaches the page.
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".edit-toggle"), AllStrings::EditDeviceButtonA(), 5000);
        QCOMPARE(textOf(".tile .forget"), QString("<none>"));
    }

    // The choose screen selects a lone device at once; the switch screen shows it.
    void deviceLists()
    {
        // Waits until the page has begun its work before the test plays the part of the flow.
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("start"), 5000);
        QVERIFY(show("choose-usb-vexid"));
        m_props->setAvailableDevices(devicesJson({{"ABC", "Only"}}), 1);
        // Set directly, not through show(): with a single device the choose screen never appears,
        // and show() would time out waiting for it.
        m_props->setState("choose-device");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("selectDevice:ABC"), 5000);
        // The page answered with selectDevice("ABC") while the earlier screen stayed in place.
        QCOMPARE(shownScreens(), QString("choose-usb-vexid"));

        QVERIFY(show("switch-device"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".tile .name"), QString("Only"), 5000);
        // Count 1 selects the string and is also filled in. The screen is not in edit mode here,
        // so this is its ordinary title.
        QCOMPARE(textOf("#screen-switch-device .title"),
                 shownText(AllStrings::DevicesSetUpWithVexidFormat1(1).arg(1)));
        click("#start-over-tile");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("switchDevices:true"), 5000);

        // While the switch screen shows, a new list replaces the tiles.
        m_props->setAvailableDevices(QStringLiteral("[]"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(textOf("#screen-switch-device .title"),
                                  AllStrings::SwitchButNoDevicesAvailable(), 5000);

        // Three devices leave a real choice, so this time the choose screen does appear and waits
        // for a click.
        m_props->setAvailableDevices(devicesJson({{"A", "One"}, {"B", "Two"}, {"C", "Three"}}), 3);
        QVERIFY(show("choose-device"));
        QTRY_COMPARE_WITH_TIMEOUT(js("document.querySelectorAll('.tile').length").toInt(), 3, 5000);
        // The second tile belongs to the second pair, so the click must report "selectDevice:B".
        click(".tile:nth-child(2)");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("selectDevice:B"), 5000);
        // Broken JSON gives an empty list, not a broken page.
        m_props->setAvailableDevices(QStringLiteral("[{"), 5);
        QVERIFY(show("switch-device"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf("#screen-switch-device .title"),
                                  AllStrings::SwitchButNoDevicesAvailable(), 5000);
    }

    // The connect-error screen's text, detail and actions by error code.
    void connectErrorTexts_data()
    {
        // An empty "detail" or "button" means that the element must be missing, not blank. "aux"
        // is the extra argument of the error, used here for a download address.
        QTest::addColumn<bool>("isError");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("aux");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("link");
        const QString reconnect = AllStrings::Reconnect();
        const QString troubleshooting = AllStrings::TroubleshootingLink();
        // Without the error flag the screen shows the general text and offers no button.
        QTest::newRow("not an error")
            << false << 0 << "" << AllStrings::ErrorDeviceUnavailable() << ""
            << "" << troubleshooting;
        QTest::newRow("1 connection") << true << 1 << "" << AllStrings::ErrorConnection() << ""
                                      << reconnect << troubleshooting;
        QTest::newRow("4 attempts")
            << true << 4 << "" << AllStrings::ErrorPasswordAttemptsExceeded() << "" << reconnect
            << troubleshooting;
        QTest::newRow("17 sip") << true << 17 << "" << AllStrings::ErrorInfrastructureSip()
                                << AllStrings::ErrorInfrastructureSipDetail() << reconnect
                                << troubleshooting;
        QTest::newRow("18 unsupported") << true << 18 << "" << AllStrings::ErrorUnsupported() << ""
                                        << reconnect << troubleshooting;
        // The only row whose button offers the sign-in and not a new connection attempt.
        QTest::newRow("23 signed out") << true << 23 << "" << AllStrings::ErrorVexidNotSignedIn()
                                       << "" << AllStrings::VexidLoginLink() << troubleshooting;
        // Code 29 comes twice: without an address it has the usual troubleshooting link, with one
        // both the text and the link change to the download.
        QTest::newRow("29 without address") << true << 29 << "" << AllStrings::ErrorUpgradeDevedaz()
                                            << "" << reconnect << troubleshooting;
        QTest::newRow("29 with address")
            << true << 29 << "https://download.vantor.invalid/tessel"
            << AllStrings::ErrorUpgradeDevedazWithUri() << "" << reconnect
            << AllStrings::ErrorUpgradeDevedazDownloadAction();
        QTest::newRow("33 declined")
            << true << 33 << "" << AllStrings::ErrorWanDeclined2()
            << AllStrings::ErrorWanDeclinedDetail() << reconnect << troubleshooting;
        QTest::newRow("35 ice") << true << 35 << "" << AllStrings::ErrorWanMessage()
                                << AllStrings::ErrorWanIceDetail() << reconnect << troubleshooting;
        // An unlisted code falls back to the same general text as "not an error", but keeps the
        // reconnect button because the flag is set.
        QTest::newRow("unknown 99") << true << 99 << "" << AllStrings::ErrorDeviceUnavailable()
                                    << "" << reconnect << troubleshooting;
    }

    void connectErrorTexts()
    {
        QFETCH(bool, isError);
        QFETCH(int, code);
        QFETCH(QString, aux);
        QFETCH(QString, text);
        QFETCH(QString, detail);
        QFETCH(QString, button);
        QFETCH(QString, link);
        m_props->setDeviceFriendlyName("Phone");
        m_props->setConnectionError(isError);
        // Set for code 23 alone, the row that expects the sign-in label on the button.
        m_props->setShowVexidLoginLink(code == 23);
        m_props->setErrorCodeAuxArg(aux);
        m_props->setErrorCode(code);
        QVERIFY(show("connect-error"));
        QCOMPARE(textOf("#screen-connect-error .device-name"), QString("Phone"));
        QCOMPARE(textOf("#screen-connect-error .error"), text.simplified());
        QCOMPARE(textOf(".error-detail"),
                 detail.isEmpty() ? QString("<none>") : detail.simplified());
        // Folds count and label into one string: the text of a single button, "several" for more
        // than one, empty for none. One comparison then also catches a surplus button.
        const QString shownButton = js("var b = document.querySelectorAll('#screen-connect-error "
                                       "button'); b.length === 1 ? b[0].textContent : "
                                       "(b.length ? 'several' : '')")
                                        .toString();
        QCOMPARE(shownButton.simplified(), button.simplified());
        QCOMPARE(textOf("#screen-connect-error a"), link.simplified());
        // With an address given, the link must lead exactly there, not only carry the download
        // label.
        if (!aux.isEmpty())
            QCOMPARE(js("document.getElementById('error-action').getAttribute('href')").toString(),
                     aux);
        if (!button.isEmpty()) {
            click("#screen-connect-error button");
            // The sign-in button goes to connectViaWifi(), the reconnect button of the other rows
            // to retryConnect().
            QTRY_VERIFY_WITH_TIMEOUT(
                m_states->calls.contains(code == 23 ? "connectViaWifi" : "retryConnect"), 5000);
        }
    }

    // Enter submits the password once and the inputs stay off until the next
    // screen; a warning shows for a while and goes, the field still enabled.
    void passwordChallenge()
    {
        m_props->setHideRememberMe(true);
        QVERIFY(show("password-challenge"));
        QCOMPARE(textOf("#screen-password-challenge .remember"), QString("<none>"));
        m_props->setHideRememberMe(false);
        // The screen is already on show, so show() returns at once; the wait for the checkbox text
        // below is what proves the change arrived.
        QVERIFY(show("password-challenge"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf("#screen-password-challenge .remember"),
                                  AllStrings::RememberMe(), 5000);
        // The keys that follow go to whatever element has the focus, so typing earlier could lose
        // characters.
        QTRY_VERIFY_WITH_TIMEOUT(js("document.activeElement.id").toString() == "password", 5000);
        QTest::keyClicks(m_window->webView(), "s3cret");
        // Ticks the box without a mouse press, so the focus stays in the password field and Return
        // still submits from there.
        click("#remember-me");
        QTest::keyClick(m_window->webView(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("submit:s3cret,true"), 5000);
        // The field is locked after the submission, so a second Return cannot send the password
        // again.
        QVERIFY(js("document.getElementById('password').disabled").toBool());

        // The text and the flag are set before the state is set again, so both are in place when
        // the page handles the repeated screen.
        m_props->setErrorString(AllStrings::LabelStatusPasswordInvalid());
        m_props->setPasswordWarning(true);
        QVERIFY(show("password-challenge"));
        // Measures the height because this check is about visibility: a hidden element has height
        // 0, while textOf() would still read its text.
        QTRY_VERIFY_WITH_TIMEOUT(
            js("document.getElementById('password-warning').offsetHeight > 0").toBool(), 5000);
        QCOMPARE(textOf("#password-warning"), AllStrings::LabelStatusPasswordInvalid());
        QVERIFY(!js("document.getElementById('password').disabled").toBool());
        // The rejected password must be gone, so that the next attempt starts with an empty field.
        QCOMPARE(js("document.getElementById('password').value").toString(), QString());
        // Nothing is set in between: the warning has to disappear by itself, and within these five
        // seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            js("document.getElementById('password-warning').offsetHeight == 0").toBool(), 5000);
        QVERIFY(!js("document.getElementById('password').disabled").toBool());
    }

    // Back and forward actions by their codes, and the sign-in question.
    void backAndForwardActions()
    {
        QVERIFY(show("choose-usb-vexid"));
        // Maps each back code to its button, label and expected call. Codes 2 and 3 have the same
        // label, so only the id and the recorded call tell them apart.
        const struct
        {
            int back;
            const char *id;
            QString text;
            const char *call;
        } backs[] = {{1, "#back-start-over", AllStrings::StartOverButton(), "switchDevices:true"},
                     {2, "#back-switch", AllStrings::BackButton(), "switchDevices:false"},
                     {3, "#back-cancel", AllStrings::BackButton(), "cancel"}};
        for (const auto &back : backs) {
            m_props->setBackActionCode(back.back);
            QTRY_COMPARE_WITH_TIMEOUT(textOf(back.id), back.text, 5000);
            // The bar's whole text equals one label, so the button of the previous code must have
            // gone.
            QCOMPARE(textOf(".back-actions"), back.text);
            click(back.id);
            QTRY_VERIFY2_WITH_TIMEOUT(m_states->calls.contains(back.call),
                                      qPrintable(m_states->calls.join(' ')), 5000);
        }
        m_props->setBackActionCode(0);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".back-actions"), QString(), 5000);

        m_props->setForwardActionCode(2);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".forward-actions"), AllStrings::SwitchDevicesButton(),
                                  5000);
        m_props->setForwardActionCode(3);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".forward-actions"), AllStrings::VexidSkipButton(), 5000);
        click("#forward-skip");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("vexidSkip"), 5000);

        // Code 1 is tested last because what it shows depends on the sign-in: the address with a
        // switch button when signed in, a plain sign-in button otherwise.
        m_props->setVexidEmail("me@example.org");
        m_props->setVexidSignedIn(true);
        m_props->setForwardActionCode(1);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".forward-actions").simplified(),
                                  "me@example.org " + AllStrings::VexidSwitchButton(), 5000);
        // While signed in, the click only opens the question; the flow is not called until it has
        // been answered.
        click("#forward-vexid");
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".dialog-title"), AllStrings::VexidDialogConfirmTitle(),
                                  5000);
        QCOMPARE(textOf(".dialog-label"), AllStrings::VexidDialogConfirmLabel());
        // Escape closes the dialog without an answer.
        QTest::keyClick(m_window->webView(), Qt::Key_Escape);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".dialog-title"), QString("<none>"), 5000);
        // Checked after the dialog has closed, so a call made by Escape would already be in the
        // list.
        QVERIFY(!m_states->calls.contains("vexidSignIn:false"));
        click("#forward-vexid");
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".dialog-title"), AllStrings::VexidDialogConfirmTitle(),
                                  5000);
        // Confirming calls vexidSignIn(false), a sign-in that does not use the existing account;
        // choicesAndUnknownStates() covers the call with true.
        click(".dialog-buttons button");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("vexidSignIn:false"), 5000);
        m_props->setVexidSignedIn(false);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(".forward-actions").simplified(),
                                  AllStrings::VexidSignInButton(), 5000);
    }

    // Arabic and Hebrew locales of the window lay the page out right to left.
    void rightToLeftLocales_data()
    {
        // The rows show that the letter case of the locale does not matter ("AR-sa" is still right
        // to left) and that an empty locale falls back to left to right.
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("dir");
        QTest::newRow("hebrew") << "he-IL"
                                << "rtl";
        QTest::newRow("arabic, upper case") << "AR-sa"
                                            << "rtl";
        QTest::newRow("english") << "en-US"
                                 << "ltr";
        QTest::newRow("none") << ""
                              << "ltr";
    }

    void rightToLeftLocales()
    {
        QFETCH(QString, locale);
        QFETCH(QString, dir);
        // init() has already loaded the page without this locale, so it is set first and the page
        // then reloaded to pick it up.
        m_window->setLocale(locale);
        QSignalSpy loaded(m_window->webView(), &QWebView::loadFinished);
        m_window->webView()->reload();
        QVERIFY(loaded.wait(10000));
        QTRY_COMPARE_WITH_TIMEOUT(js("document.body.getAttribute('dir')").toString(), dir, 5000);
    }

    // The help button and the troubleshooting link lead where the settings
    // say, or to the built-in addresses.
    void helpAddressesFromTheSettings()
    {
        // Reads the attribute as written in the document; the element's href property would give
        // the address after resolving it.
        const auto href = [this](const char *id) {
            return js(QString("document.getElementById('%1').getAttribute('href')").arg(id))
                .toString();
        };
        // Code 1 is an error that shows the ordinary troubleshooting link, which gives the second
        // address a place to appear.
        m_props->setConnectionError(true);
        m_props->setErrorCode(1);
        QVERIFY(show("connect-error"));
        QCOMPARE(href("help"), AppSettings::instance().helpUrl());
        QCOMPARE(href("troubleshooting"), AppSettings::instance().troubleshootingUrl());
        QVERIFY(href("help").startsWith("https://"));

        QSettings store(CommonSettings::applicationStorePath(), QSettings::IniFormat);
        store.setValue("helpUrl", "https://support.example/tessel/help");
        store.setValue("troubleshootingUrl", "https://support.example/tessel/troubleshooting");
        // Writes the values to the file before the reload, so they are there when the settings are
        // read again.
        store.sync();
        QSignalSpy loaded(m_window->webView(), &QWebView::loadFinished);
        m_window->webView()->reload();
        QVERIFY(loaded.wait(10000));
        QVERIFY(show("connect-error"));
        // Compared with literals, not with AppSettings, so the check proves that the stored values
        // reached the page.
        QCOMPARE(href("help"), QString("https://support.example/tessel/help"));
        QCOMPARE(href("troubleshooting"),
                 QString("https://support.example/tessel/troubleshooting"));
        // The store is the application's own file and outlives this test, so the keys are removed
        // to bring the built-in addresses back.
        store.remove("helpUrl");
        store.remove("troubleshootingUrl");
    }

    // The start screen's choices call the flow; a state the page does not
    // know, or the device wait, leaves the screen as it is.
    void choicesAndUnknownStates()
    {
        QVERIFY(show("choose-usb-vexid"));
        click("#choose-usb");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("connectViaUsb"), 5000);
        click("#choose-network");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("connectViaWifi"), 5000);
        // Both states must leave the screen unchanged, so there is nothing show() could wait for.
        m_props->setState("vexid-device-wait");
        m_props->setState("no-such-screen");
        // A marker sent after the two states. Once the page has it, it has had the chance to react
        // to them too; without it the check below could pass merely because nothing had been
        // handled yet.
        m_props->setLoginStatus("flushed");
        // Reads the marker from the Angular scope, so it does not matter whether the current
        // screen displays the login status.
        QTRY_COMPARE_WITH_TIMEOUT(
            js("angular.element(document.body).scope().text.loginStatus").toString(),
            QString("flushed"), 5000);
        QCOMPARE(shownScreens(), QString("choose-usb-vexid"));

        QVERIFY(show("vexid-welcome"));
        // Going on with the current account calls vexidSignIn(true) at once, with no question in
        // between.
        click("#vexid-current");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("vexidSignIn:true"), 5000);
        QVERIFY(show("device-disconnected"));
        // The connect button of a disconnected device uses the same call as the reconnect button
        // of the error screen.
        click("#connect-button");
        QTRY_VERIFY_WITH_TIMEOUT(m_states->calls.contains("retryConnect"), 5000);
    }
};

// Both Q_OBJECT classes are defined in this source file, so their moc output has to be included
// after them, below.
QTEST_MAIN(TestConnectionPage)
#include "tst_connectionpage.moc"
