// The page objects in real pages: Qt WebEngine under Xvfb with glassling as
// its sub-process program, the pages served by phonesim in a network
// namespace of the test's own: the phone on 127.0.0.1 port 2708 (and 2710,
// another port), a second phonesim on 127.0.0.2 port 2708 (another host).
// What the pages send and which of their callbacks run is held to the C++
// model of the page objects; Glasspane's side is QtWindowHelper.
#include "ClientRenderDelegate.h"
#include "PageObjectModel.h"
#include "QtWindowHelper.h"
#include "SubProcess.h"
#include "WebEngineBackend.h"
#include "qt/PhoneSim.h"
#include "qt/SignalRecorder.h"
#include "viewers/RecordingClient.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

using client_renderer::ClientRenderDelegate;
using PageObjects::ViewType;
using Callback = PageObjectModel::Callback;
using Invocation = PageObjectModel::Invocation;

namespace {

constexpr int kWait = 60000; // generous: a loaded machine starts Chromium slowly
// openView() sends this as the "version" setting, and the first line of kHead's script has to read
// it back.
const char kVersion[] = "1.2.0.50";
const QString kPhone = QStringLiteral("https://127.0.0.1:2708");
// Same host as kPhone but another port, hence another origin.
const QString kOtherPort = QStringLiteral("https://127.0.0.1:2710");
const QString kOtherHost = QStringLiteral("https://127.0.0.2:2708");

// Every page and frame of the tests records its callbacks' runs and its
// errors; its first line reads a setting.
const char kHead[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
window.firstVersion = window.qtSettings ? qtSettings.getSetting('version') : null;
window.runs = [];
window.errors = [];
window.arrived = [];
window.addEventListener('error', function (e) { errors.push(String(e.message)); });
(function () {
    var named = {};
    window.callbackNamed = function (id) {
        return named[id] || (named[id] = function () {
            runs.push([id].concat(Array.prototype.slice.call(arguments)));
        });
    };
})();
if (window.glasspaneBridge)
    glasspaneBridge.onMessage(function (name) { arrived.push(name); });
if (location.search.indexOf('early') >= 0 && window.qtWindow)
    qtWindow.storageChanged.connect(callbackNamed('early'));
</script></head>)";

// A frame of another origin that tries what it can.
const char kAttack[] = R"(<!DOCTYPE html><html><body><script>
try { qtWindow.disconnect(); } catch (e) {}
try { qtWindow.personalTokenExpiry = 5; } catch (e) {}
try { qtSettings.setSetting('a', 'b'); } catch (e) {}
try { glasspaneBridge.send('disconnect', []); } catch (e) {}
try { window.top.postMessage({glasspaneBridgeRelay: 'up',
                              wire: '{"name":"disconnect","args":[]}'}, '*'); } catch (e) {}
window.parent.postMessage('attack-done', '*');
</script></body></html>)";

// The frame's address follows the '?' percent-encoded, so its own ':' and '/' do not disturb the
// outer address. The message listener is in place before the frame is added, so the frame's last
// message, 'attack-done', cannot be missed.
const char kEmbed[] = R"(<!DOCTYPE html><html><body><script>
window.attackDone = false;
window.addEventListener('message', function (e) { if (e.data === 'attack-done') attackDone = true; });
var frame = document.createElement('iframe');
frame.src = decodeURIComponent(location.search.slice(1));
document.body.appendChild(frame);
</script></body></html>)";

// Describes the page objects a frame has, member by member, as the tables do.
const char kDescribe[] = R"((function (w) {
    var out = [];
    ['qtWindow', 'qtBrowser', 'qtPage', 'qtNotificationWindow', 'qtReminderWindow',
     'qtSettings'].forEach(function (name) {
        if (!Object.prototype.hasOwnProperty.call(w, name))
            return;
        var members = Object.keys(w[name]).map(function (key) {
            var d = Object.getOwnPropertyDescriptor(w[name], key);
            if (d.get)
                return key + ':property';
            if (typeof d.value === 'function')
                return key + ':function';
            var keys = d.value ? Object.keys(d.value).join('+') : '';
            return key + (keys === 'connect+disconnect' ? ':signal' :
                          keys === 'connect' ? ':signalConnectOnly' : ':other');
        });
        out.push(name + '=' + members.join(','));
    });
    return out;
}))";

// Writes the tables in the same text form as kDescribe, one string per object, where a function
// shows as "getSetting:function". As the strings are compared whole, the order of objects and
// members has to agree too.
QStringList describedTables(ViewType view)
{
    QStringList out;
    for (const PageObjects::ObjectSpec &object : PageObjects::objectsFor(view)) {
        QStringList members;
        for (const PageObjects::Member &member : object.members)
            members << member.name + QLatin1Char(':') + PageObjects::memberKindText(member.kind);
        out << object.name + QLatin1Char('=') + members.join(QLatin1Char(','));
    }
    return out;
}

// False also when fewer bytes were taken than data holds, so a half-written page stops the setup.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Wraps the id in the model's Callback type, so that isCallback() recognises it and toJavaScript()
// writes it as callbackNamed(...).
QVariant callback(const QString &id)
{
    return QVariant::fromValue(Callback{id});
}

// Page code and model start from the same QVariant, so an expected message cannot differ through a
// second spelling of the argument.
QString js(const QVariant &value)
{
    return PageObjectModel::toJavaScript(value);
}

// A frame's runs as the model writes invocations.
QList<Invocation> invocations(const QVariant &runs)
{
    // kHead records a run as an array with the callback's id first: ['menu', 1] becomes callback
    // "menu" with the argument 1. An entry that is empty has no id and is left out.
    QList<Invocation> out;
    for (const QVariant &run : runs.toList()) {
        QVariantList items = run.toList();
        if (items.isEmpty())
            continue;
        const QString id = items.takeFirst().toString();
        for (QVariant &item : items) {
            // 120.0 becomes the int 120, as the model would hold it; 1.5 stays a double.
            if (item.userType() == QMetaType::Double && item.toDouble() == int(item.toDouble()))
                item = int(item.toDouble()); // the page's numbers come back as doubles
        }
        out.append({id, items});
    }
    return out;
}

// Gives comparisons a text that reads well on a mismatch, such as "menu(1); closed(0)". The types
// are lost in it: the integer 1 and the string "1" look the same.
QString describe(const QList<Invocation> &runs)
{
    QStringList out;
    for (const Invocation &run : runs) {
        QStringList arguments;
        for (const QVariant &argument : run.arguments)
            arguments << argument.toString();
        out << run.callback + QLatin1Char('(') + arguments.join(QLatin1Char(',')) +
                   QLatin1Char(')');
    }
    return out.join(QLatin1String("; "));
}

// Shows names and kinds for failure output; whether the values agree is left to comparing the
// messages themselves.
QString describe(const QList<BridgeMessage> &messages)
{
    QStringList out;
    for (const BridgeMessage &message : messages)
        out << message.describeKinds();
    return out.join(QLatin1String("; "));
}

} // namespace

