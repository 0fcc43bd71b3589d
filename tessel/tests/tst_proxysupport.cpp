// The proxy factory, the timed system lookup and the credential prompt, with
// a real proxy on loopback that asks for credentials and then relays.

#include "AppSettings.h"
#include "CommonSettings.h"
#include "InternetNetworkAccessManager.h"
#include "TestLog.h"
#include "WebServers.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPushButton>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

namespace {

// The proxy is started with this pair and the prompt is answered with it, so both sides must use
// the same strings for the relay to work. The password is also searched for in the log, so it has
// to be text that would not turn up there by chance.
const char *const kUser = "proxyuser";
const char *const kPassword = "s3cret-Proxy-Pw";

// An invalid QVariant removes the key, which is how cleanup() gets back to the built-in defaults.
// The QSettings object lives for one call, and its destructor writes the change to the ini file
// that the code under test reads.
void setAppSetting(const QString &key, const QVariant &value)
{
    QSettings settings(CommonSettings::applicationStorePath(), QSettings::IniFormat);
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
}

// Answers the next credential prompt: what it showed, then OK or Cancel.
struct PromptAnswerer
{
    QTimer timer;
    QString description, title;
    QWidget *parent = nullptr;
    Qt::WindowModality modality = Qt::NonModal;
    QThread *thread = nullptr;
    int shown = 0;

    // Call this before the request that brings up the dialog. It polls the top-level windows every
    // 20 ms, and the timer also fires inside a nested event loop, so a dialog that blocks its
    // caller still gets its answer. The lambda writes to the members through this, so the object
    // must stay in place while the timer runs.
    void answer(bool accept, const QString &user = QString(), const QString &password = QString())
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [=] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<CredentialsDialog *>(w);
                if (!dialog || !dialog->isVisible())
                    continue;
                // Stopped before the click, so that events handled while the dialog closes cannot
                // bring a second tick that counts and answers the same dialog again.
                timer.stop();
                ++shown;
                // What the dialog showed is copied before the click, because the dialog may be
                // gone once the button has been handled.
                description = dialog->findChild<QLabel *>("labelDescription")->text();
                title = dialog->windowTitle();
                parent = dialog->parentWidget();
                modality = dialog->windowModality();
                thread = dialog->thread();
                dialog->findChild<QLineEdit *>("editUserName")->setText(user);
                dialog->findChild<QLineEdit *>("editPassword")->setText(password);
                auto *box = dialog->findChild<QDialogButtonBox *>("buttonBox");
                box->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
                return;
            }
        });
        timer.start();
    }
};

} // namespace

