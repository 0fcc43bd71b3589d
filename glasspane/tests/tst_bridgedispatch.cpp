// The bridge's name table, the dispatcher that turns page messages into Qt
// signals, and the window properties that travel as "QtProperties".
#include "BridgeMessages.h"
#include "QtWindowHelper.h"
#include "qt/SignalRecorder.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QtTest>

namespace {

// Host, scheme and port of the page must fit this host, or the rows of dispatch() that expect
// signals would get none.
const QString kPhoneHost = QStringLiteral("fd00::1");
const QUrl kPhonePage(QStringLiteral("https://[fd00::1]:2708/tesselcore/dashboard"));

// handleMessage() judges the sender by the source URL. The message comes by value, so the caller's
// own copy stays unmarked.
BridgeMessage fromPage(BridgeMessage message, const QUrl &page = kPhonePage)
{
    message.setSourceUrl(page);
    return message;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot with a _data()
// partner once for each row of it. The tests build their own helper or properties object, so no
// state passes from one row to the next.
class TestBridgeDispatch : public QObject
{
    Q_OBJECT

private slots:
    void tableEncodesAndDecodesEveryName();
    void tableChecksArguments_data();
    void tableChecksArguments();

    void dispatch_data();
    void dispatch();
    void onlyThePhonesPagesReachSignals_data();
    void onlyThePhonesPagesReachSignals();
    void contextMenuEntriesWithinBounds_data();
    void contextMenuEntriesWithinBounds();

    void propertiesJsonOfAFreshObject();
    void propertiesRoundTrip();
    void propertiesSignalsInOrder();
    void propertiesFromEmptyObject();
    void propertiesBadInput_data();
    void propertiesBadInput();
    void propertiesSentOnlyWhenChanged();

private:
    // Not a slot, so Qt Test does not take it for a test.
    QStringList emitted(QtWindowHelper &helper, const BridgeMessage &message);
};

// ---- the table ---------------------------------------------------------------

// A message that fits the row's pattern, with every optional position given.
static BridgeMessage sampleFor(const Bridge::MessageSpec &shape)
{
    BridgeMessage message = Bridge::message(shape.name);
    // The letters s and t both get a string, which satisfies either kind, i gets an integer and b
    // a boolean: a pattern "si" gives ("text", 42). A '*' ends the walk, and other characters add
    // no argument, so they do not shift the positions.
    for (const char *p = shape.arguments; *p && *p != '*'; ++p) {
        switch (*p) {
        case 's':
        case 't':
            message.add("text");
            break;
        case 'i':
            message.add(qint32(42));
            break;
        case 'b':
            message.add(true);
            break;
        default:
            break;
        }
    }
    return message;
}

void TestBridgeDispatch::tableEncodesAndDecodesEveryName()
{
    QSet<QString> names;
    for (const Bridge::MessageSpec &shape : Bridge::table()) {
        const QString name = Bridge::nameText(shape.name);
        // A name may stand in one row only, even if two rows differed in direction.
        QVERIFY2(!names.contains(name), qPrintable(name));
        names.insert(name);
        // Comparing addresses proves that the lookup by enum value gives this very row and not an
        // equal copy.
        QCOMPARE(&Bridge::shape(shape.name), &shape);

        const BridgeMessage sample = sampleFor(shape);
        BridgeMessage decoded;
        QString error;
        // The sample goes through the wire form first, so the checks below work on a message as it
        // arrives.
        QVERIFY2(BridgeMessage::fromWire(sample.toWire(), decoded, error), qPrintable(error));
        QCOMPARE(decoded, sample);
        // A row must be found in the directions it travels and give null in the other, so a page
        // cannot send a name meant only for pages.
        for (const auto direction : {Bridge::Direction::ToPage, Bridge::Direction::FromPage}) {
            const bool travels =
                shape.direction == Bridge::Direction::Both || shape.direction == direction;
            const Bridge::MessageSpec *found = Bridge::find(decoded.name(), direction);
            QCOMPARE(found, travels ? &shape : nullptr);
        }
        QString problem;
        QVERIFY2(Bridge::conforms(shape, decoded, problem), qPrintable(name + ": " + problem));
    }
    // The names are distinct, so this is also the number of rows; adding or removing a message
    // means changing it.
    QCOMPARE(names.size(), 53);
    // Lookup minds the case: the capital S must not match a name in small letters.
    QVERIFY(!Bridge::find(QStringLiteral("Show"), Bridge::Direction::FromPage));
    bool ok = false;
    QCOMPARE(Bridge::viewTypeName(QStringLiteral("reminders"), &ok), Bridge::Name::Reminders);
    QVERIFY(ok);
    // ok is still true from the call above, so this also shows that a failure sets it to false.
    // The name is a message of the table but no view type.
    Bridge::viewTypeName(QStringLiteral("QtProperties"), &ok);
    QVERIFY(!ok);
}

void TestBridgeDispatch::tableChecksArguments_data()
{
    QTest::addColumn<BridgeMessage>("message");
    QTest::addColumn<QString>("problem"); // empty: conforms

    QTest::newRow("text takes a boolean")
        << BridgeMessage("setStorageValue").add("k").add(true) << QString();
    // Positions count from 0. The first argument fits, so the report is about the second one,
    // position 1.
    QTest::newRow("text refuses an integer")
        << BridgeMessage("setStorageValue").add("k").add(qint32(1)) << "position 1 is not text";
    QTest::newRow("a missing position")
        << BridgeMessage("setStorageValue").add("k") << "position 1 is missing";
    // An argument added empty counts as present but of the wrong kind; one never added is reported
    // as missing.
    QTest::newRow("an empty position")
        << BridgeMessage("openUrl").addEmpty() << "position 0 is not text";
    QTest::newRow("a string refuses a boolean")
        << BridgeMessage("QtProperties").add(true) << "position 0 is not a string";
    QTest::newRow("optional positions may be missing") << BridgeMessage("start") << QString();
    // An optional position may be left out, but once given it is checked like the others.
    QTest::newRow("an optional position keeps its kind")
        << BridgeMessage("start").add("u").add(qint32(3)) << "position 1 is not text";
    // The pattern of setSetting ends after two positions, so the integer behind them is not looked
    // at.
    QTest::newRow("positions past the pattern are ignored")
        << BridgeMessage("setSetting").add("k").add("v").add(qint32(9)) << QString();
    QTest::newRow("ignored names take anything")
        << BridgeMessage("setLocale").addEmpty().add(qint32(1)) << QString();
    QTest::newRow("an integer refuses a string")
        << BridgeMessage("nativeTransferControl").add("cancel").add("7")
        << "position 1 is not an integer";
}

void TestBridgeDispatch::tableChecksArguments()
{
    QFETCH(BridgeMessage, message);
    QFETCH(QString, problem);
    // Rows must use names a page may send; another name gives null here and stops the test before
    // the pointer is used.
    const Bridge::MessageSpec *shape = Bridge::find(message.name(), Bridge::Direction::FromPage);
    QVERIFY(shape);
    QString found;
    // Verdict and text have to agree: a message that conforms leaves the text empty, a refused one
    // gives the exact wording.
    QCOMPARE(Bridge::conforms(*shape, message, found), problem.isEmpty());
    QCOMPARE(found, problem);
}

// ---- the dispatcher ----------------------------------------------------------

QStringList TestBridgeDispatch::emitted(QtWindowHelper &helper, const BridgeMessage &message)
{
    // The recorder has to listen before the message is handled. The log is read without running an
    // event loop, so the signals must come during the call itself.
    SignalRecorder recorder(&helper);
    helper.handleMessage(message);
    return recorder.log();
}

void TestBridgeDispatch::dispatch_data()
{
    QTest::addColumn<BridgeMessage>("message");
    // An entry is one signal with its arguments as the recorder writes them. The order counts, and
    // an empty list means that no signal may come.
    QTest::addColumn<QStringList>("expected");

    // The typed parameter lets a row give its signals as a braced list, which the << operator
    // would not accept.
    const auto row = [](const char *tag, const BridgeMessage &m, const QStringList &s) {
        QTest::newRow(tag) << m << s;
    };
    row("disconnect", BridgeMessage("disconnect"), {"v8Disconnect()"});
    row("enterprise login: login, then renewed",
        BridgeMessage("authTokenEnterpriseLogin").add("tok"),
        {"authTokenEnterpriseLogin(tok)", "authTokenEnterpriseRenewed(tok)"});
    row("enterprise token expired", BridgeMessage("authTokenExpiredEnterprise"),
        {"authTokenEnterpriseExpired()"});
    // A failed load shares the signal of a successful one and differs only in the value; the
    // properties row further down gives true.
    row("dashboard failed", BridgeMessage("dashboardLoadFailed"), {"dashboardLoaded(false)"});
    row("desktop browser link", BridgeMessage("openUrlInDevedazBrowser").add("https://a.test/"),
        {"devedazHttpLinkClicked(https://a.test/)"});
    row("work browser link", BridgeMessage("openUrlInWorkBrowser").add("https://b.test/"),
        {"workHttpLinkClicked(https://b.test/)"});
    row("logout on disconnect", BridgeMessage("setLogoutOnDisconnect").add(true),
        {"logoutOnDisconnectChanged(true)"});
    row("remember me", BridgeMessage("setRememberMeSelected").add(false),
        {"rememberMeSelectedChanged(false)"});
    row("storage value, a boolean as text", BridgeMessage("setStorageValue").add("k").add(true),
        {"storageValueSet(k, true)"});
    row("save dialog", BridgeMessage("showSaveDialogAsync").add("a.txt"),
        {"showSaveDialogAsync(a.txt)"});
    row("folder dialog", BridgeMessage("showSaveFolderDialogAsync"),
        {"showSaveFolderDialogAsync()"});
    row("file picker", BridgeMessage("displayNativeFilePicker").add("/d"),
        {"displayNativeFilePicker(/d)"});
    row("native transfer", BridgeMessage("requestNativeFileTransfer").add("n"),
        {"requestNativeFileTransfer(n)"});
    // The signal's last argument is filled only when the message has exactly three: with two or
    // four it stays empty.
    row("transfer control, two arguments",
        BridgeMessage("nativeTransferControl").add("cancel").add(qint32(7)),
        {"nativeTransferControl(cancel, 7, )"});
    row("transfer control, three arguments",
        BridgeMessage("nativeTransferControl").add("rate").add(qint32(7)).add("5"),
        {"nativeTransferControl(rate, 7, 5)"});
    row("transfer control, four arguments",
        BridgeMessage("nativeTransferControl").add("rate").add(qint32(7)).add("5").add("x"),
        {"nativeTransferControl(rate, 7, )"});
    // The integer at position 1 is required, so the message is dropped, not completed with a
    // default.
    row("transfer control, one argument", BridgeMessage("nativeTransferControl").add("cancel"), {});
    row("attachment", BridgeMessage("downloadAttachment").add("/f/1"),
        {"downloadAttachment(/f/1)"});
    // Optional arguments that were not given arrive as empty strings, so the signal keeps its
    // three arguments.
    row("work browser start, nothing given", BridgeMessage("start"), {"start(, , )"});
    row("work browser start, one given", BridgeMessage("start").add("user"), {"start(user, , )"});
    row("work browser start, all given", BridgeMessage("start").add("u").add("p").add("https://w/"),
        {"start(u, p, https://w/)"});
    row("work browser stop", BridgeMessage("stop"), {"stop()"});
    row("open url", BridgeMessage("openUrl").add("https://c.test/"), {"openUrl(https://c.test/)"});
    row("setting, a third argument ignored", BridgeMessage("setSetting").add("k").add("v").add("x"),
        {"settingSet(k, v)"});
    // In a new helper the flag is false, so true is a change and gives a signal. The fields left
    // out already have their defaults and stay silent.
    row("properties: dashboard loaded",
        BridgeMessage("QtProperties").add(R"({"dashboardIsLoaded": true})"),
        {"dashboardLoaded(true)"});
    for (const char *ignored : {"triggerAction", "setCurrentFrame", "setLocale",
                                "setLimitedConnectivity", "setLoginToken"})
        QTest::newRow(ignored) << BridgeMessage(ignored).add("x").add(qint32(1)) << QStringList();
    row("a window message the handlers take", BridgeMessage("show"), {});
    // Malformed: logged and dropped.
    row("unknown name", BridgeMessage("eraseEverything").add("x"), {});
    // The helper has a signal of this name too; a page must not be able to set it off by sending
    // the message.
    row("a name that only goes to pages", BridgeMessage("authTokenPersonalRenewed"), {});
    row("missing position", BridgeMessage("authTokenEnterpriseLogin"), {});
    row("wrong kind", BridgeMessage("setLogoutOnDisconnect").add("yes"), {});
    row("an integer where text goes", BridgeMessage("openUrl").add(qint32(5)), {});
    row("an empty position where text goes", BridgeMessage("openUrl").addEmpty(), {});
    // A lone brace passes the check for a string and fails only when it is parsed as JSON, a later
    // step than in the rows above.
    row("properties that are not JSON", BridgeMessage("QtProperties").add("{"), {});
}

void TestBridgeDispatch::dispatch()
{
    QFETCH(BridgeMessage, message);
    QFETCH(QStringList, expected);
    QtWindowHelper helper;
    // Without a phone host the helper drops the message, and the rows that expect nothing would
    // then pass for the wrong reason.
    helper.setPhoneHost(kPhoneHost);
    QCOMPARE(emitted(helper, fromPage(message)), expected);
}

void TestBridgeDispatch::onlyThePhonesPagesReachSignals_data()
{
    QTest::addColumn<QString>("phoneHost");
    QTest::addColumn<QUrl>("page");
    QTest::addColumn<bool>("reaches");

    QTest::newRow("the phone's page") << kPhoneHost << kPhonePage << true;
    // Both spellings mean the IPv6 address fd00::1, so hosts have to be compared as addresses and
    // not as text.
    QTest::newRow("another form of the same address")
        << QStringLiteral("FD00:0:0::1") << kPhonePage << true;
    // Host names do not depend on case, and QUrl itself turns the page's host into small letters.
    QTest::newRow("a host name in capitals")
        << QStringLiteral("Phone.Test") << QUrl("https://phone.test:2708/") << true;
    QTest::newRow("another port") << kPhoneHost << QUrl("https://[fd00::1]:2710/") << false;
    // An https URL without a port means 443, which is not the phone's 2708.
    QTest::newRow("no port") << kPhoneHost << QUrl("https://[fd00::1]/") << false;
    QTest::newRow("plain http") << kPhoneHost << QUrl("http://[fd00::1]:2708/") << false;
    QTest::newRow("another host") << kPhoneHost << QUrl("https://[fd00::2]:2708/") << false;
    // The whole host must match; a test for the beginning alone would let this page through.
    QTest::newRow("a host that only starts alike")
        << QStringLiteral("phone.test") << QUrl("https://phone.test.evil:2708/") << false;
    // Until a host is set, no page counts as the phone's.
    QTest::newRow("no phone host yet") << QString() << kPhonePage << false;
    QTest::newRow("no page") << kPhoneHost << QUrl() << false;
}

void TestBridgeDispatch::onlyThePhonesPagesReachSignals()
{
    QFETCH(QString, phoneHost);
    QFETCH(QUrl, page);
    QFETCH(bool, reaches);
    QtWindowHelper helper;
    helper.setPhoneHost(phoneHost);
    // Has to be set up before the message is handled. It keeps the warning out of the output and
    // also demands it: the test fails if the warning does not come.
    if (!reaches)
        QTest::ignoreMessage(QtWarningMsg,
                             "[QtWindowHelper::handleMessage] disconnect dropped: not from a "
                             "page of the phone");
    // The message needs no arguments, so a drop can only come from its source.
    QCOMPARE(emitted(helper, fromPage(BridgeMessage("disconnect"), page)),
             reaches ? QStringList{"v8Disconnect()"} : QStringList());
}

// ---- the window properties ---------------------------------------------------

void TestBridgeDispatch::contextMenuEntriesWithinBounds_data()
{
    QTest::addColumn<BridgeMessage>("message");
    QTest::addColumn<QStringList>("entries");
    // Exactly as long as allowed: it must come back whole, and with "tail" added it must be cut
    // back to this.
    const QString longest(Bridge::kMaxContextMenuItemLength, QLatin1Char('a'));
    // A pair whose second half would lie past the bound: the whole pair goes.
    const QString pairAtTheBound =
        QString(Bridge::kMaxContextMenuItemLength - 1, QLatin1Char('b')) +
        QString::fromUtf8("🙂");
    BridgeMessage many("showContextMenu");
    QStringList first;
    // Five entries more than allowed go in; the first ones must come back in their order and the
    // rest be dropped.
    for (int i = 0; i < Bridge::kMaxContextMenuItems + 5; ++i) {
        many.add(QString::number(i));
        if (i < Bridge::kMaxContextMenuItems)
            first << QString::number(i);
    }
    QTest::newRow("plain") << BridgeMessage("showContextMenu").add("Copy").add("Paste")
                           << QStringList{"Copy", "Paste"};
    // Entries that are not text become empty strings and keep their place, so those after them do
    // not move up.
    QTest::newRow("not texts") << BridgeMessage("showContextMenu").add(qint32(3)).addEmpty()
                               << QStringList{"", ""};
    QTest::newRow("longest kept") << BridgeMessage("showContextMenu").add(longest)
                                  << QStringList{longest};
    QTest::newRow("too long") << BridgeMessage("showContextMenu").add(longest + "tail")
                              << QStringList{longest};
    // With a bound of 10 this would be 9 letters and a pair of two units, 11 in all. A cut at 10
    // would leave half a pair, so 9 units remain.
    QTest::newRow("cut before a surrogate pair")
        << BridgeMessage("showContextMenu").add(pairAtTheBound)
        << QStringList{pairAtTheBound.left(Bridge::kMaxContextMenuItemLength - 1)};
    QTest::newRow("too many") << many << first;
}

void TestBridgeDispatch::contextMenuEntriesWithinBounds()
{
    QFETCH(BridgeMessage, message);
    QFETCH(QStringList, entries);
    QCOMPARE(Bridge::contextMenuEntries(message), entries);
}

void TestBridgeDispatch::propertiesJsonOfAFreshObject()
{
    QtWindowProperties properties;
    const QJsonObject object = QJsonDocument::fromJson(properties.toJson()).object();
    // Six flags, two strings and one number. A new property has to be counted here and given its
    // default below.
    QCOMPARE(object.size(), 9);
    for (const char *flag : {"dashboardIsLoaded", "limitedConnectivity", "passwordProtected",
                             "logoutOnDisconnect", "rememberMeSelected", "browserHelperActive"})
        QCOMPARE(object.value(QLatin1String(flag)), QJsonValue(false));
    QCOMPARE(object.value("locale"), QJsonValue(""));
    QCOMPARE(object.value("fileManagerTransfers"), QJsonValue(""));
    QCOMPARE(object.value("personalTokenExpiry"), QJsonValue(0));
}

// Gives each field a value other than its default, so that one lost or reset on the way shows up.
// The texts go beyond ASCII, and the emoji takes a surrogate pair, to try the conversions between
// UTF-8 and UTF-16.
static void fillAll(QtWindowProperties &p)
{
    p.dashboardIsLoaded = true;
    p.locale = QStringLiteral("zh_TW 繁體");
    // The smallest 32-bit integer, written as a difference because 2147483648 alone does not fit
    // an int.
    p.personalTokenExpiry = -2147483647 - 1;
    p.limitedConnectivity = true;
    p.passwordProtected = true;
    p.logoutOnDisconnect = true;
    p.rememberMeSelected = true;
    p.browserHelperActive = true;
    p.fileManagerTransfers = QStringLiteral("2 of 3 übertragen 🙂");
}

// Copies the values, so a list taken earlier is not touched by later changes. A field missing here
// goes unchecked in the round trip and the bad input tests.
static QList<QVariant> fields(const QtWindowProperties &p)
{
    return {p.dashboardIsLoaded,   p.locale,
            p.personalTokenExpiry, p.limitedConnectivity,
            p.passwordProtected,   p.logoutOnDisconnect,
            p.rememberMeSelected,  p.browserHelperActive,
            p.fileManagerTransfers};
}

void TestBridgeDispatch::propertiesRoundTrip()
{
    QtWindowProperties sent;
    fillAll(sent);
    // Through the bridge message and its wire form, as it travels.
    BridgeMessage message = Bridge::message(Bridge::Name::QtProperties)
                                .add(toCefString(QString::fromUtf8(sent.toJson())));
    BridgeMessage arrived;
    QString error;
    QVERIFY(BridgeMessage::fromWire(message.toWire(), arrived, error));
    QtWindowProperties received;
    QVERIFY(received.fromJson(toQString(arrived.stringAt(0)).toUtf8()));
    QCOMPARE(fields(received), fields(sent));
    // And back.
    QtWindowProperties again;
    // What was read must also be written again without loss, not just be stored correctly.
    QVERIFY(again.fromJson(received.toJson()));
    QCOMPARE(fields(again), fields(sent));
}

void TestBridgeDispatch::propertiesSignalsInOrder()
{
    QtWindowProperties properties;
    QStringList order;
    connect(&properties, &QtWindowProperties::signal_dashboardLoaded,
            [&](bool v) { order << QStringLiteral("loaded %1").arg(v); });
    connect(&properties, &QtWindowProperties::limitedConnectivityChanged,
            [&](bool v) { order << QStringLiteral("limited %1").arg(v); });
    connect(&properties, &QtWindowProperties::activeChanged,
            [&](bool v) { order << QStringLiteral("active %1").arg(v); });
    QtWindowProperties source;
    // Setting the fields of source directly does not reach the recorder, which listens to the
    // other object.
    source.limitedConnectivity = true;
    source.browserHelperActive = true;
    source.locale = QStringLiteral("de");
    QVERIFY(properties.fromJson(source.toJson()));
    // The dashboard flag is false on both sides and gives no entry. The locale changes as well but
    // has no signal connected here, so its value is checked on its own.
    QCOMPARE(order, QStringList({"limited 1", "active 1"}));
    QCOMPARE(properties.locale, QStringLiteral("de"));
    // The same text again changes nothing and says nothing.
    order.clear();
    // Signals tell of changes, not of arrivals.
    QVERIFY(properties.fromJson(source.toJson()));
    QVERIFY(order.isEmpty());
}

void TestBridgeDispatch::propertiesFromEmptyObject()
{
    QtWindowProperties properties;
    properties.dashboardIsLoaded = true;
    properties.locale = QStringLiteral("fr");
    QSignalSpy loaded(&properties, &QtWindowProperties::signal_dashboardLoaded);
    QSignalSpy limited(&properties, &QtWindowProperties::limitedConnectivityChanged);
    QSignalSpy active(&properties, &QtWindowProperties::activeChanged);
    // Fields missing from the object go back to their defaults. The dashboard flag therefore falls
    // from true to false and signals once, while the other two flags were false already and stay
    // silent.
    QVERIFY(properties.fromJson("{}"));
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded.first().first().toBool(), false);
    QCOMPARE(limited.size() + active.size(), 0);
    QCOMPARE(properties.locale, QString());
}

void TestBridgeDispatch::propertiesBadInput_data()
{
    QTest::addColumn<QByteArray>("json");
    // False when the text as a whole is of no use; true when the object was read and only single
    // fields were refused.
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("log");

    QTest::newRow("not JSON") << QByteArray("{\"dashboardIsLoaded\": fal") << false
                              << "window properties ignored";
    QTest::newRow("not an object") << QByteArray("[true]") << false << "window properties ignored";
    // A null counts as a wrong type and keeps the field, unlike a missing field, which is reset.
    // The flags given correctly are already true in the filled object, so nothing at all may
    // change.
    QTest::newRow("wrong types keep their fields")
        << QByteArray(R"({"dashboardIsLoaded": "no", "locale": 5, "personalTokenExpiry": "9",
                          "limitedConnectivity": true, "passwordProtected": true,
                          "logoutOnDisconnect": true, "rememberMeSelected": true,
                          "browserHelperActive": true, "fileManagerTransfers": null})")
        << true << "dashboardIsLoaded, locale, personalTokenExpiry, fileManagerTransfers";
    QtWindowProperties filled;
    fillAll(filled);
    // Starts from the filled object's own JSON, so the expiry is the only field that differs from
    // what the test holds.
    QJsonObject huge = QJsonDocument::fromJson(filled.toJson()).object();
    huge.insert(QStringLiteral("personalTokenExpiry"), 1e300);
    QTest::newRow("an expiry that is no 32-bit integer")
        << QJsonDocument(huge).toJson() << true << "personalTokenExpiry";
    // Replaces the value inserted above; the row before already holds its own JSON text.
    huge.insert(QStringLiteral("personalTokenExpiry"), 1.5);
    QTest::newRow("a fractional expiry")
        << QJsonDocument(huge).toJson() << true << "personalTokenExpiry";
}

