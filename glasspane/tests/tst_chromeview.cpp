// Glasspane's view and window base on the deterministic engine: the view-type
// message, messages to the page, the reload after a network change, and the
// two-step close.
#include "ChromeView.h"
#include "DevToolsClientHandler.h"
#include "FakeBrowserEngine.h"

#include <QKeyEvent>
#include <QSignalSpy>
#include <QTabWidget>
#include <QtTest>

class TestChromeView : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void messagesToThePage();
    void nothingBeforeTheBrowser();
    void networkChangeReloadsOnce();
    void closeTakesTwoRequests();
    void keysReachTheBrowserView();
    void developerToolsInOneTab();

private:
    std::shared_ptr<FakeBrowser> fake(ChromeView *view) const
    {
        return m_engine->fakeBrowser(view->browserId());
    }

    std::unique_ptr<FakeBrowserEngine> m_engine;
    std::shared_ptr<ClientHandler> m_handler;
};

void TestChromeView::init()
{
    m_engine = std::make_unique<FakeBrowserEngine>();
    m_handler = std::make_shared<ClientHandler>(QStringLiteral("fd00::1"), nullptr);
}

void TestChromeView::cleanup()
{
    m_engine.reset();
    m_handler.reset();
}

void TestChromeView::messagesToThePage()
{
    ChromeWindowBase window(QStringLiteral("parley"), nullptr);
    window.createBrowser(m_handler);
    ChromeView *view = window.view();
    view->sendMessage(QStringLiteral("empty"), QByteArray());
    view->sendMessage(QStringLiteral("text"), QByteArray("ab\0cd", 5));
    view->sendMessage(QStringLiteral("number"), 7);

    const auto page = fake(view);
    QVERIFY(page);
    QTRY_COMPARE(page->pageReceived().size(), 4);
    const QList<BridgeMessage> got = page->pageReceived();
    QCOMPARE(got.at(0).name(), QStringLiteral("parley"));
    QCOMPARE(got.at(0).intAt(0), view->browserId());
    QCOMPARE(got.at(1).size(), 0);
    QCOMPARE(got.at(2).size(), 1);
    QCOMPARE(got.at(2).stringAt(0), QStringLiteral("ab"));
    QCOMPARE(got.at(3).intAt(0), 7);
}

void TestChromeView::nothingBeforeTheBrowser()
{
    ChromeView view(QStringLiteral("other"), nullptr);
    view.loadUrl(QUrl(QStringLiteral("https://[fd00::1]:2708/")));
    view.sendMessage(QStringLiteral("x"), 1);
    view.focusBrowser();
    QVERIFY(view.isClosing());
    QVERIFY(view.currentUrl().isEmpty());
    QVERIFY(m_engine->browsers().isEmpty());
}

void TestChromeView::networkChangeReloadsOnce()
{
    const QUrl broken(QStringLiteral("https://[fd00::1]:2708/tesselcore/dashboard"));
    const QUrl other(QStringLiteral("https://[fd00::1]:2708/tesselcore/other"));
    const QUrl fine(QStringLiteral("https://[fd00::1]:2708/tesselcore/fine"));
    FakeResponse response;
    response.errorCode = BrowserError::NetworkChanged;
    m_engine->setResponse(broken, response);
    m_engine->setResponse(other, response);

    ChromeView view(QStringLiteral("dashboard"), nullptr);
    view.createBrowser(m_handler);
    const auto requestsFor = [this](const QUrl &url) {
        int n = 0;
        for (const FakeRequest &r : m_engine->requests())
            n += r.url == url;
        return n;
    };
    const auto settle = [&] {
        // A load that succeeds ends every retry posted before it.
        const int before = requestsFor(fine);
        view.loadUrl(fine);
        QTRY_COMPARE(requestsFor(fine), before + 1);
    };

    // One reload, and a second failure only logged.
    view.loadUrl(broken);
    QTRY_COMPARE(requestsFor(broken), 2);
    settle();
    QCOMPARE(requestsFor(broken), 2);

    // A later load of the same URL earns a new retry.
    view.loadUrl(broken);
    QTRY_COMPARE(requestsFor(broken), 4);
    settle();

    // A failure of a URL the view was not asked for last is not retried.
    view.loadUrl(other);
    view.loadUrl(fine);
    QTRY_VERIFY(requestsFor(fine) == 3);
    m_handler->onLoadError(view.browser(), BrowserError::NetworkChanged, QString(), other);
    settle();
    QCOMPARE(requestsFor(other), 0);

    // Other errors are left to the page.
    response.errorCode = BrowserError::Failed;
    m_engine->setResponse(broken, response);
    view.loadUrl(broken);
    QTRY_COMPARE(requestsFor(broken), 5);
    settle();
    QCOMPARE(requestsFor(broken), 5);
}

