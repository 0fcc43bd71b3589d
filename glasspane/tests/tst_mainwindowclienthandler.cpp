// The main window's client handler on the deterministic engine: the link
// policy, history steps, the page's menu entries, dragged files, loads and
// the end of the viewer with its last view.
#include "FakeBrowserEngine.h"
#include "MainWindowClientHandler.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// The application as the handler sees it: it records every call.
class RecordingCallback : public ClientHandlerCallback
{
public:
    // Entries are kept in call order and in a fixed text form, such as "accept 1" followed by the
    // address, because linkPolicy compares the whole list: a missing, extra or reordered call
    // fails the row.
    QStringList calls;
    // The answer acceptNavigation gives. False, the value after init(), means the view that asked
    // does not take the address, and the handler then hands it to loadUrlInTab.
    bool accept = false;
    // Replaced by setDraggedFiles, not appended to, and not logged in calls. An empty list handed
    // over would therefore wipe it, which is how draggedFiles() notices one.
    QStringList dragged;

    void onLoadError() override { calls << QStringLiteral("loadError"); }
    void onBrowserLoaded(int id) override { calls << QStringLiteral("loaded %1").arg(id); }
    QUrl baseUrl() const override
    {
        return QUrl(QStringLiteral("https://[fd00::1]:2708/tesselcore/"));
    }
    QtWindowHelper *windowHelper() const override { return nullptr; }
    void setDraggedFiles(const QStringList &files) override { dragged = files; }
    bool acceptNavigation(int id, const QString &url) override
    {
        calls << QStringLiteral("accept %1 %2").arg(id).arg(url);
        return accept;
    }
    void loadUrlInTab(const QString &url) override { calls << "tab " + url; }
    void openMailTo(const QUrl &url) override { calls << "mail " + url.toString(); }
};

QStringList namesOf(const QList<BridgeMessage> &messages)
{
    QStringList names;
    for (const BridgeMessage &m : messages)
        names << m.name();
    return names;
}

} // namespace

class TestMainWindowClientHandler : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void linkPolicy_data();
    void linkPolicy();
    void historyStepsAndReloads();
    void pageMenu();
    void draggedFiles();
    void loadsReachTheApplication();
    void lastBrowserEndsTheLoop();

private:
    std::shared_ptr<FakeBrowser> create();

    std::unique_ptr<FakeBrowserEngine> m_engine;
    // The handler holds this object's address. init() assigns a fresh value into it and does not
    // move it, and it is declared before m_handler, so it outlives the handler at destruction.
    RecordingCallback m_callback;
    std::shared_ptr<MainWindowClientHandler> m_handler;
};

// Qt Test runs this before each test function and each data row. The rows of linkPolicy expect
// "accept 1", so they rely on a new engine numbering its first browser 1.
void TestMainWindowClientHandler::init()
{
    m_engine = std::make_unique<FakeBrowserEngine>();
    m_callback = RecordingCallback();
    m_handler =
        std::make_shared<MainWindowClientHandler>(&m_callback, QStringLiteral("fd00::1"), nullptr);
}

void TestMainWindowClientHandler::cleanup()
{
    m_engine.reset();
    m_handler.reset();
}

std::shared_ptr<FakeBrowser> TestMainWindowClientHandler::create()
{
    return std::static_pointer_cast<FakeBrowser>(
        m_engine->createBrowserSync(nullptr, m_handler, QUrl()));
}

