// Leafpane's main window under Xvfb, on the simulated phone's web
// applications: a table of the dashboard's links, clicked as a person would,
// with the view each one ends in, the module and route signals the window
// raises (and the page hears), and whether a page loaded; the overlay pages
// built into the program.
#include "AllStrings.h"
#include "application/LeafpaneApplication.h"
#include "mainview/MainWindow.h"
#include "viewers/WebAppsFixture.h"
#include "widgets/WebView.h"

#include <QSignalSpy>
#include <QWebFrame>
#include <QWebView>
#include <QtTest>

namespace {

constexpr int kPatienceMs = WebAppsFixture::kPatienceMs;

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

    WebAppsFixture m_phone;
    std::unique_ptr<MainWindow> m_window;
    QWebView *m_dashboard = nullptr;

    // Clicks the dashboard page's link of that id.
    bool click(const QString &id)
    {
        return m_dashboard->page()
            ->mainFrame()
            ->evaluateJavaScript(QStringLiteral("(function () { var a = document.getElementById("
                                                "'%1'); if (!a) return false; a.click(); "
                                                "return true; })()")
                                     .arg(id))
            .toBool();
    }

    QString currentPath() const { return m_window->webView()->url().path(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_phone.start());
        m_window = std::make_unique<MainWindow>(m_phone.baseUrl(), m_phone.manager(),
                                                QRect(0, 0, 1280, 1024), false);
        m_dashboard = m_window->webView();
        m_window->loadInitialContent();
        m_window->showWithGeometry(QRect(40, 40, 1000, 720), false);
        QTRY_VERIFY_WITH_TIMEOUT(m_window->dashboardIsLoaded(), kPatienceMs);
        // The messages and parley pages load along, out of sight.
        QVERIFY(m_phone.waitForEntries("messages", "load"));
        QVERIFY(m_phone.waitForEntries("parley", "load"));
        QCOMPARE(currentPath(), QStringLiteral("/tesselcore/"));
    }

    // Each link goes to its section's view: a page not loaded there yet is
    // loaded and then shown, with its module; a page already there is only
    // shown and told the route. The rows run in order, on one window.
    void links()
    {
        const QString p = m_phone.url(QString());
        const struct
        {
            const char *link;
            const char *path; // of the view shown afterwards
            bool load;
            const char *module; // null: none raised
            const char *service;
            QString route;
        } rows[] = {
            {"calendar", "/tesselcore/calendar/index.html", true, "calendar", nullptr, {}},
            {"calendar-fragment", "/tesselcore/calendar/index.html", false, "calendar", "CALENDAR",
             "day/2024-05-01"},
            {"messages", "/tesselcore/messages/index.html", false, "messages", nullptr, {}},
            {"messages-query", "/tesselcore/messages/index.html", false, "messages", "MAILROOM",
             p + "messages/index.html?id=7"},
            {"parley", "/tesselcore/parley", false, "parley", nullptr, {}},
            {"parley-fragment", "/tesselcore/parley", false, "parley", "Parley",
             "chat/ann%20smith"},
            // One trailing slash makes no other page, two do.
            {"parley-slash", "/tesselcore/parley", false, "parley", nullptr, {}},
            {"parley-slashes", "/tesselcore/parley//", true, "parley", nullptr, {}},
            {"dashboard-index", "/tesselcore/index.html", true, "index.html", nullptr, {}},
            {"dashboard", "/tesselcore/", true, "dashboard", nullptr, {}},
            {"contacts", "/tesselcore/contacts/index.html", true, "contacts", nullptr, {}},
            {"contacts-query", "/tesselcore/contacts/index.html", false, "contacts", "CONTACTS",
             p + "contacts/index.html?q=ann"},
            // A "?" in the fragment counts as a query for contacts.
            {"contacts-fragment-query", "/tesselcore/contacts/index.html", false, "contacts",
             "CONTACTS", p + "contacts/index.html#search?q=bob"},
            // A name that only begins like the dashboard's is another page.
            {"indexes", "/tesselcore/indexes.html", true, "indexes.html", nullptr, {}},
            // Section 5 loads out of sight, every time, and changes nothing shown.
            {"sms", "/tesselcore/indexes.html", true, nullptr, nullptr, {}},
            {"sms", "/tesselcore/indexes.html", true, nullptr, nullptr, {}},
        };

        // The dashboard page posts what it hears; a post still under way when
        // the page goes is lost, so each row waits for the page's record.
        const auto isSignal = [](const QJsonObject &e) {
            const QString signal = e.value("signal").toString();
            return e.value("page").toString() == "dashboard" &&
                   (signal == "moduleStart" || signal == "navigateToRoute");
        };
        QSignalSpy modules(m_window.get(), &TesselWindow::moduleStart);
        QSignalSpy routes(m_window.get(), &TesselWindow::navigateToRoute);
        QVariantList heard; // what the dashboard page should hear, in order
        for (const auto &row : rows) {
            const QString where = QString::fromLatin1(row.link);
            QList<QSharedPointer<QSignalSpy>> loads;
            for (QWebView *view : m_window->findChildren<QWebView *>())
                loads << QSharedPointer<QSignalSpy>::create(view, &QWebView::loadFinished);
            modules.clear();
            routes.clear();
            QVERIFY2(click(where), qPrintable(where));
            const auto loaded = [&] {
                int count = 0;
                for (const auto &spy : loads)
                    count += spy->size();
                return count;
            };
            if (row.load) {
                // The loaded view comes to the front with its module once the
                // load ends; out of sight, the load is all there is.
                QTRY_VERIFY2_WITH_TIMEOUT(loaded() == 1 && modules.size() == (row.module ? 1 : 0),
                                          qPrintable(where), kPatienceMs);
            } else {
                // Routes are told at once, while the click is handled.
                QCOMPARE(loaded(), 0);
            }
            QCOMPARE(currentPath(), QString::fromLatin1(row.path));
            if (row.module) {
                QCOMPARE(modules.size(), 1);
                QCOMPARE(modules[0][0].toString(), QString::fromLatin1(row.module));
                heard << QVariant(QVariantList{"moduleStart", row.module});
            } else {
                QCOMPARE(modules.size(), 0);
            }
            if (row.service) {
                QCOMPARE(routes.size(), 1);
                QCOMPARE(routes[0], (QVariantList{row.service, row.route}));
                heard << QVariant(QVariantList{"navigateToRoute", row.service, row.route});
            } else {
                QCOMPARE(routes.size(), 0);
            }
            QCOMPARE(loaded(), row.load ? 1 : 0);
            QVERIFY(m_phone.waitForEntries(isSignal, heard.size()));
        }

        // The dashboard page heard the same, in the same order.
        QVariantList recorded;
        for (const QJsonObject &e : m_phone.entries(isSignal))
            recorded << QVariant(QVariantList{e.value("signal").toString()} +
                                 e.value("args").toArray().toVariantList());
        QCOMPARE(recorded, heard);
    }

