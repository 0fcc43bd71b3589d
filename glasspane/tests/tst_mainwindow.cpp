// Glasspane's main window on the deterministic engine, wired to its client
// handler as the application wires it: which view a URL goes to, which
// browser may follow a link itself, routes to pages already shown, the
// background loads, the state kept across a disconnection, and the messages
// to the pages.
#include "FakeBrowserEngine.h"
#include "MainWindow.h"
#include "MainWindowClientHandler.h"
#include "QtWindowHelper.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

const QString kBase = QStringLiteral("https://[fd00::1]:2708/tesselcore/");

// The application's part between the handler and the window.
class WindowCallback : public ClientHandlerCallback
{
public:
    // Not owned. Most overrides below dereference it without a check, so it has to point at a live
    // window before that window's browsers are created.
    MainWindow *window = nullptr;

    void onLoadError() override {}
    // Hands the end of a load back to the window, which needs it to bring a waiting view forward
    // and to count the background loads.
    void onBrowserLoaded(int id) override { window->onBrowserLoaded(id); }
    QUrl baseUrl() const override { return window->baseUrl(); }
    // The handler gets no helper, even in messagesToTheViews, where the window itself is given
    // one.
    QtWindowHelper *windowHelper() const override { return nullptr; }
    void setDraggedFiles(const QStringList &) override {}
    bool acceptNavigation(int id, const QString &url) override
    {
        return window->acceptNavigation(id, url);
    }
    void loadUrlInTab(const QString &url) override { window->loadUrlInTab(url); }
    void openMailTo(const QUrl &url) override { window->openMailTo(url); }
};

} // namespace

// Each test drives a real MainWindow whose browsers come from the fake engine, then reads the
// result from the views' addresses, the window's current view and title, and the messages the fake
// pages recorded.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init and cleanup around each test function and around each row of a data-driven
    // one, so no page, queue or message carries over from one row to the next.
    void init();
    void cleanup();

    void sections_data();
    void sections();
    void whoMayNavigate_data();
    void whoMayNavigate();
    void routesToTheShownPage_data();
    void routesToTheShownPage();
    void addOnApplicationReloads();
    void startLoadsTheDashboardFirst();
    void stateAcrossADisconnection();
    void restoreWithoutActiveQueuesAll();
    void messagesToTheViews();

private:
    // Finds the fake behind a view by its browser id, so it can be used only after createBrowser
    // has given the view a browser.
    std::shared_ptr<FakeBrowser> page(ChromeView *view) const
    {
        return m_engine->fakeBrowser(view->browserId());
    }
    // Loads every view with a page of its own and waits until all have loaded.
    void showAllViews();
    // Keeps the event loop running while it polls, which lets the load finish. The comparison is
    // on the whole address, query and fragment included.
    void waitLoaded(ChromeView *view, const QString &url)
    {
        QTRY_COMPARE(view->currentUrl().toString(), url);
    }
    // Returns the messages of that name in the order the page got them, counted from the creation
    // of the browser. Messages sent while showAllViews ran are therefore included, and last() is
    // the newest.
    QList<BridgeMessage> received(ChromeView *view, const QString &name) const
    {
        QList<BridgeMessage> found;
        for (const BridgeMessage &m : page(view)->pageReceived())
            if (m.name() == name)
                found << m;
        return found;
    }

    std::unique_ptr<FakeBrowserEngine> m_engine;
    std::unique_ptr<WindowCallback> m_callback;
    std::shared_ptr<MainWindowClientHandler> m_handler;
    // A QPointer, so it turns null when the window is deleted. The tests own the window and delete
    // it by hand.
    QPointer<MainWindow> m_window;
};

// The order is fixed: the engine exists before the window that needs browsers, and the callback
// knows its window before createBrowser connects the handler to it. The handler is told the host
// of the base address only, without the port.
void TestMainWindow::init()
{
    m_engine = std::make_unique<FakeBrowserEngine>();
    m_callback = std::make_unique<WindowCallback>();
    m_window = new MainWindow(QUrl(kBase), nullptr, nullptr, nullptr);
    m_callback->window = m_window;
    m_handler =
        std::make_shared<MainWindowClientHandler>(m_callback.get(), QUrl(kBase).host(), nullptr);
    m_window->createBrowser(m_handler);
}