// The tests that use the model give a real page and a PageObjectModel the same calls and messages,
// then compare. messagesOf() yields what a frame sent and runsOf() which callbacks ran in it.
// Messages to a page arrive asynchronously, so settle() or waitFor() must stand between sending
// one and reading the runs. Engine, helper, client and the dashboard browser are shared by all
// tests; init() empties what the client recorded before each one.
class TestPageObjects : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void objectsPerViewType_data();
    void objectsPerViewType();
    void otherPagesGetNoAnswers_data();
    void otherPagesGetNoAnswers();
    void framesOfAnotherOriginSendNothing_data();
    void framesOfAnotherOriginSendNothing();
    void callsReachTheHelper_data();
    void callsReachTheHelper();
    void readsNeedNoRoundTrip();
    void callbacksInOrderUntilDisconnected();
    void propertyWrites();
    void asynchronousFunctionsGetTheirCallbacks();
    void frameRemovedMidDelivery();
    void toastsAskForTheirHeight_data();
    void toastsAskForTheirHeight();
    void renderProcessesRunGlassling();
    void glasslingAloneEndsAtOnce();

private:
    // beforeLoad is sent ahead of the first document, so that document's page script already
    // contains it.
    BrowserPtr openView(const QString &viewType, const QUrl &url,
                        const QList<BridgeMessage> &beforeLoad = {});
    QVariant evaluate(const BrowserPtr &browser, const QString &code);
    bool waitFor(const BrowserPtr &browser, const QString &condition);
    // Runs code in the frame (frame: "window", "frames[0]" ...), then sends a
    // marker through that frame's bridge; the messages that came before it.
    QList<BridgeMessage> messagesOf(const BrowserPtr &browser, const QString &frame,
                                    const QString &code);
    QList<Invocation> runsOf(const BrowserPtr &browser, const QString &frame);
    // Waits until the frames have taken every message sent to the browser so far.
    void settle(const BrowserPtr &browser, const QStringList &frames);

    // Holds the served pages, the certificate and its key. Declared before the simulators that use
    // it, so it is destroyed after them.
    QTemporaryDir m_work;
    PhoneSim m_phone;      // the phone: port 2708, also 2710
    PhoneSim m_otherPhone; // another host, port 2708
    std::unique_ptr<WebEngineBackend> m_engine;
    // Besides handling the engine's pages, it tells a browser's current revision, with which the
    // tests stamp the messages they give to a model.
    std::shared_ptr<ClientRenderDelegate> m_delegate;
    // Gets the pages' messages from m_client->onMessage; its signals are what a SignalRecorder
    // logs.
    QtWindowHelper m_helper;
    // A window per browser: closing a browser closes its window, and with it
    // every browser inside.
    std::vector<std::unique_ptr<QWidget>> m_windows;
    // Made by the first init() and then kept, because browsers that stay open go on reporting to
    // it.
    std::shared_ptr<RecordingClient> m_client;
    // The client writes into this list; openView() finds the end of a load in it.
    QStringList m_log;
    BrowserPtr m_dashboard; // shared by the rows of callsReachTheHelper
    // Numbers the settle messages. A name used twice would already be in the frames' arrived list
    // and end the wait too early.
    int m_settles = 0;
};

// The order matters: the pages and the certificate are written before the simulators start, the
// delegate is the engine's render handler before the first browser exists, and init() has made the
// client before openView() hands it to a browser.
void TestPageObjects::initTestCase()
{
    QVERIFY(m_work.isValid());
    const QString pages = m_work.filePath("pages");
    QVERIFY(QDir().mkpath(pages));
    const QByteArray head(kHead);
    // The frames have relative addresses and so share the page's origin; that is what lets the
    // tests reach into frames[0] and frames[1] from the top window.
    QVERIFY(writeFile(pages + "/main.html",
                      head + "<body><p>page</p><iframe id='one' src='frame.html?one'></iframe>"
                             "<iframe id='two' src='frame.html?two'></iframe></body></html>"));
    QVERIFY(writeFile(pages + "/frame.html", head + "<body><p>frame</p></body></html>"));
    QVERIFY(writeFile(pages + "/toast.html", head + "<body><p>toast</p></body></html>"));
    QVERIFY(writeFile(pages + "/attack.html", kAttack));
    QVERIFY(writeFile(pages + "/embed.html", kEmbed));

    // Both simulators present this one certificate, and init() gives its DER form to the client.
    const phonesim::KeyPair identity = PhoneSim::makeIdentity(QStringLiteral("127.0.0.1"));
    const QString cert = m_work.filePath("phone.pem");
    const QString key = m_work.filePath("phone.key");
    QVERIFY(PhoneSim::writeIdentity(identity, cert, key));
    const QStringList common{"--cert", cert, "--key", key, "--pages-root", pages, "--quiet"};
    // One simulator serves both ports, so kPhone and kOtherPort deliver the same files and differ
    // in origin only.
    QVERIFY(m_phone.start(
        common + QStringList{"--address", "127.0.0.1", "--port", "2708", "--https-port", "2710"}));
    QVERIFY(m_otherPhone.start(common + QStringList{"--address", "127.0.0.2", "--port", "2708"}));

    m_engine = std::make_unique<WebEngineBackend>();
    m_delegate = std::make_shared<ClientRenderDelegate>();
    // Delegate and helper are told the host without a port. The pages of kOtherPort come from this
    // host too and still must get no answers.
    m_delegate->setPhoneHost(QStringLiteral("127.0.0.1"));
    m_engine->setRenderHandler(m_delegate);
    m_helper.setPhoneHost(QStringLiteral("127.0.0.1"));

    // Qt Test calls init() before each test function but not before initTestCase(), and openView()
    // needs the client.
    init();
    m_dashboard = openView("dashboard", QUrl(kPhone + "/main.html"));
}

// Runs before every test function and every data row. Clearing the lists keeps load ends, messages
// and console lines of one row from being taken for those of the next.
void TestPageObjects::init()
{
    m_log.clear();
    if (!m_client) {
        m_client = std::make_shared<RecordingClient>(&m_log);
        QFile phoneCert(m_work.filePath("phone.pem"));
        QVERIFY(phoneCert.open(QIODevice::ReadOnly));
        // The file holds PEM text, while the client compares in DER, so the certificate is read
        // and converted.
        m_client->trustedServerDer = QSslCertificate(phoneCert.readAll()).toDer();
        // Messages of the bridge go on to the dispatcher, as the viewer's handlers pass them.
        m_client->onMessage = [this](const BrowserPtr &, const BridgeMessage &message) {
            // A message whose name Bridge does not list as coming from a page is not handed to the
            // helper.
            if (Bridge::find(message.name(), Bridge::Direction::FromPage))
                m_helper.handleMessage(message);
        };
    }
    m_client->messages.clear();
    m_client->consoleLines.clear();
}