// Drives ProxyFactory with replaceable lookup functions and InternetNetworkAccessManager with two
// local servers: an origin holding one text file and a proxy that wants a user name and password.
// The first tests install a lookup that counts or blocks its calls and check caching, the off
// switch and the timeout. The later ones point http_proxy at the local proxy, arm a
// PromptAnswerer, send a request and compare the reply with what the proxy recorded. The servers
// and the log are shared by the tests, so counts are compared with a value taken earlier or start
// from a fresh local counter.
class TestProxySupport : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    QTemporaryDir m_files;
    WebServer m_origin;
    WebServer m_proxy;

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<TestLog>("tst_proxysupport");
        QFile feed(m_files.filePath("page.txt"));
        QVERIFY(feed.open(QIODevice::WriteOnly));
        feed.write("relayed body");
        feed.close();
        QVERIFY(m_origin.start({"origin", m_files.path()}));
        QVERIFY(m_proxy.start({"proxy", kUser, kPassword}));
    }

    void cleanup()
    {
        // Runs after a failed test as well. The installed lambdas hold references to locals of the
        // test function that has just returned, so they must not be called again.
        WinProxyResolver::setSystemLookup(nullptr);
        setAppSetting("proxySupportEnabled", QVariant());
        setAppSetting("proxyQueryTimeoutSec", QVariant());
    }

    void factoryCachesOneLookupUntilCleared()
    {
        // Atomic because the lookup may run on another thread than the test.
        QAtomicInt calls{0};
        WinProxyResolver::setSystemLookup([&](const QNetworkProxyQuery &) {
            calls.ref();
            return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::HttpProxy, "10.9.8.7", 3128)};
        });
        ProxyFactory factory;
        const auto first = factory.queryProxy(QNetworkProxyQuery(QUrl("http://one.example/")));
        // Scheme, host and path all differ from the first query, yet one lookup has to serve both:
        // the cached answer belongs to the factory, not to a URL.
        const auto second = factory.queryProxy(QNetworkProxyQuery(QUrl("https://two.example/x")));
        QCOMPARE(calls.loadAcquire(), 1);
        // value(0) gives a default proxy if the list is empty, so a missing answer fails the
        // comparison instead of reading out of range.
        QCOMPARE(first.value(0).hostName(), QString("10.9.8.7"));
        QCOMPARE(second.value(0).port(), quint16(3128));

        factory.clearCache();
        factory.queryProxy(QNetworkProxyQuery(QUrl("http://one.example/")));
        QCOMPARE(calls.loadAcquire(), 2);
    }

    void disabledSupportGoesDirectWithoutLookup()
    {
        setAppSetting("proxySupportEnabled", false);
        // The counter is static and keeps running across tests, so only its change says something
        // here.
        const int before = WinProxyResolver::lookupCount();
        ProxyFactory factory;
        const auto answer = factory.queryProxy(QNetworkProxyQuery(QUrl("http://one.example/")));
        QCOMPARE(answer.size(), 1);
        QCOMPARE(answer.at(0).type(), QNetworkProxy::NoProxy);
        QCOMPARE(WinProxyResolver::lookupCount(), before);
    }

    void slowLookupTimesOutAndBlocksNewLookupsWhileRunning()
    {
        setAppSetting("proxyQueryTimeoutSec", 1);
        // Starts with no permits, so the lookup blocks in acquire() until the test releases one.
        // That makes it slow for exactly as long as the test wants.
        QSemaphore release;
        QAtomicInt started{0};
        WinProxyResolver::setSystemLookup([&](const QNetworkProxyQuery &) {
            started.ref();
            release.acquire();
            return QList<QNetworkProxy>{QNetworkProxy(QNetworkProxy::HttpProxy, "10.1.1.1", 8080)};
        });
        ProxyFactory factory;
        QElapsedTimer clock;
        clock.start();
        const auto answer = factory.queryProxy(QNetworkProxyQuery(QUrl("http://one.example/")));
        const qint64 waited = clock.elapsed();
        QCOMPARE(answer.value(0).type(), QNetworkProxy::NoProxy);
        // The timeout is set to 1 second. The lower bound leaves 100 ms for timer inaccuracy, and
        // the upper one lies below the 8 second default, so using the default instead of the
        // setting would fail.
        QVERIFY2(waited >= 900 && waited < 5000, qPrintable(QString::number(waited)));
        QVERIFY(m_log->text().contains("Unable to resolve proxy"));

        // While the slow lookup runs, another factory gets "no proxy" at once
        // and no new lookup starts.
        const int lookups = WinProxyResolver::lookupCount();
        ProxyFactory other;
        clock.restart();
        QCOMPARE(other.queryProxy(QNetworkProxyQuery(QUrl("http://two.example/"))).value(0).type(),
                 QNetworkProxy::NoProxy);
        // Half the configured timeout, so a factory that waited for a lookup of its own would be
        // caught.
        QVERIFY(clock.elapsed() < 500);
        QCOMPARE(WinProxyResolver::lookupCount(), lookups);
        QCOMPARE(started.loadAcquire(), 1);
        // The first factory keeps its "no proxy" answer until its cache is cleared.
        QCOMPARE(
            factory.queryProxy(QNetworkProxyQuery(QUrl("http://three.example/"))).value(0).type(),
            QNetworkProxy::NoProxy);

        // Once it has ended, the next lookup is a fresh one that answers in time.
        const int finished = m_log->text().count("Finished Proxy thread");
        release.release();
        QTRY_COMPARE(m_log->text().count("Finished Proxy thread"), finished + 1);
        // A second permit in advance: the next lookup runs the same lambda and would otherwise
        // block and time out again.
        release.release();
        factory.clearCache();
        QCOMPARE(
            factory.queryProxy(QNetworkProxyQuery(QUrl("http://one.example/"))).value(0).hostName(),
            QString("10.1.1.1"));
        QCOMPARE(WinProxyResolver::lookupCount(), lookups + 1);
    }

    void credentialPromptThenRelayedRequest_data()
    {
        QTest::addColumn<bool>("onWorkerThread");
        QTest::newRow("GUI thread") << false;
        QTest::newRow("worker thread") << true;
    }

    void credentialPromptThenRelayedRequest()
    {
        QFETCH(bool, onWorkerThread);
        // The system's answer comes from the proxy variables here.
        qputenv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(m_proxy.port()).toLatin1());
        qunsetenv("no_proxy");
        QWidget mainWindow;
        InternetNetworkAccessManager::setCredentialsParent(&mainWindow);

        PromptAnswerer prompt;
        prompt.answer(true, kUser, kPassword);
        QThread worker;
        InternetNetworkAccessManager manager;
        if (onWorkerThread) {
            manager.moveToThread(&worker);
            worker.start();
        }
        QByteArray body;
        QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
        QAtomicInt done{0};
        // With the manager as context the lambda runs in the manager's thread: directly in the
        // first row, queued to the worker in the second. The reply is thus created in the thread
        // its manager lives in.
        QMetaObject::invokeMethod(&manager, [&] {
            QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(m_origin.url("/page.txt"))));
            QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
                body = reply->readAll();
                error = reply->error();
                reply->deleteLater();
                // Set last. The release pairs with the acquire in the waiting loop, so body and
                // error are complete when the test thread reads them.
                done.storeRelease(1);
            });
        });
        // The macro keeps processing events while it waits. The prompt timer lives in this thread
        // and would not fire during a blocking wait.
        QTRY_VERIFY_WITH_TIMEOUT(done.loadAcquire(), 15000);
        // The thread has to end before manager and worker go out of scope, since a QThread must
        // not be destroyed while running.
        if (onWorkerThread) {
            worker.quit();
            worker.wait();
        }
        QCOMPARE(error, QNetworkReply::NoError);
        QCOMPARE(body, QByteArray("relayed body"));
        QCOMPARE(prompt.shown, 1);
        QCOMPARE(prompt.description,
                 QString("The proxy server '127.0.0.1' requires a username and password."));
        QCOMPARE(prompt.title, QString("Vantor Tessel"));
        QCOMPARE(prompt.parent, &mainWindow);
        QCOMPARE(prompt.thread, qApp->thread());

        const auto requests = m_proxy.requests();
        // The first attempt carries no credentials and is turned down, and the repeat carries the
        // ones from the prompt. Further attempts in between are allowed, so just the first and
        // last are checked.
        QVERIFY(requests.size() >= 2);
        QCOMPARE(requests.first().value("authorized").toBool(), false);
        QCOMPARE(requests.last().value("authorized").toBool(), true);
        QCOMPARE(requests.last().value("url").toString(), m_origin.url("/page.txt"));
        QVERIFY(!m_log->text().contains(kPassword));
        InternetNetworkAccessManager::setCredentialsParent(nullptr);
    }

    void cancelledPromptFailsTheRequest()
    {
        // Set again here so that this test also works when run alone.
        qputenv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(m_proxy.port()).toLatin1());
        PromptAnswerer prompt;
        prompt.answer(false);
        InternetNetworkAccessManager manager;
        QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(m_origin.url("/page.txt"))));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The manager lives in this thread, so wait() also runs the loop that serves the prompt
        // timer.
        QVERIFY(finished.wait(15000));
        QCOMPARE(prompt.shown, 1);
        QCOMPARE(reply->error(), QNetworkReply::ProxyAuthenticationRequiredError);
        delete reply;
    }
};

QTEST_MAIN(TestProxySupport)
#include "tst_proxysupport.moc"