// The window goes first, while the engine and the handler its browsers use still exist. The
// callback goes last because the handler holds a plain pointer to it.
void TestMainWindow::cleanup()
{
    delete m_window.data();
    m_engine.reset();
    m_handler.reset();
    m_callback.reset();
}

// Brings all four views to a known page. loadUrl starts the dashboard and loadQueued the messages
// and Parley views; neither gives the other view a page, so that one is loaded directly. The
// expected results of whoMayNavigate and routesToTheShownPage depend on exactly these four
// addresses.
void TestMainWindow::showAllViews()
{
    m_window->loadUrl(QUrl(kBase));
    m_window->loadQueued();
    m_window->otherView()->loadUrl(QUrl(kBase + "calendar/index.html"));
    waitLoaded(m_window->dashboardView(), kBase);
    waitLoaded(m_window->messagesView(), kBase + "messages/index.html");
    waitLoaded(m_window->parleyView(), kBase + "parley");
    waitLoaded(m_window->otherView(), kBase + "calendar/index.html");
}

// The section column holds the numeric values of the window's section type, so reordering that
// type changes these rows. Sections 0, 1 and 2 have the messages, dashboard and Parley views to
// themselves; 3 to 7 share the other view and differ at most in the title.
void TestMainWindow::sections_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("section");

    QTest::newRow("messages") << "messages/index.html?id=4"
                              << "messages"
                              << "Mailroom - Vantor Tessel" << 0;
    QTest::newRow("parley") << "parley"
                            << "parley"
                            << "Parley - Vantor Tessel" << 2;
    QTest::newRow("index") << "index.html"
                           << "dashboard"
                           << "Dashboard - Vantor Tessel" << 1;
    QTest::newRow("calendar") << "calendar/day.html"
                              << "other"
                              << "Calendar - Vantor Tessel" << 3;
    QTest::newRow("device") << "device/info"
                            << "other"
                            << "Vantor Tessel" << 5;
    QTest::newRow("contacts") << "contacts/"
                              << "other"
                              << "Contacts - Vantor Tessel" << 6;
    // Shares section 5 with the device pages, and like them shows the bare product title.
    QTest::newRow("sms broker") << "sms/broker/x"
                                << "other"
                                << "Vantor Tessel" << 5;
    QTest::newRow("file manager") << "filemanager/index.html"
                                  << "other"
                                  << "File Manager - Vantor Tessel" << 7;
    // The fallback: a path that matches no known section gets 4, the other view and the bare
    // title.
    QTest::newRow("anything else") << "notes/"
                                   << "other"
                                   << "Vantor Tessel" << 4;
    // Tests are on the decoded path, case-sensitive.
    QTest::newRow("encoded") << "%70arley"
                             << "parley"
                             << "Parley - Vantor Tessel" << 2;
    // Differs from the Parley row only in its capital letter, and so ends in the fallback section
    // rather than in 2.
    QTest::newRow("upper case") << "Parley"
                                << "other"
                                << "Vantor Tessel" << 4;
}

void TestMainWindow::sections()
{
    QFETCH(QString, path);
    QFETCH(QString, view);
    QFETCH(QString, title);
    QFETCH(int, section);

    const QUrl url(kBase + path);
    // The query is not part of path(), so "messages/index.html?id=4" is classified by
    // "/tesselcore/messages/index.html" alone. Full decoding turns "%70arley" into "parley" before
    // the test.
    QCOMPARE(int(m_window->sectionForPath(url.path(QUrl::FullyDecoded))), section);
    m_window->loadUrlInTab(url.toString());
    // Checked without waiting, since the title changes with the request and not with the end of
    // the load.
    QCOMPARE(m_window->windowTitle(), title);
    // Not shown yet: the view loads the page and comes forward when its load ends.
    QTRY_COMPARE(m_window->currentView()->currentUrl(), url);
    QCOMPARE(m_window->currentView()->name(), view);
}