// takenOver is what onBeforeBrowse must return: true stops the navigation because the handler
// deals with the address itself, false lets the view load it. calls and pageGot then say where the
// address went instead.
void TestMainWindowClientHandler::linkPolicy_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("takenOver");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("pageGot");
    const QString same = QStringLiteral("https://[fd00::1]:2708/tesselcore/parley/");
    QTest::newRow("same host, this view")
        << same << true << false << QStringList{"accept 1 " + same} << QStringList();
    // accept is false here, so the handler asks first and then passes the address on: two calls in
    // this order, and the view's own navigation stops.
    QTest::newRow("same host, another view")
        << same << false << true << QStringList{"accept 1 " + same, "tab " + same} << QStringList();
    QTest::newRow("other host https") << "https://example.test/a" << false << true << QStringList()
                                      << QStringList{"httpLinkClicked"};
    QTest::newRow("other host http") << "http://example.test/" << false << true << QStringList()
                                     << QStringList{"httpLinkClicked"};
    QTest::newRow("mailto") << "mailto:a@example.test" << false << true
                            << QStringList{"mail mailto:a@example.test"} << QStringList();
    QTest::newRow("file dropped") << "file:///etc/passwd" << false << true << QStringList()
                                  << QStringList();
    QTest::newRow("other scheme goes ahead")
        << "data:text/plain,x" << false << false << QStringList() << QStringList();
}

void TestMainWindowClientHandler::linkPolicy()
{
    QFETCH(QString, url);
    QFETCH(bool, accept);
    QFETCH(bool, takenOver);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, pageGot);

    const auto browser = create();
    m_callback.accept = accept;
    QCOMPARE(m_handler->onBeforeBrowse(browser, QUrl(url), NavigationKind::LinkClicked, true),
             takenOver);
    QCOMPARE(m_callback.calls, calls);
    QTRY_COMPARE(namesOf(browser->pageReceived()), pageGot);
    if (!pageGot.isEmpty())
        QCOMPARE(browser->pageReceived().first().stringAt(0), url);

    // A popup follows the same policy; one the policy lets through opens as a
    // browser of this handler.
    m_callback.calls.clear();
    browser->pageOpensPopup(QUrl(url));
    QCOMPARE(m_callback.calls, calls);
    // The opener counts as one. A row with takenOver set leaves it alone, for example the mail
    // address; "same host, this view" adds the popup and gives two.
    QCOMPARE(m_handler->browsers().size(), takenOver ? 1 : 2);
    if (!takenOver)
        QTRY_COMPARE(m_handler->browsers().last()->mainFrameUrl(), QUrl(url));
}

void TestMainWindowClientHandler::historyStepsAndReloads()
{
    const auto browser = create();
    const QUrl other(QStringLiteral("https://example.test/"));
    // The kind decides before the address does: a link to this other host would send
    // "httpLinkClicked" to the page, while a history step is stopped and a reload goes ahead
    // without the application or the page being told.
    QVERIFY(m_handler->onBeforeBrowse(browser, other, NavigationKind::BackForward, true));
    QVERIFY(!m_handler->onBeforeBrowse(browser, other, NavigationKind::Reload, true));
    QVERIFY(m_callback.calls.isEmpty());
    QCoreApplication::processEvents();
    QVERIFY(browser->pageReceived().isEmpty());
}