// Takes things down from the inside out: the own reference to the dashboard, the browsers, the
// engine, and last the windows that the browsers were made in.
void TestPageObjects::cleanupTestCase()
{
    m_dashboard.reset();
    for (const BrowserPtr &browser : m_engine->browsers())
        browser->closeBrowser(true);
    // A browser need not be gone when closeBrowser() returns; the engine is destroyed only after
    // its list is empty.
    QTRY_VERIFY_WITH_TIMEOUT(m_engine->browsers().isEmpty(), kWait);
    m_engine.reset();
    m_windows.clear();
}

// Opens a page in a window of its own and returns once the page and its frames have loaded. An
// empty viewType sends no view type at all, which leaves the browser at ViewType::None.
BrowserPtr TestPageObjects::openView(const QString &viewType, const QUrl &url,
                                     const QList<BridgeMessage> &beforeLoad)
{
    m_windows.push_back(std::make_unique<QWidget>());
    QWidget *window = m_windows.back().get();
    window->resize(640, 480);
    window->show();
    // Made with an empty address, so that the messages below reach the browser ahead of its first
    // document; loadUrl() follows after them.
    BrowserPtr browser = m_engine->createBrowserSync(window, m_client, QUrl());
    // As Glasspane does: the view type right after the browser is made, then
    // the settings once every window exists.
    if (!viewType.isEmpty())
        browser->sendProcessMessage(BridgeMessage(viewType).add(qint32(browser->identifier())));
    // Sent for every view, even one without a type, because kHead's script reads this setting in
    // each of them.
    browser->sendProcessMessage(
        BridgeMessage("Renderer_CacheSetting").add("version").add(kVersion));
    for (const BridgeMessage &message : beforeLoad)
        browser->sendProcessMessage(message);
    browser->loadUrl(url);
    const QString loaded = QStringLiteral("loadEnd %1").arg(browser->identifier());
    // The load end is matched with this browser's identifier, as other browsers write to the same
    // log. A load error ends the wait early instead of using up kWait.
    if (!QTest::qWaitFor(
            [&] { return m_log.contains(loaded) || m_log.join(' ').contains("loadError"); }, kWait))
        qWarning("no load end for %s: %s", qPrintable(url.toString()),
                 qPrintable(m_log.join(" | ")));
    // The frames have loaded too.
    waitFor(browser, "document.readyState === 'complete' && "
                     "Array.prototype.every.call(frames, function (f) { "
                     "try { return f.document.readyState === 'complete'; } "
                     "catch (e) { return true; } })");
    return browser;
}

// Turns the asynchronous runJavaScript() into a plain call by running the event loop until the
// answer is there. An invalid QVariant means the view has another type, no answer came within
// kWait, or the code gave undefined.
QVariant TestPageObjects::evaluate(const BrowserPtr &browser, const QString &code)
{
    auto *view = qobject_cast<QWebEngineView *>(browser->view());
    if (!view)
        return QVariant();
    struct Answer
    {
        bool done = false;
        QVariant value;
    };
    // Shared with the callback, which may still come after the wait has given up and this function
    // has returned; a local variable would be gone by then.
    auto answer = std::make_shared<Answer>();
    view->page()->runJavaScript(code, [answer](const QVariant &value) {
        answer->value = value;
        answer->done = true;
    });
    if (!QTest::qWaitFor([&] { return answer->done; }, kWait))
        qWarning("no answer to: %s", qPrintable(code.left(200)));
    return answer->value;
}

// Asks the page again and again, with a pause of 20 ms, until the condition holds. The time limit
// is looked at between two questions, so a slow last answer can stretch it.
bool TestPageObjects::waitFor(const BrowserPtr &browser, const QString &condition)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kWait) {
        // "!!" makes a real boolean of whatever the condition gives; a variable that is still
        // undefined counts as not met.
        if (evaluate(browser, "!!(" + condition + ")").toBool())
            return true;
        QTest::qWait(20);
    }
    qWarning("not met: %s", qPrintable(condition));
    return false;
}

// Works because a frame's messages arrive in the order they were sent: what lies between the
// starting index and the marker came before it. The marker is sent in a finally block, so it comes
// even when the code throws. In code, the frame's window is called w.
QList<BridgeMessage> TestPageObjects::messagesOf(const BrowserPtr &browser, const QString &frame,
                                                 const QString &code)
{
    // Messages recorded before this call are left out, and so is an earlier call's marker, since
    // the search starts here.
    const int before = m_client->messages.size();
    evaluate(browser, QStringLiteral("(function (w) { try { %1; } finally { "
                                     "w.glasspaneBridge.send('marker', []); } })(%2)")
                          .arg(code, frame));
    const auto markerAt = [&] {
        for (int i = before; i < m_client->messages.size(); ++i) {
            if (m_client->messages.at(i).name() == QLatin1String("marker"))
                return i;
        }
        return -1;
    };
    if (!QTest::qWaitFor([&] { return markerAt() >= 0; }, kWait)) {
        qWarning("no marker after: %s", qPrintable(code.left(200)));
        return {};
    }
    // With before at 5 and the marker at 7, this gives the messages 5 and 6; the marker itself is
    // not returned.
    return m_client->messages.mid(before, markerAt() - before);
}

// Gives all runs since the frame's document loaded, not just the new ones, so tests add up their
// expected runs in one list. frame may be any expression that names a window, such as "two".
QList<Invocation> TestPageObjects::runsOf(const BrowserPtr &browser, const QString &frame)
{
    return invocations(evaluate(browser, frame + ".runs"));
}

// The message has a new name that no test connects to, and kHead's script notes the names of
// arriving messages. Once a frame has noted this one, it has also taken what was sent before it,
// and runsOf() can be read.
void TestPageObjects::settle(const BrowserPtr &browser, const QStringList &frames)
{
    const QString name = QStringLiteral("settle%1").arg(++m_settles);
    browser->sendProcessMessage(BridgeMessage(name));
    for (const QString &frame : frames)
        QVERIFY(waitFor(browser, QStringLiteral("%1.arrived.indexOf('%2') >= 0").arg(frame, name)));
}

void TestPageObjects::objectsPerViewType_data()
{
    QTest::addColumn<QString>("viewType");
    // The enum travels through the data table as an int and is cast back in the test.
    QTest::addColumn<int>("view");
    QTest::newRow("dashboard") << "dashboard" << int(ViewType::Dashboard);
    QTest::newRow("parley") << "parley" << int(ViewType::Parley);
    QTest::newRow("messages") << "messages" << int(ViewType::Messages);
    QTest::newRow("other") << "other" << int(ViewType::Other);
    QTest::newRow("notifications") << "notifications" << int(ViewType::Notifications);
    QTest::newRow("reminders") << "reminders" << int(ViewType::Reminders);
    // No view type is sent here, and the tables for ViewType::None say which objects the frames
    // have nevertheless.
    QTest::newRow("not announced") << "" << int(ViewType::None);
}