// True means the browser may follow the link itself. False covers two cases: the page belongs to
// another view, or the asking view already shows it. Addresses are relative to kBase unless they
// start with "https:".
void TestMainWindow::whoMayNavigate_data()
{
    QTest::addColumn<QString>("asking");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");

    // Views show: dashboard kBase, messages messages/index.html, parley parley,
    // other calendar/index.html.
    QTest::newRow("dashboard to its index page") << "dashboard"
                                                 << "index.html" << true;
    // The empty address resolves to kBase, the very page the dashboard shows, so it is refused.
    QTest::newRow("dashboard to the page it shows") << "dashboard"
                                                    << "" << false;
    QTest::newRow("dashboard to the messages") << "dashboard"
                                               << "messages/index.html?x=1" << false;
    QTest::newRow("messages to another message page") << "messages"
                                                      << "messages/new.html" << true;
    // A different query does not make a different page here: messages/index.html?q=1 still counts
    // as the messages/index.html on show.
    QTest::newRow("messages to its page, other query") << "messages"
                                                       << "messages/index.html?q=1" << false;
    // This path lies outside messages/, yet the messages view may follow it itself.
    QTest::newRow("messages to a secure document") << "messages"
                                                   << "securedoc/1" << true;
    QTest::newRow("parley to parley's page") << "parley"
                                             << "parley#chat" << false;
    QTest::newRow("other to contacts") << "other"
                                       << "contacts/" << true;
    // The fragment is ignored when pages are compared, so this is the calendar page already on
    // show.
    QTest::newRow("other to its page") << "other"
                                       << "calendar/index.html#day" << false;
    QTest::newRow("dashboard to contacts") << "dashboard"
                                           << "contacts/" << false;
    QTest::newRow("other to an add-on") << "other"
                                        << "thirdparty/?app=1" << true;
    // The host is the same and only the port differs, 2710 against 2708. Such an address is left
    // to the other view; the next row shows the dashboard being refused it.
    QTest::newRow("other on the add-on port") << "other"
                                              << "https://[fd00::1]:2710/a" << true;
    QTest::newRow("dashboard on the add-on port") << "dashboard"
                                                  << "https://[fd00::1]:2710/a" << false;
}

void TestMainWindow::whoMayNavigate()
{
    QFETCH(QString, asking);
    QFETCH(QString, url);
    QFETCH(bool, accepted);

    // Every view needs a current page first, because the answer depends on what the asking view
    // shows.
    showAllViews();
    const QString full = url.startsWith(QLatin1String("https:")) ? url : kBase + url;
    ChromeView *view = nullptr;
    for (ChromeView *v : {m_window->dashboardView(), m_window->messagesView(),
                          m_window->parleyView(), m_window->otherView()})
        if (v->name() == asking)
            view = v;
    // Catches a name in the "asking" column that matches no view.
    QVERIFY(view);
    QCOMPARE(m_window->acceptNavigation(view->browserId(), full), accepted);
}