void TestChromeView::closeTakesTwoRequests()
{
    ChromeWindowBase window(QStringLiteral("notifications"), nullptr);
    window.createBrowser(m_handler);
    window.show();
    const auto browser = window.view()->browser();
    QVERIFY(browser);

    // The first request closes the browser and keeps the window; the engine's
    // second one, once the handler is closing, closes it.
    QVERIFY(!window.close());
    QTRY_VERIFY(browser->isClosed());
    QVERIFY(m_handler->isClosing());
    QTRY_VERIFY(!window.isVisible());
}

void TestChromeView::keysReachTheBrowserView()
{
    ChromeView view(QStringLiteral("messages"), nullptr);
    view.createBrowser(m_handler);
    QWidget *target = view.browser()->view();

    class KeySpy : public QObject
    {
    public:
        QList<std::pair<int, int>> keys;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
                keys << std::make_pair(int(event->type()), static_cast<QKeyEvent *>(event)->key());
            return false;
        }
    } spy;
    target->installEventFilter(&spy);

    QKeyEvent press(QEvent::KeyPress, Qt::Key_F4, Qt::AltModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_F4, Qt::AltModifier);
    QEvent other(QEvent::FocusIn);
    view.forwardKeyEvent(&press);
    view.forwardKeyEvent(reinterpret_cast<QKeyEvent *>(&other));
    view.forwardKeyEvent(&release);
    const QList<std::pair<int, int>> expected{{int(QEvent::KeyPress), int(Qt::Key_F4)},
                                              {int(QEvent::KeyRelease), int(Qt::Key_F4)}};
    QTRY_COMPARE(spy.keys, expected);
}

void TestChromeView::developerToolsInOneTab()
{
    QTabWidget tabs;
    ChromeWindowBase window(QStringLiteral("messages"), nullptr);
    window.view()->createBrowser(m_handler, &tabs);
    const QUrl page(QStringLiteral("https://[fd00::1]:2708/tesselcore/messages/"));
    window.loadUrl(page);
    window.loadUrl(page);
    QCOMPARE(tabs.count(), 1);
    QCOMPARE(tabs.tabText(0), QStringLiteral("messages"));
    const int toolsId = fake(window.view())->devToolsBrowserId();
    QVERIFY(toolsId != 0);
    const BrowserPtr tools = m_engine->browser(toolsId);
    QVERIFY(tools);
    QVERIFY(tabs.widget(0)->isAncestorOf(tools->view()));
    // The tools have a handler of their own: the view's handler does not serve them.
    QVERIFY(!m_handler->browsers().contains(tools));

    // The tools' window fills its tab and follows the tab's size, at the
    // tab's top-left corner.
    auto *inspector = qobject_cast<ChromeViewInspectorParent *>(tabs.widget(0));
    QVERIFY(inspector);
    tabs.resize(900, 700);
    tabs.show();
    QTRY_COMPARE(tools->view()->geometry(), QRect(QPoint(0, 0), inspector->size()));
    tabs.resize(700, 500);
    QTRY_COMPARE(tools->view()->geometry(), QRect(QPoint(0, 0), inspector->size()));
    inspector->handler()->resize(QRect(10, 20, 800, 600));
    QCOMPARE(tools->view()->geometry(), QRect(0, 0, 800, 600));
    // Before its browser exists a handler sizes nothing.
    DevToolsClientHandler early;
    early.resize(QRect(0, 0, 800, 600));
    QVERIFY(!early.devToolsBrowser());

    // Without a tab widget no tools open.
    ChromeWindowBase plain(QStringLiteral("other"), nullptr);
    plain.createBrowser(m_handler);
    plain.loadUrl(page);
    QCOMPARE(fake(plain.view())->devToolsBrowserId(), 0);
}

QTEST_MAIN(TestChromeView)
#include "tst_chromeview.moc"