void TestMainWindowClientHandler::pageMenu()
{
    const auto browser = create();
    browser->pageSend(
        BridgeMessage(QStringLiteral("showContextMenu")).add("Copy link").add("<b>&Open</b>"));
    QTRY_COMPARE(m_handler->pageMenuItems(), QStringList({"Copy link", "<b>&Open</b>"}));

    // The engine's menu loses its history, reload, find, print and source
    // entries and its separators; the page's entries follow the editing ones.
    const auto entry = [](int id, const char *label) {
        return ContextMenuEntry{id, QString::fromLatin1(label), false, true};
    };
    const ContextMenuEntry separator{0, QString(), true, true};
    // Thirteen entries go in. Eight commands and the two separators are taken out, which leaves
    // Cut, Copy and the spelling suggestion; the page's two entries are then appended with ids
    // counted up from kFirstPageMenuId.
    ContextMenuModel model{entry(MenuId::Back, "Back"),
                           entry(MenuId::Forward, "Forward"),
                           entry(MenuId::Reload, "Reload"),
                           separator,
                           entry(MenuId::Cut, "Cut"),
                           entry(MenuId::Copy, "Copy"),
                           separator,
                           entry(MenuId::Find, "Find"),
                           entry(MenuId::Print, "Print"),
                           entry(MenuId::ViewSource, "Source"),
                           entry(MenuId::StopLoad, "Stop"),
                           entry(MenuId::ReloadNoCache, "R"),
                           entry(MenuId::SpellCheckSuggestionFirst, "word")};
    m_handler->onBeforeContextMenu(browser, model);
    QStringList shown;
    for (const ContextMenuEntry &e : model)
        shown << QStringLiteral("%1 %2").arg(e.commandId).arg(e.label);
    QCOMPARE(shown, QStringList({"112 Cut", "113 Copy", "200 word", "26500 Copy link",
                                 "26501 <b>&Open</b>"}));

    // An engine command is left to the engine.
    QVERIFY(!m_handler->contextMenuCommand(browser, 50));
    // Two page entries are known, so offsets 0 and 1 are valid and 2 is just past the end: the
    // handler must not claim that id.
    QVERIFY(!m_handler->contextMenuCommand(browser, MainWindowClientHandler::kFirstPageMenuId + 2));
    QVERIFY(m_handler->contextMenuCommand(browser, MainWindowClientHandler::kFirstPageMenuId + 1));
    // Dismissal comes after the choice, as the expected message order shows, and empties the
    // page's entries so the next menu starts without them.
    m_handler->onContextMenuDismissed(browser);
    QTRY_COMPARE(namesOf(browser->pageReceived()),
                 QStringList({"ctxMenuClicked", "contextMenuClosed"}));
    // The page gets the entry's position in its own list, not the menu id: kFirstPageMenuId + 1
    // becomes 1, the second entry.
    QCOMPARE(browser->pageReceived().first().intAt(0), 1);
    QVERIFY(m_handler->pageMenuItems().isEmpty());

    // Without page entries and engine entries there is no menu.
    ContextMenuModel history{entry(MenuId::Back, "Back"), separator};
    m_handler->onBeforeContextMenu(browser, history);
    QVERIFY(history.isEmpty());
}

void TestMainWindowClientHandler::draggedFiles()
{
    const auto browser = create();
    // The drag goes on either way.
    QVERIFY(!m_handler->onDragEnter(browser,
                                    {QStringLiteral("/tmp/a b.txt"), QStringLiteral("/tmp/c")}));
    // Paths become file URLs written as plain text: the blank in the name stays a blank and is not
    // turned into a percent code.
    QCOMPARE(m_callback.dragged, QStringList({"file:///tmp/a b.txt", "file:///tmp/c"}));
    // A text selection carries no files and keeps the earlier list.
    QVERIFY(!m_handler->onDragEnter(browser, {}));
    QCOMPARE(m_callback.dragged.size(), 2);
}

void TestMainWindowClientHandler::loadsReachTheApplication()
{
    const QUrl broken(QStringLiteral("https://[fd00::1]:2708/broken"));
    FakeResponse response;
    response.errorCode = BrowserError::Failed;
    m_engine->setResponse(broken, response);
    QSignalSpy failed(m_handler.get(), &QClientHandler::loadFailed);
    const auto browser = create();
    m_callback.accept = true;
    browser->loadUrl(QUrl(QStringLiteral("https://[fd00::1]:2708/fine")));
    QTRY_VERIFY(m_callback.calls.contains(QStringLiteral("loaded 1")));
    browser->loadUrl(broken);
    // One failure is reported twice, by the handler's loadFailed signal and by the callback's
    // onLoadError; the spy gives the moment to look at the callback.
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(m_callback.calls.last(), QStringLiteral("loadError"));
}

void TestMainWindowClientHandler::lastBrowserEndsTheLoop()
{
    QSignalSpy last(m_handler.get(), &MainWindowClientHandler::lastBrowserClosed);
    const auto view = create();
    const auto popup = create();
    view->closeBrowser(true);
    // The first browser must be fully closed before the count is read; otherwise zero would only
    // mean that the close had not finished.
    QTRY_VERIFY(view->isClosed());
    QCOMPARE(last.size(), 0);
    popup->closeBrowser(true);
    QTRY_COMPARE(last.size(), 1);
}

QTEST_MAIN(TestMainWindowClientHandler)
#include "tst_mainwindowclienthandler.moc"