// Each row asks for a page its view already shows. The route column lists the two arguments of the
// expected navigateToRoute message: the part of the application, then where to go in it. For the
// messages, Parley and dashboard rows, "shown" must be what showAllViews loads, as only the other
// view is reloaded per row.
void TestMainWindow::routesToTheShownPage_data()
{
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("view");
    QTest::addColumn<QStringList>("route"); // empty: none
    QTest::addColumn<QString>("module");

    QTest::newRow("calendar with fragment")
        << "calendar/index.html"
        << "calendar/index.html#day"
        << "other" << QStringList{"CALENDAR", "day"} << QStringLiteral("calendar");
    // A slash at the end does not make it another page, and without a fragment there is nowhere to
    // route to.
    QTest::newRow("calendar without fragment")
        << "calendar/index.html"
        << "calendar/index.html/"
        << "other" << QStringList() << QStringLiteral("calendar");
    // Everything after # belongs to the fragment, the ? included. It is sent decoded: "a%20b?c"
    // arrives as "a b?c".
    QTest::newRow("contacts with ? in the fragment")
        << "contacts/index.html"
        << "contacts/index.html#a%20b?c"
        << "other" << QStringList{"CONTACTS", "a b?c"} << QStringLiteral("contacts");
    // Unlike the calendar, contacts gets no route from a plain fragment without a ?; the view
    // still comes forward.
    QTest::newRow("contacts with fragment only")
        << "contacts/index.html"
        << "contacts/index.html#ab"
        << "other" << QStringList() << QStringLiteral("contacts");
    // The fragment goes out as written, "a%20b", where contacts would receive "a b".
    QTest::newRow("file manager keeps the encoding")
        << "filemanager/index.html"
        << "filemanager/index.html#a%20b"
        << "other" << QStringList{"FILEMANAGER", "a%20b"} << QStringLiteral("filemanager");
    // Messages are routed by the whole address instead of a fragment, so the page can read the
    // query itself.
    QTest::newRow("messages with query")
        << "messages/index.html"
        << "messages/index.html?id=3"
        << "messages" << QStringList{"MAILROOM", kBase + "messages/index.html?id=3"}
        << QStringLiteral("messages");
    QTest::newRow("parley with fragment")
        << "parley"
        << "parley#p%20q"
        << "parley" << QStringList{"Parley", "p%20q"} << QStringLiteral("parley");
    // index.html is taken for the page shown at the bare base address, so the view stays on kBase.
    // With no folder in the path, the module name is the file name.
    QTest::newRow("dashboard") << ""
                               << "index.html"
                               << "dashboard" << QStringList() << QStringLiteral("index.html");
}

void TestMainWindow::routesToTheShownPage()
{
    QFETCH(QString, shown);
    QFETCH(QString, url);
    QFETCH(QString, view);
    QFETCH(QStringList, route);
    QFETCH(QString, module);

    showAllViews();
    // A name other than the three tested here selects the dashboard, so a misspelt view in a row
    // would test that one.
    ChromeView *target = view == QLatin1String("other")      ? m_window->otherView()
                         : view == QLatin1String("messages") ? m_window->messagesView()
                         : view == QLatin1String("parley")   ? m_window->parleyView()
                                                             : m_window->dashboardView();
    // showAllViews left this view on the calendar, while the contacts and file manager rows need
    // their own page on show first.
    if (target == m_window->otherView()) {
        target->loadUrl(QUrl(kBase + shown));
        waitLoaded(target, kBase + shown);
    }
    m_window->loadUrlInTab(kBase + url);
    // The page is the one shown: no load, the view comes forward at once.
    QCOMPARE(m_window->currentView(), target);
    QCOMPARE(target->currentUrl().toString(), kBase + shown);
    const QList<BridgeMessage> routes = received(target, QStringLiteral("navigateToRoute"));
    if (route.isEmpty()) {
        QCOMPARE(routes.size(), 0);
    } else {
        QCOMPARE(routes.size(), 1);
        QCOMPARE(routes.first().stringAt(0), route.at(0));
        QCOMPARE(routes.first().stringAt(1), route.at(1));
    }
    // Every view hears of the module.
    const QList<BridgeMessage> starts = received(m_window->parleyView(), "moduleStart");
    // Guards last() below against an empty list. The last message is the one compared because
    // earlier loads can have announced modules too.
    QVERIFY(!starts.isEmpty());
    QCOMPARE(starts.last().stringAt(0), module);
}

// For add-ons the query decides which application is meant, so in contrast to messages/ a changed
// query on the same path must cause a load.
void TestMainWindow::addOnApplicationReloads()
{
    showAllViews();
    ChromeView *other = m_window->otherView();
    m_window->loadUrlInTab(kBase + "thirdparty/?app=1");
    waitLoaded(other, kBase + "thirdparty/?app=1");
    QTRY_COMPARE(m_window->currentView(), other);

    // The same application again: only brought forward.
    m_window->loadUrlInTab(kBase + "thirdparty/?app=1");
    // There is no event to wait for when nothing should happen, so the event loop simply runs for
    // a moment in which an unwanted load would show.
    QTest::qWait(50);
    QCOMPARE(other->currentUrl().toString(), kBase + "thirdparty/?app=1");

    // Another application on the same path loads.
    m_window->loadUrlInTab(kBase + "thirdparty/?app=2");
    waitLoaded(other, kBase + "thirdparty/?app=2");
    // Covers all three requests: neither bringing the add-on forward nor loading another one sends
    // a route.
    QCOMPARE(received(other, "navigateToRoute").size(), 0);
}