void TestBridgeDispatch::propertiesBadInput()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, taken);
    QFETCH(QString, log);
    QtWindowProperties properties;
    // Starting from values other than the defaults makes a reset visible, which a new object would
    // hide.
    fillAll(properties);
    const QList<QVariant> before = fields(properties);
    QSignalSpy loaded(&properties, &QtWindowProperties::signal_dashboardLoaded);
    // The expression may match anywhere in the warning, so a row gives just the part that matters,
    // escaped to be read literally. Without such a warning the test fails.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(log)));
    QCOMPARE(properties.fromJson(json), taken);
    QCOMPARE(loaded.size(), 0);
    QCOMPARE(fields(properties), before);
}

void TestBridgeDispatch::propertiesSentOnlyWhenChanged()
{
    QtWindowHelper helper;
    const std::optional<BridgeMessage> first = helper.propertiesMessageIfChanged();
    // Nothing has been handed out yet, so even untouched defaults count as a change.
    QVERIFY(first);
    QCOMPARE(first->name(), QStringLiteral("QtProperties"));
    QCOMPARE(first->stringAt(0).toUtf8(), helper.properties()->toJson());
    // Asking is enough to mark the state as sent; the helper does not wait for a delivery.
    QVERIFY(!helper.propertiesMessageIfChanged());
    helper.properties()->personalTokenExpiry = 120;
    QVERIFY(helper.propertiesMessageIfChanged());
    // Assigning the same value again is no change: the content is compared, not the act of
    // writing.
    helper.properties()->personalTokenExpiry = 120;
    QVERIFY(!helper.propertiesMessageIfChanged());
}

QTEST_MAIN(TestBridgeDispatch)
#include "tst_bridgedispatch.moc"