// Holds the objects that a real frame has against the tables, for the top window and both frames
// alike.
void TestPageObjects::objectsPerViewType()
{
    QFETCH(QString, viewType);
    QFETCH(int, view);
    // The dashboard row uses the shared browser; the other rows open one of their own.
    const BrowserPtr browser =
        viewType.isEmpty() || viewType == QLatin1String("dashboard")
            ? (viewType.isEmpty() ? openView("", QUrl(kPhone + "/main.html")) : m_dashboard)
            : openView(viewType, QUrl(kPhone + "/main.html"));
    const QStringList expected = describedTables(ViewType(view));
    for (const char *frame : {"window", "frames[0]", "frames[1]"}) {
        // kDescribe is a function in parentheses, so appending "(frames[0])" calls it with that
        // frame's window.
        QCOMPARE(evaluate(browser, QStringLiteral("%1(%2)").arg(kDescribe, frame)).toStringList(),
                 expected);
        // Reads need no round trip: the first line of the page has the setting.
        QCOMPARE(evaluate(browser, QStringLiteral("%1.firstVersion").arg(frame)).toString(),
                 QString::fromLatin1(kVersion));
    }
    // m_dashboard must stay open, as later tests go on using it.
    if (browser != m_dashboard)
        browser->closeBrowser(true);
}

void TestPageObjects::otherPagesGetNoAnswers_data()
{
    QTest::addColumn<QString>("origin");
    QTest::newRow("another port") << kOtherPort;
    QTest::newRow("another host") << kOtherHost;
}

// These pages have the dashboard's objects, yet each use of a member has to give undefined, send
// nothing and run no callback. The model is not needed: the expected lists are all empty.
void TestPageObjects::otherPagesGetNoAnswers()
{
    QFETCH(QString, origin);
    const BrowserPtr browser = openView("dashboard", QUrl(origin + "/main.html"));
    SignalRecorder helperSignals(&m_helper);

    // Every member of every object, called, connected, read and written.
    QStringList code;
    for (const PageObjects::ObjectSpec &object : PageObjects::objectsFor(ViewType::Dashboard)) {
        for (const PageObjects::Member &member : object.members) {
            const QString path = QStringLiteral("w.%1.%2").arg(object.name, member.name);
            switch (member.kind) {
            case PageObjects::MemberKind::Function:
                // The arguments mix a string, a number, a boolean and a callback, so functions get
                // several kinds of value at once.
                code << path + "('x', 1, true, w.callbackNamed('f'))";
                break;
            case PageObjects::MemberKind::Signal:
            case PageObjects::MemberKind::SignalConnectOnly:
                code << path + ".connect(w.callbackNamed('f'))";
                break;
            case PageObjects::MemberKind::Property:
                // Adds two expressions: a plain read, and a write followed by a read. Both have to
                // give undefined, so the written 5 must not come back.
                code << path << "(" + path + " = 5, " + path + ")";
                break;
            }
        }
    }
    // All expressions form one array, and the filter leaves only real answers in it; an empty
    // array means that no member answered.
    const QString calls =
        "w.answers = [" + code.join(",\n") + "].filter(function (v) { return v !== undefined; })";
    for (const char *frame : {"window", "frames[0]"}) {
        const QList<BridgeMessage> sent = messagesOf(browser, frame, calls);
        QVERIFY2(sent.isEmpty(), qPrintable(describe(sent)));
        QCOMPARE(evaluate(browser, QStringLiteral("%1.answers.length").arg(frame)).toInt(), 0);
    }

    // Glasspane's signals reach the page's bridge, and run none of its callbacks.
    browser->sendProcessMessage(BridgeMessage("navigateToRoute").add("parley").add("/"));
    browser->sendProcessMessage(BridgeMessage("Renderer_Storage").add("k").add("v"));
    // Waits until both frames have noted the last message. Without that, empty runs could just
    // mean that the messages were still on their way.
    QVERIFY(waitFor(browser, "arrived.indexOf('Renderer_Storage') >= 0 && "
                             "frames[0].arrived.indexOf('Renderer_Storage') >= 0"));
    QVERIFY(runsOf(browser, "window").isEmpty());
    QVERIFY(runsOf(browser, "frames[0]").isEmpty());
    QCOMPARE(helperSignals.log(), QStringList());
    browser->closeBrowser(true);
}

void TestPageObjects::framesOfAnotherOriginSendNothing_data()
{
    QTest::addColumn<QString>("page");
    // The inner address is percent-encoded because kEmbed decodes everything behind the '?'.
    QTest::newRow("the phone's page, a frame of another host")
        << kPhone + "/embed.html?" + QUrl::toPercentEncoding(kOtherHost + "/attack.html");
    // The reverse case: the frame comes from the phone, but the page around it does not.
    QTest::newRow("another host's page, a frame of the phone")
        << kOtherHost + "/embed.html?" + QUrl::toPercentEncoding(kPhone + "/attack.html");
}

void TestPageObjects::framesOfAnotherOriginSendNothing()
{
    QFETCH(QString, page);
    // Made before the page opens, so signals caused during loading are logged too; messagesOf()
    // below sees only messages from its own start on.
    SignalRecorder helperSignals(&m_helper);
    const BrowserPtr browser = openView("dashboard", QUrl(page));
    // The frame posts its message after its last try, so from here on everything it attempted has
    // happened.
    QVERIFY(waitFor(browser, "window.attackDone"));
    const QList<BridgeMessage> sent = messagesOf(browser, "window", "");
    QVERIFY2(sent.isEmpty(), qPrintable(describe(sent)));
    QCOMPARE(helperSignals.log(), QStringList());
    browser->closeBrowser(true);
}