    // Links out of the applications: mail to the program, other sites to the
    // page, which has them opened in the desktop's browser; attachments come
    // back as unsupported content.
    void linksOut()
    {
        QSignalSpy mail(m_window.get(), &BaseView::linkClicked);
        QSignalSpy browser(m_window.get(), &MainWindow::devedazHttpLinkClicked);
        QSignalSpy attachments(m_window.get(), &TesselWindow::unsupportedContent);
        QVERIFY(click("mailto"));
        QCOMPARE(mail.size(), 1);
        QCOMPARE(mail[0][0].toUrl(), QUrl("mailto:ann@example.com?subject=Hello"));
        QVERIFY(click("other-host"));
        QTRY_COMPARE_WITH_TIMEOUT(browser.size(), 1, kPatienceMs);
        QCOMPARE(browser[0][0].toString(), QStringLiteral("https://www.example.invalid/news"));
        QVERIFY(click("device-open"));
        QTRY_COMPARE_WITH_TIMEOUT(attachments.size(), 1, kPatienceMs);
        auto *reply = attachments[0][0].value<QNetworkReply *>();
        QCOMPARE(reply->url(), QUrl(m_phone.url("device/download/report.txt")));
        reply->deleteLater();
    }

    // New credentials reload every view but the downloads view, which keeps
    // handing its attachments on.
    void reloadedViewsAndDownloadsForwardOn()
    {
        const int dashboards = m_phone.entries("dashboard", "load").size();
        const int parleys = m_phone.entries("parley", "load").size();
        m_window->reloadViews(QStringLiteral("127.0.0.1"), m_phone.baseUrl());
        QVERIFY(m_phone.waitForEntries("dashboard", "load", dashboards + 1));
        QVERIFY(m_phone.waitForEntries("parley", "load", parleys + 1));
        // The parley view reloads its page from the phone.
        QCOMPARE(m_phone.entries("parley", "load").last().value("url").toString(),
                 m_phone.url("parley//"));

        QSignalSpy attachments(m_window.get(), &TesselWindow::unsupportedContent);
        QVERIFY(click("device-save"));
        QTRY_COMPARE_WITH_TIMEOUT(attachments.size(), 1, kPatienceMs);
        attachments[0][0].value<QNetworkReply *>()->deleteLater();
    }