void TestMainWindow::startLoadsTheDashboardFirst()
{
    // Set up before the first load so that a signal sent too early would be counted as well.
    QSignalSpy hidden(m_window, &MainWindow::hiddenTabsLoaded);
    m_window->loadUrl(QUrl(kBase));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Dashboard - Vantor Tessel"));
    waitLoaded(m_window->dashboardView(), kBase);
    QTest::qWait(50);
    // The others wait for loadQueued, hidden.
    QVERIFY(m_window->messagesView()->currentUrl().isEmpty());
    QVERIFY(m_window->parleyView()->currentUrl().isEmpty());
    QVERIFY(m_window->messagesView()->isHidden());
    QVERIFY(m_window->otherView()->isHidden());
    QCOMPARE(hidden.size(), 0);
    // There is no state to keep yet, although the dashboard has loaded; stateAcrossADisconnection
    // reads one after all views have loaded.
    QVERIFY(m_window->stateAtDisconnect().isEmpty());

    m_window->loadQueued();
    waitLoaded(m_window->messagesView(), kBase + "messages/index.html");
    waitLoaded(m_window->parleyView(), kBase + "parley");
    // One signal for the two background loads together, not one for each.
    QTRY_COMPARE(hidden.size(), 1);
    QCOMPARE(m_window->currentView(), m_window->dashboardView());
    QVERIFY(m_window->parleyView()->isHidden());

    // Later loads report nothing more.
    m_window->loadUrlInTab(kBase + "parley/other.html");
    QTRY_COMPARE(m_window->currentView(), m_window->parleyView());
    QCOMPARE(hidden.size(), 1);
}

// Saves the state of one window, restores it into a second and finally checks that the second
// reports the same state, so that repeated disconnections lose nothing.
void TestMainWindow::stateAcrossADisconnection()
{
    showAllViews();
    m_window->loadUrlInTab(kBase + "contacts/list.html?x=1");
    QTRY_COMPARE(m_window->currentView(), m_window->otherView());
    const QJsonObject state = m_window->stateAtDisconnect();
    // "active" holds a view's name, while the other members hold addresses relative to kBase with
    // their query. The messages view's address is stored under "mailroom", not under its view
    // name.
    QCOMPARE(state.value("active").toString(), QStringLiteral("other"));
    // The dashboard shows kBase itself, so nothing remains once the base is taken off. A missing
    // member would compare equal here too.
    QCOMPARE(state.value("dashboard").toString(), QString());
    QCOMPARE(state.value("mailroom").toString(), QStringLiteral("messages/index.html"));
    QCOMPARE(state.value("parley").toString(), QStringLiteral("parley"));
    QCOMPARE(state.value("other").toString(), QStringLiteral("contacts/list.html?x=1"));

    // A new window after the reconnection takes up that state.
    delete m_window.data();
    m_window = new MainWindow(QUrl(kBase), nullptr, nullptr, nullptr);
    // The handler and callback are kept for the new window, so the callback has to be pointed at
    // it before createBrowser; the old window is already gone.
    m_callback->window = m_window;
    m_window->createBrowser(m_handler);
    m_window->load(state);
    waitLoaded(m_window->otherView(), kBase + "contacts/list.html?x=1");
    QTRY_COMPARE(m_window->currentView(), m_window->otherView());
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Contacts - Vantor Tessel"));
    // Only the active view is loaded by load(state). The dashboard, like the rest, waits for
    // loadQueued.
    QVERIFY(m_window->dashboardView()->currentUrl().isEmpty());
    m_window->loadQueued();
    waitLoaded(m_window->dashboardView(), kBase);
    waitLoaded(m_window->messagesView(), kBase + "messages/index.html");
    waitLoaded(m_window->parleyView(), kBase + "parley");
    QCOMPARE(m_window->currentView(), m_window->otherView());
    QCOMPARE(m_window->stateAtDisconnect(), state);
}