// One row is one call: the frame it is made in, the object, the function, its arguments, and the
// signals the helper then emits, written as the recorder logs them. The messages in between are
// not listed here, since the model supplies them.
void TestPageObjects::callsReachTheHelper_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("function");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QStringList>("emitted");
    const QString main = QStringLiteral("window");
    const QString w = QStringLiteral("qtWindow");
    // The values must follow the order of the addColumn() calls above.
    const auto row = [&](const char *name, const QString &frame, const QString &object,
                         const char *function, const QVariantList &arguments,
                         const QStringList &emitted) {
        QTest::newRow(name) << frame << object << function << arguments << emitted;
    };
    row("disconnect", main, w, "disconnect", {}, {"v8Disconnect()"});
    row("from a frame", "frames[1]", w, "disconnect", {}, {"v8Disconnect()"});
    // One message leads to two signals here; the test sorts both lists, so their order does not
    // count.
    row("enterprise login", main, w, "authTokenEnterpriseLogin", {"token-1"},
        {"authTokenEnterpriseLogin(token-1)", "authTokenEnterpriseRenewed(token-1)"});
    row("enterprise expired", main, w, "authTokenExpiredEnterprise", {},
        {"authTokenEnterpriseExpired()"});
    row("dashboard failed", main, w, "dashboardLoadFailed", {}, {"dashboardLoaded(false)"});
    row("own browser", main, w, "openUrlInDevedazBrowser", {"https://a.test/"},
        {"devedazHttpLinkClicked(https://a.test/)"});
    row("work browser", main, w, "openUrlInWorkBrowser", {"https://b.test/"},
        {"workHttpLinkClicked(https://b.test/)"});
    row("logout on disconnect", main, w, "setLogoutOnDisconnect", {true},
        {"logoutOnDisconnectChanged(true)"});
    row("remember me", main, w, "setRememberMeSelected", {false},
        {"rememberMeSelectedChanged(false)"});
    row("storage value as boolean", main, w, "setStorageValue", {"k", true},
        {"storageValueSet(k, true)"});
    // Takes quotes, a backslash and a character made of two UTF-16 units through JavaScript
    // source, the bridge and back.
    row("storage value beyond ASCII, from a frame", "frames[0]", w, "setStorageValue",
        {"日本", "🙂\"\\"}, {"storageValueSet(日本, 🙂\"\\)"});
    // 1.5 does not fit a 32-bit integer, so its position on the bridge is empty and no signal is
    // expected from the helper.
    row("a fraction arrives empty", main, w, "setStorageValue", {"k", 1.5}, {});
    row("null arrives empty", main, w, "setStorageValue", {"k", QVariant::fromValue(nullptr)}, {});
    row("file picker", main, w, "displayNativeFilePicker", {"/tmp/x"},
        {"displayNativeFilePicker(/tmp/x)"});
    row("file transfer", main, w, "requestNativeFileTransfer", {"n"},
        {"requestNativeFileTransfer(n)"});
    // Only two arguments are given; the third shows up as an empty string in the signal.
    row("transfer control, two", main, w, "nativeTransferControl", {"pause", 7},
        {"nativeTransferControl(pause, 7, )"});
    row("transfer control, three", main, w, "nativeTransferControl", {"resume", 7, "v"},
        {"nativeTransferControl(resume, 7, v)"});
    // 2147483648 is one more than the largest 32-bit integer, 2147483647.
    row("a number past 32 bits arrives empty", main, w, "nativeTransferControl",
        {"pause", 2147483648.0}, {});
    row("attachment", main, w, "downloadAttachment", {"https://c.test/a"},
        {"downloadAttachment(https://c.test/a)"});
    // The message is still sent, with undefined as an empty position; it is the helper that emits
    // nothing for it.
    row("ignored name", main, w, "triggerAction", {"a", 2, QVariant()}, {});
    // The callback stays in the page: the message has just the file name.
    row("save dialog", main, w, "showSaveDialogAsync", {"name.txt", callback("save")},
        {"showSaveDialogAsync(name.txt)"});
    row("folder dialog", main, w, "showSaveFolderDialogAsync", {callback("folder")},
        {"showSaveFolderDialogAsync()"});
    // The 3 is not a string and is sent as an empty text in third place; the list keeps its
    // length.
    row("context menu", main, w, "showContextMenu",
        {QVariantList{"Copy", "Paste", 3}, callback("menu")}, {});
    // 150 texts of 1500 characters each, for the limits on the number of items and on their
    // length. The model cuts by Bridge's constants, and the page has to send the same.
    QVariantList many;
    for (int i = 0; i < 150; ++i)
        many << QString(1500, QChar('a' + i % 26));
    row("context menu within its bounds", main, w, "showContextMenu", {many, callback("menu")}, {});
    const QString b = QStringLiteral("qtBrowser");
    row("open url", main, b, "openUrl", {"https://d.test/"}, {"openUrl(https://d.test/)"});
    row("start", main, b, "start", {"u", "p", "https://e.test/"}, {"start(u, p, https://e.test/)"});
    // The three missing arguments arrive as empty strings, not as a refused call.
    row("start without arguments", main, b, "start", {}, {"start(, , )"});
    row("stop", main, b, "stop", {}, {"stop()"});
    // In the model, qtSettings passes by mainWindowCall(), so this takes the general path even in
    // a main window.
    row("setting", main, "qtSettings", "setSetting", {"k", "v"}, {"settingSet(k, v)"});
}

// Follows a call over its whole way: the page's messages are compared with the model's, then the
// helper's signals with the row's list.
void TestPageObjects::callsReachTheHelper()
{
    QFETCH(QString, frame);
    QFETCH(QString, object);
    QFETCH(QString, function);
    QFETCH(QVariantList, arguments);
    QFETCH(QStringList, emitted);
    QStringList argumentsText;
    for (const QVariant &argument : arguments)
        argumentsText << js(argument);
    // For stop this gives w.qtBrowser.stop(). The callbacks get a "w." in front, so that they are
    // made by the frame under test and not by the top window, where the code is evaluated.
    const QString call =
        QStringLiteral("w.%1.%2(%3)")
            .arg(object, function, argumentsText.join(QLatin1Char(',')))
            .replace(QLatin1String("callbackNamed("), QLatin1String("w.callbackNamed("));

    // A new model per row is enough although the page is shared: what call() sends depends on its
    // arguments and the view, not on earlier calls.
    PageObjectModel model(ViewType::Dashboard, true);
    QList<BridgeMessage> expected;
    model.call(object, function, arguments, &expected);

    SignalRecorder helperSignals(&m_helper);
    const QList<BridgeMessage> sent = messagesOf(m_dashboard, frame, call);
    // Compared as text first, because a mismatch then prints names and kinds; the next line also
    // compares the values.
    QCOMPARE(describe(sent), describe(expected));
    QCOMPARE(sent, expected);
    QStringList log = helperSignals.log();
    // The rows say which signals are emitted, not in what order.
    log.sort();
    emitted.sort();
    QCOMPARE(log, emitted);
}