    // The connection-drop overlay shows the phone's name as text, offers
    // Reconnect and Cancel, and asks to be hidden two seconds after it is
    // told to let its content go.
    void connectionDropOverlay()
    {
        Q_INIT_RESOURCE(leafpane);
        const QString name = QStringLiteral("<b>Ann's</b> <img src=x onerror=alert(1)>phone");
        m_window->setDeviceName(name);
        m_window->setOverlayUrl(QUrl(QLatin1String(LeafpaneApplication::kOverlayUrl)));
        m_window->setOverlayVisible(true);
        QWebFrame *overlay = m_window->overlayView()->page()->mainFrame();
        const auto run = [overlay](const char *script) {
            return overlay->evaluateJavaScript(QLatin1String(script));
        };
        QTRY_COMPARE_WITH_TIMEOUT(run("document.getElementById('device').textContent").toString(),
                                  name, kPatienceMs);
        QCOMPARE(run("document.querySelectorAll('#device *').length").toInt(), 0);
        QCOMPARE(run("document.getElementById('reconnect').className").toString(), QString());

        QList<int> actions;
        connect(m_window.get(), &TesselWindow::overlayAction, this,
                [&actions](OverlayContentHelper::OverlayActionId id) { actions << int(id); });
        run("document.getElementById('reconnect').click()");
        run("document.getElementById('cancel').click()");
        QCOMPARE(actions, (QList<int>{OverlayContentHelper::OverlayActionReconnect,
                                      OverlayContentHelper::OverlayActionCancel}));

        QElapsedTimer told;
        told.start();
        emit m_window->overlayHelper()->hideOverlayContent();
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->overlayView()->isVisible(), kPatienceMs);
        QVERIFY(told.elapsed() >= 1900);
        QCOMPARE(actions.size(), 2);
        QObject::disconnect(m_window.get(), &TesselWindow::overlayAction, this, nullptr);
    }

    // The loading page and the two disconnect icons are built in: the page
    // shows its turning ring and the window's text, and each icon draws.
    void loadingPageAndDisconnectIcons()
    {
        Q_INIT_RESOURCE(leafpane);
        // The window keeps an overlay's page once made: the last one goes first.
        m_window->setOverlayUrl(QUrl());
        m_window->setOverlayUrl(QUrl(QStringLiteral("qrc:/src/www/loading.html")));
        m_window->setOverlayVisible(true);
        QWebView *view = m_window->overlayView();
        QWebFrame *page = view->page()->mainFrame();
        const auto run = [page](const QString &script) { return page->evaluateJavaScript(script); };
        QTRY_COMPARE_WITH_TIMEOUT(run("document.getElementById('text').textContent").toString(),
                                  AllStrings::ConnectedLoadingDashboard(), kPatienceMs);
        QCOMPARE(run("document.getElementById('spinner').offsetWidth").toInt(), 48);
        QVERIFY(run("getComputedStyle(document.getElementById('spinner'))"
                    ".webkitAnimationName")
                    .toString()
                    .contains("turn"));

        const QStringList icons{QStringLiteral("disconnected"), QStringLiteral("reconnecting")};
        for (int i = 0; i < icons.size(); ++i)
            run(QStringLiteral("var i = new Image(); i.id = '%1'; i.src = "
                               "'qrc:/src/www/images/%1.svg'; i.style.cssText = "
                               "'position:absolute;left:%2px;top:10px'; "
                               "document.body.appendChild(i);")
                    .arg(icons[i])
                    .arg(10 + 80 * i));
        for (const QString &icon : icons) {
            QTRY_VERIFY_WITH_TIMEOUT(
                run(QStringLiteral("document.getElementById('%1').complete").arg(icon)).toBool(),
                kPatienceMs);
            QCOMPARE(
                run(QStringLiteral("document.getElementById('%1').naturalWidth").arg(icon)).toInt(),
                64);
        }
        // Each icon's square holds the page's background and the icon's own strokes.
        const QImage shown = view->grab().toImage();
        for (int i = 0; i < icons.size(); ++i) {
            QSet<QRgb> colours;
            for (int y = 10; y < 74; ++y)
                for (int x = 10 + 80 * i; x < 74 + 80 * i; ++x)
                    colours.insert(shown.pixel(x, y));
            QVERIFY2(colours.size() > 2, qPrintable(icons[i]));
        }
        m_window->setOverlayUrl(QUrl());
    }

    void cleanupTestCase() { m_window.reset(); }
};

QTEST_MAIN(TestMainWindow)
#include "tst_leafpanemainwindow.moc"