// Without "active" no view is preferred, so load() starts nothing and shows nothing. After
// loadQueued the dashboard opens at kBase although the state does not mention it, while the other
// view, which has no saved address, stays empty.
void TestMainWindow::restoreWithoutActiveQueuesAll()
{
    m_window->load(QJsonObject{{"mailroom", "messages/index.html"}, {"parley", "parley"}});
    QTest::qWait(50);
    for (ChromeView *view : {m_window->dashboardView(), m_window->messagesView(),
                             m_window->parleyView(), m_window->otherView()}) {
        QVERIFY2(view->currentUrl().isEmpty(), qPrintable(view->name()));
        QVERIFY2(view->isHidden(), qPrintable(view->name()));
    }
    m_window->loadQueued();
    waitLoaded(m_window->dashboardView(), kBase);
    waitLoaded(m_window->parleyView(), kBase + "parley");
    QVERIFY(m_window->otherView()->currentUrl().isEmpty());
}

void TestMainWindow::messagesToTheViews()
{
    // The window from init has no helper, so this test builds a second one with its own. The
    // helper is declared first and the window deleted at the end of the test, so the helper
    // outlives the window that uses it.
    QtWindowHelper helper;
    MainWindow *window = new MainWindow(QUrl(kBase), &helper, nullptr, nullptr);
    window->createBrowser(m_handler);
    const QList<ChromeView *> views{window->dashboardView(), window->parleyView(),
                                    window->messagesView(), window->otherView()};
    for (ChromeView *view : views)
        QTRY_COMPARE(page(view)->pageReceived().size(), 1); // the view-type message

    // The window passes this signal on to its pages; the argument is a marker that must not turn
    // up in the message.
    emit helper.authTokenEnterpriseRenewed(QStringLiteral("secret"));
    window->onAttachmentProgressChanged(40, QStringLiteral("a.pdf"));
    // Goes to the messages view alone and also brings it forward, which the check after the loop
    // relies on.
    window->openMailTo(QUrl(QStringLiteral("mailto:a@b.example")));
    window->sendQtProperties();

    // The positions are fixed because each page had exactly one message before the four calls
    // above. Three of the calls reach every page, making 1 + 3 = 4 messages; the mailto link adds
    // a fifth for the messages view, between the progress and the properties.
    for (ChromeView *view : views) {
        QTRY_VERIFY(page(view)->pageReceived().size() >= 4);
        const QList<BridgeMessage> got = page(view)->pageReceived();
        QCOMPARE(got.at(1).name(), QStringLiteral("authTokenEnterpriseRenewed"));
        QCOMPARE(got.at(1).size(), 0); // the token never reaches the pages
        QCOMPARE(got.at(2).name(), QStringLiteral("attachmentProgressChanged"));
        QCOMPARE(got.at(2).intAt(0), 40);
        QCOMPARE(got.at(2).stringAt(1), QStringLiteral("a.pdf"));
        const bool messages = view == window->messagesView();
        QCOMPARE(got.size(), messages ? 5 : 4);
        if (messages) {
            QCOMPARE(got.at(3).name(), QStringLiteral("mailToLinkClicked"));
            QCOMPARE(got.at(3).stringAt(0), QStringLiteral("mailto:a@b.example"));
        }
        QCOMPARE(got.last().name(), QStringLiteral("QtProperties"));
        // The page receives the properties as one JSON string, the same text the helper produces
        // now, as nothing has changed them since they were sent.
        QCOMPARE(got.last().stringAt(0), QString::fromUtf8(helper.properties()->toJson()));
    }
    QCOMPARE(window->currentView(), window->messagesView());
    delete window;
}

// Supplies a main() with a QApplication, which the widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