void TestPageObjects::readsNeedNoRoundTrip()
{
    // Sent before the page loads: the page's script has them, and the page
    // does not take them twice when the waiting messages arrive.
    const BrowserPtr browser =
        openView("parley", QUrl(kPhone + "/main.html?early"),
                 {BridgeMessage("Renderer_Storage").add("k").add("v0"),
                  BridgeMessage("Renderer_CacheSetting").add("theme").add("light")});
    // With empty code only the marker is sent, so nothing else came from the page in the meantime.
    QVERIFY(messagesOf(browser, "window", "").isEmpty());
    PageObjectModel::InitialState state;
    state.settings = {{"version", kVersion}, {"theme", "light"}};
    state.storage = {{"k", "v0"}};
    // Starts the models where the page started. Messages up to this revision are already in the
    // state and must not count as changes.
    state.revision = m_delegate->revision(browser->identifier());
    const QStringList frames{"window", "frames[0]", "frames[1]"};
    QMap<QString, std::shared_ptr<PageObjectModel>> models;
    for (const QString &frame : frames)
        models[frame] = std::make_shared<PageObjectModel>(ViewType::Parley, true, state);
    // The "?early" in the address made the page's own script connect this callback in the top
    // window, before any of the connections below.
    models["window"]->connect("qtWindow", "storageChanged", {callback("early")});
    for (const QString &frame : frames) {
        QCOMPARE(evaluate(browser, frame + ".qtWindow.getStorageValue('k')").toString(),
                 QStringLiteral("v0"));
        QCOMPARE(evaluate(browser, frame + ".qtSettings.getSetting('theme')").toString(),
                 QStringLiteral("light"));
        // Each frame gets a callback with its own name, so a run shows where it happened.
        const QVariantList connect{callback("changed " + frame)};
        evaluate(browser, QStringLiteral("%1.qtWindow.storageChanged.connect(%1.%2)")
                              .arg(frame, js(connect.first())));
        models[frame]->connect("qtWindow", "storageChanged", connect);
    }
    settle(browser, frames);
    // "early" was connected while the page's script ran, so a second delivery of the value from
    // before the load would show here as a run.
    QCOMPARE(runsOf(browser, "window"), QList<Invocation>());

    // Every context takes the messages; the storage signal says what was before.
    QList<BridgeMessage> messages{BridgeMessage("Renderer_CacheSetting").add("theme").add("dark"),
                                  BridgeMessage("Renderer_Storage").add("k").add("v1"),
                                  BridgeMessage("Renderer_Storage").add("k").add("v1"),
                                  BridgeMessage("Renderer_Storage").add("new").add("n")};
    QMap<QString, QList<Invocation>> expected;
    // A copy, because the revision is set on it after the original content has been sent.
    for (BridgeMessage message : messages) {
        browser->sendProcessMessage(message);
        // As the page gets it: with the revision.
        message.setInt(2, m_delegate->revision(browser->identifier()));
        // The same message goes to all models, just as each frame of the browser takes it for
        // itself.
        for (const QString &frame : frames)
            expected[frame] << models[frame]->deliver(message);
    }
    // The setting runs nothing. The storage messages give (k, v1, v0), (k, v1, v1) and (new, n,
    // ""): the signal runs even when the value stays the same.
    QCOMPARE(expected["frames[1]"].size(), 3);
    settle(browser, frames);
    for (const QString &frame : frames) {
        QCOMPARE(describe(runsOf(browser, frame)), describe(expected[frame]));
        QCOMPARE(evaluate(browser, frame + ".qtSettings.getSetting('theme')").toString(),
                 QStringLiteral("dark"));
        QCOMPARE(evaluate(browser, frame + ".qtWindow.getStorageValue('k')").toString(),
                 QStringLiteral("v1"));
    }

    // A later document starts with all of it.
    m_log.clear();
    // The log was cleared first, because the load end of the first document has the same text and
    // would satisfy the wait at once.
    browser->loadUrl(QUrl(kPhone + "/frame.html"));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_log.contains(QStringLiteral("loadEnd %1").arg(browser->identifier())), kWait);
    // Asks for values from before and after the first load; the new document must have the latest
    // of each.
    QCOMPARE(evaluate(browser, "[firstVersion, qtSettings.getSetting('theme'), "
                               "qtWindow.getStorageValue('new')]")
                 .toStringList(),
             QStringList({kVersion, "dark", "n"}));
    browser->closeBrowser(true);
}

// Covers the order of callbacks, double connections, and that a callback is told apart by its
// function and frame, with one model for the top window and one for the first frame.
void TestPageObjects::callbacksInOrderUntilDisconnected()
{
    const BrowserPtr browser = openView("messages", QUrl(kPhone + "/main.html"));
    PageObjectModel main(ViewType::Messages, true);
    PageObjectModel frame(ViewType::Messages, true);
    // Connects in the page and in the model in one step, so the two cannot drift apart.
    const auto connectIn = [&](const QString &where, PageObjectModel &model, const QString &id,
                               const QString &object, const QString &signal) {
        evaluate(browser, QStringLiteral("%1.%2.%3.connect(%1.callbackNamed('%4'))")
                              .arg(where, object, signal, id));
        model.connect(object, signal, {callback(id)});
    };
    connectIn("window", main, "f", "qtWindow", "navigateToRoute");
    connectIn("window", main, "g", "qtWindow", "navigateToRoute");
    // The second connection of "f" is intended: it has to run twice, once before and once after
    // "g".
    connectIn("window", main, "f", "qtWindow", "navigateToRoute");
    connectIn("window", main, "p", "qtPage", "httpLinkClicked");
    connectIn("frames[0]", frame, "h", "qtWindow", "navigateToRoute");

    QList<Invocation> expectedMain, expectedFrame;
    // Both frames take every message, so each model must be given it, even one that has nothing
    // connected.
    const auto deliver = [&](const BridgeMessage &message) {
        browser->sendProcessMessage(message);
        expectedMain << main.deliver(message);
        expectedFrame << frame.deliver(message);
    };
    deliver(BridgeMessage("navigateToRoute").add("parley").add("/r"));
    // An empty position is left out of the callbacks' arguments.
    deliver(BridgeMessage("httpLinkClicked").add(qint32(5)).addEmpty().add("https://x.test/"));

    // f goes; h, disconnected through another frame's object, stays.
    evaluate(browser, "qtWindow.navigateToRoute.disconnect(callbackNamed('f'))");
    // Removes both entries of "f", as the page's single disconnect call is expected to do.
    main.disconnect("qtWindow", "navigateToRoute", {callback("f")});
    evaluate(browser, "qtWindow.navigateToRoute.disconnect(frames[0].callbackNamed('h'))");
    deliver(BridgeMessage("navigateToRoute").add("messages").add("/s"));
    // f, g, f for the first route, p for the link and g for the second route make five; the
    // frame's h runs for both routes.
    QCOMPARE(expectedMain.size(), 5);
    QCOMPARE(expectedFrame.size(), 2);

    settle(browser, {"window", "frames[0]"});
    QCOMPARE(describe(runsOf(browser, "window")), describe(expectedMain));
    QCOMPARE(describe(runsOf(browser, "frames[0]")), describe(expectedFrame));
    browser->closeBrowser(true);
}

// Goes through both directions: a page's write up to the helper and on to the other frames, then
// Glasspane's properties down to the page with their change signals.
void TestPageObjects::propertyWrites()
{
    const BrowserPtr browser = openView("other", QUrl(kPhone + "/main.html"));
    PageObjectModel model(ViewType::Other, true);

    QList<BridgeMessage> expected;
    model.write("qtWindow", "personalTokenExpiry", 120, &expected);
    QList<BridgeMessage> sent =
        messagesOf(browser, "window", "w.qtWindow.personalTokenExpiry = 120");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().name(), QStringLiteral("QtProperties"));
    // Compared as JSON documents, since the order of members or the spacing in the text does not
    // matter.
    QCOMPARE(QJsonDocument::fromJson(sent.first().stringAt(0).toUtf8()),
             QJsonDocument::fromJson(expected.first().stringAt(0).toUtf8()));
    // The helper has taken the value by the time messagesOf() returns, because the client passes a
    // message on before the later marker arrives.
    QCOMPARE(m_helper.properties()->personalTokenExpiry, 120);
    // The same value again: nothing; the page's other frames see the value.
    QVERIFY(messagesOf(browser, "window", "w.qtWindow.personalTokenExpiry = 120").isEmpty());
    // The other frame learns of the value by a message, so this has to wait instead of reading
    // once.
    QVERIFY(waitFor(browser, "frames[1].qtWindow.personalTokenExpiry === 120"));
    // "active" is not the page's to write; a fraction is cut to its integer.
    QVERIFY(messagesOf(browser, "frames[1]", "w.qtBrowser.active = true").isEmpty());
    // The write is ignored without an error, and reading still gives the old value.
    QCOMPARE(evaluate(browser, "qtBrowser.active").toBool(), false);
    sent = messagesOf(browser, "frames[1]", "w.qtWindow.personalTokenExpiry = 7.9");
    QCOMPARE(sent.size(), 1);
    // The page sends 7 for 7.9, as intValue() in the model cuts it.
    QCOMPARE(m_helper.properties()->personalTokenExpiry, 7);
    model.write("qtWindow", "personalTokenExpiry", 7.9, &expected);

    // Glasspane's properties: the change signals run in every frame, once.
    for (const char *where : {"window", "frames[0]"}) {
        evaluate(browser, QStringLiteral("%1.qtWindow.limitedConnectivityChanged.connect("
                                         "%1.callbackNamed('limited')); "
                                         "%1.qtBrowser.activeChanged.connect("
                                         "%1.callbackNamed('active'))")
                              .arg(where));
    }
    // One model stands for both frames, as they have the same connections and take the same
    // messages.
    model.connect("qtWindow", "limitedConnectivityChanged", {callback("limited")});
    model.connect("qtBrowser", "activeChanged", {callback("active")});
    QtWindowProperties glasspane;
    glasspane.limitedConnectivity = true;
    glasspane.browserHelperActive = true;
    glasspane.locale = QStringLiteral("ja_JP");
    BridgeMessage message =
        BridgeMessage("QtProperties").add(QString::fromUtf8(glasspane.toJson()));
    browser->sendProcessMessage(message);
    browser->sendProcessMessage(message); // the same again: no signal
    // The model is given the stamp that the page's copy carries; position 1 is where deliver()
    // looks for the revision of QtProperties.
    message.setInt(1, m_delegate->revision(browser->identifier()));
    const QList<Invocation> runs = model.deliver(message);
    // One run for limitedConnectivity and one for active. The new locale has no change signal in
    // the model.
    QCOMPARE(runs.size(), 2);
    settle(browser, {"window", "frames[0]"});
    for (const char *where : {"window", "frames[0]"}) {
        QCOMPARE(evaluate(browser, QStringLiteral("%1.qtWindow.locale").arg(where)).toString(),
                 QStringLiteral("ja_JP"));
        QCOMPARE(describe(runsOf(browser, where)), describe(runs));
        // personalTokenExpiry is 0 again, not 7, because Glasspane's message replaces the whole
        // property set. Numbers come back from the page as doubles, hence 0.0.
        QCOMPARE(evaluate(browser, QStringLiteral("[%1.qtWindow.limitedConnectivity, "
                                                  "%1.qtBrowser.active, "
                                                  "%1.qtWindow.personalTokenExpiry]")
                                       .arg(where))
                     .toList(),
                 QVariantList({true, true, 0.0}));
    }
    browser->closeBrowser(true);
}

// Follows the callbacks that are handed over with a call and run later: the context menu's, which
// may run many times, and those of the two dialogs, which run at most once.
void TestPageObjects::asynchronousFunctionsGetTheirCallbacks()
{
    const BrowserPtr browser = openView("dashboard", QUrl(kPhone + "/main.html"));
    PageObjectModel model(ViewType::Dashboard, true);
    QList<Invocation> expected;
    // Makes the call in the page and in the model and compares the messages at once; the runs are
    // gathered in expected and compared at the end.
    const auto call = [&](const char *function, const QVariantList &arguments) {
        QStringList text;
        for (const QVariant &argument : arguments)
            text << js(argument);
        QList<BridgeMessage> wanted;
        model.call("qtWindow", function, arguments, &wanted);
        const QList<BridgeMessage> sent = messagesOf(
            browser, "window",
            QStringLiteral("w.qtWindow.%1(%2)").arg(function, text.join(QLatin1Char(','))));
        QCOMPARE(sent, wanted);
    };
    // Order counts: expected grows in the order in which the messages are sent to the page.
    const auto deliver = [&](const BridgeMessage &message) {
        browser->sendProcessMessage(message);
        expected << model.deliver(message);
    };
    evaluate(browser, "qtWindow.contextMenuClosed.connect(callbackNamed('closed'))");
    model.connect("qtWindow", "contextMenuClosed", {callback("closed")});

    // The menu's callback runs for every choice until the menu closes.
    call("showContextMenu", {QVariantList{"Copy", "Paste"}, callback("menu")});
    call("showContextMenu", {"not an array", callback("other")}); // ignored, "menu" stays
    deliver(BridgeMessage("ctxMenuClicked").add(qint32(1)));
    deliver(BridgeMessage("ctxMenuClicked").add(qint32(0)));
    // A string is not taken for an index, even when it reads like one.
    deliver(BridgeMessage("ctxMenuClicked").add("1")); // not an index
    // Clears the menu's callback and still runs "closed", which is connected to the signal itself;
    // the click after it therefore runs nothing.
    deliver(BridgeMessage("contextMenuClosed").add(qint32(0)));
    deliver(BridgeMessage("ctxMenuClicked").add(qint32(1)));

    // A cancelled save dialog calls nothing back, and drops the callback.
    call("showSaveDialogAsync", {"a.txt", callback("save")});
    deliver(BridgeMessage("showSaveDialogAsyncResult").add(""));
    // Comes after the cancelled answer has used up the callback, so this path must not reach
    // "save".
    deliver(BridgeMessage("showSaveDialogAsyncResult").add("/tmp/late.txt"));
    call("showSaveDialogAsync", {"b.txt", callback("save again")});
    deliver(BridgeMessage("showSaveDialogAsyncResult").add("/tmp/b.txt"));

    // Two folder dialogs before an answer: the second callback answers.
    call("showSaveFolderDialogAsync", {callback("first folder")});
    call("showSaveFolderDialogAsync", {callback("second folder")});
    deliver(BridgeMessage("showSaveFolderDialogAsyncResult").add("/tmp/folder"));

    // menu(1), menu(0), closed(0), "save again" with its path and "second folder" with its path.
    QCOMPARE(expected.size(), 5);
    settle(browser, {"window"});
    QCOMPARE(describe(runsOf(browser, "window")), describe(expected));
    browser->closeBrowser(true);
}

// A callback removes a sibling frame while a signal is being handed to the frames. The remaining
// frame must still get the signal, and no script error may appear.
void TestPageObjects::frameRemovedMidDelivery()
{
    const BrowserPtr browser = openView("dashboard", QUrl(kPhone + "/main.html"));
    // The second frame is kept in window.two, because its index in frames moves from 1 to 0 once
    // the first one is gone. Whether "one" still runs is left open: its frame may be removed
    // before its turn.
    evaluate(browser, "window.two = frames[1]; "
                      "qtWindow.moduleStart.connect(function () { "
                      "    document.getElementById('one').remove(); runs.push(['remover']); }); "
                      "frames[0].qtWindow.moduleStart.connect(frames[0].callbackNamed('one')); "
                      "two.qtWindow.moduleStart.connect(two.callbackNamed('two'));");
    browser->sendProcessMessage(BridgeMessage("moduleStart").add("parley"));
    QVERIFY(waitFor(browser, "two.runs.length === 1"));
    QCOMPARE(describe(runsOf(browser, "window")), QStringLiteral("remover()"));
    QCOMPARE(describe(runsOf(browser, "two")), QStringLiteral("two(parley)"));
    // Looked at before the second moduleStart, for which the remover runs again and no longer
    // finds the frame.
    QCOMPARE(evaluate(browser, "errors.concat(two.errors)").toStringList(), QStringList());
    QVERIFY2(m_client->consoleLines.filter("Uncaught").isEmpty(),
             qPrintable(m_client->consoleLines.join('\n')));
    // The frame that remains still takes signals.
    browser->sendProcessMessage(BridgeMessage("moduleStart").add("messages"));
    QVERIFY(waitFor(browser, "two.runs.length === 2"));
    browser->closeBrowser(true);
}

void TestPageObjects::toastsAskForTheirHeight_data()
{
    QTest::addColumn<QString>("viewType");
    QTest::addColumn<QString>("object");
    QTest::newRow("notifications") << "notifications"
                                   << "qtNotificationWindow";
    QTest::newRow("reminders") << "reminders"
                               << "qtReminderWindow";
}

// Checks the small windows, whose requestHeight is the one function with a default value and the
// page's scale factor added to its message.
void TestPageObjects::toastsAskForTheirHeight()
{
    QFETCH(QString, viewType);
    QFETCH(QString, object);
    const BrowserPtr browser = openView(viewType, QUrl(kPhone + "/toast.html"));
    const ViewType view =
        viewType == QLatin1String("notifications") ? ViewType::Notifications : ViewType::Reminders;
    PageObjectModel model(view, true);
    QList<BridgeMessage> expected;
    model.call(object, "requestHeight", {120}, &expected);
    // Without an argument the model asks for a height of 300.
    model.call(object, "requestHeight", {}, &expected);
    model.call(object, "itemClicked", {"https://f.test/", true}, &expected);
    // Pins the message's exact form once without the model: the height, then the scale factor
    // "1.0" that the model has by default.
    QCOMPARE(expected.first(), BridgeMessage("requestHeight").add(qint32(120)).add("1.0"));
    QCOMPARE(messagesOf(browser, "window",
                        QStringLiteral("w.%1.requestHeight(120); w.%1.requestHeight(); "
                                       "w.%1.itemClicked('https://f.test/', true)")
                            .arg(object)),
             expected);

    // "isMac" reads false and stays so.
    QCOMPARE(evaluate(browser, QStringLiteral("%1.isMac = true; %1.isMac").arg(object)),
             QVariant(false));
    evaluate(browser, QStringLiteral("%1.authTokenEnterpriseExpiryWarning.connect("
                                     "callbackNamed('warning'))")
                          .arg(object));
    model.connect(object, "authTokenEnterpriseExpiryWarning", {callback("warning")});
    // Has no revision, so the model takes it as new and runs the callback connected under its
    // name.
    const BridgeMessage warning = BridgeMessage("authTokenEnterpriseExpiryWarning").add(5000);
    browser->sendProcessMessage(warning);
    const QList<Invocation> runs = model.deliver(warning);
    settle(browser, {"window"});
    QCOMPARE(describe(runsOf(browser, "window")), describe(runs));
    browser->closeBrowser(true);
}

// Proves by the operating system that the engine really started the program set in main(), not its
// own one.
void TestPageObjects::renderProcessesRunGlassling()
{
    const QString program = QDir(qEnvironmentVariable("VANTOR_BIN_DIR")).filePath("glassling");
    auto *view = qobject_cast<QWebEngineView *>(m_dashboard->view());
    QVERIFY(view);
    // 0 would mean that the page has no render process at this moment.
    const qint64 pid = view->page()->renderProcessPid();
    QVERIFY(pid > 0);
    // Linux links /proc/<pid>/exe to the file a process runs. That link names the real file, so
    // the expected path has its symbolic links resolved too.
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(),
             QFileInfo(program).canonicalFilePath());
    // The render process took "--touch-events=enabled": pages see touch events.
    QCOMPARE(evaluate(m_dashboard, "'ontouchstart' in window").toBool(), true);
}

// Started by hand, the program has no "--type=" switch and must end by itself instead of waiting
// for an engine.
void TestPageObjects::glasslingAloneEndsAtOnce()
{
    QProcess glassling;
    glassling.start(QDir(qEnvironmentVariable("VANTOR_BIN_DIR")).filePath("glassling"),
                    QStringList());
    QVERIFY(glassling.waitForFinished(kWait));
    QCOMPARE(glassling.exitStatus(), QProcess::NormalExit);
    // The program returns -1, and of an exit value only the low eight bits are passed on: 255.
    QCOMPARE(glassling.exitCode(), 255);
}

// Written out in place of QTEST_MAIN, because the steps above the application object have to come
// before it and before the engine starts.
int main(int argc, char **argv)
{
    qRegisterMetaType<BridgeMessage>();
    // Qt WebEngine needs shared OpenGL contexts, and this attribute takes effect only when set
    // before the application object is made.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Xvfb has no GL.
    WebEngineBackend::appendChromiumSwitch(QStringLiteral("disable-gpu"));
    // Without glassling the engine would run its own sub-process program and the tests would say
    // nothing about this one, so they do not start.
    if (!Glassling::useAsEngineSubProcess(qEnvironmentVariable("VANTOR_BIN_DIR")))
        return 1;
    QApplication app(argc, argv);
    TestPageObjects test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pageobjects.moc"
