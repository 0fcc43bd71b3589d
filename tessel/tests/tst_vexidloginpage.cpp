// The sign-in page: a sign-in served on loopback by fixtures/webservers.py,
// loaded into the real web page under Xvfb, and the whole sign-in through the
// service, the client library and the fake Meshkeeper on a private bus.

#include "Certificates.h"
#include "CommonSettings.h"
#include "GlobalConnectionState.h"
#include "TestLog.h"
#include "VantorP2P.h"
#include "VexidLoginNetworkClient.h"
#include "VexidLoginService.h"
#include "WebServers.h"
#include "meshkeeper/FakeMeshkeeperControl.h"

#include <QDesktopServices>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QWebElement>
#include <QWebFrame>
#include <QWebView>
#include <QtTest>

#include <cstring>

namespace {

// Taking the field as an array reference keeps its size known, so sizeof gives 2056 and not the
// size of a pointer. The field is zeroed first and at most 2055 bytes are copied, so it always
// ends in a zero byte. A longer text is cut at that length, and a shorter one leaves nothing of an
// earlier value behind.
void copyText(char (&field)[2056], const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::memset(field, 0, sizeof field);
    std::memcpy(field, bytes.constData(), size_t(qMin<int>(bytes.size(), sizeof field - 1)));
}

// Builds a session as the page client receives it. Callers choose the sign-in page and the extra
// header lines, while the return address is always /return on the same server and the form data
// stays the same, so pageRequestAndReturnAddress can compare the body literally.
QSharedPointer<internal_zel_vexid_login_session>
makeSession(const WebServer &server, const QString &loginPath, const QString &header)
{
    auto session = QSharedPointer<internal_zel_vexid_login_session>::create();
    copyText(session->return_url, server.url("/return"));
    copyText(session->login_url, server.url(loginPath));
    copyText(session->login_header, header);
    copyText(session->login_post_data, "token=t1&style=page");
    session->handle = 42;
    session->reply_kind = 1;
    return session;
}

} // namespace

// Records what the desktop's default handler would have been asked to open.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    // Kept in the order of opening, because the test compares the whole list.
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

// The log, the web server and the VantorP2P connection are set up once and shared, while each test
// makes its own client and so its own page. The first tests drive the client alone with hand-made
// sessions; the last one joins it to the service and lets the fake supply the session.
class TestVexidLoginPage : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> m_log;
    QTemporaryDir m_files;
    WebServer m_server;

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<TestLog>("tst_vexidloginpage");
        // The session pointer travels in signals between the service's thread and this one, and Qt
        // can queue only argument types it knows, so they are registered before any service
        // exists.
        VexidLoginService::registerMetaTypes();
        // The server comes first because the script below is built from it, and the script in turn
        // has to be written before initialize().
        QVERIFY(m_server.start({"origin", m_files.path()}));
        FakeMeshkeeperControl::writeScript(
            signInScript(m_server, "/signin", "?code=c0de%2B1&state=s1"));
        VantorP2P::instance()->initialize();
        QVERIFY(VantorP2P::instance()->waitForInitialization());
    }

    void pageRequestAndReturnAddress()
    {
        // The override must be stored before the page is requested: the header passed in says
        // xx-YY, and the server is expected to see de-CH instead.
        QSettings(CommonSettings::applicationStorePath(), QSettings::IniFormat)
            .setValue(CommonSettings::kLocaleOverride, "de-CH");
        VexidLoginNetworkClient client;
        client.setDelays(200, 300);
        // Both spies are attached before the load starts, so no signal can slip by.
        QSignalSpy loaded(&client, &VexidLoginNetworkClient::signal_signInLoaded);
        QSignalSpy complete(&client, &VexidLoginNetworkClient::signal_loginComplete);
        // A value with colons, a replaced language and a trailing empty line.
        client.slot_loadSignIn(makeSession(
            m_server, "/signin",
            "User-Agent: Agent/1.0 (X11; a:b)\r\nAccept-Language: xx-YY\r\nX-Session: s:1\r\n"));
        QVERIFY(complete.wait(15000));
        QCOMPARE(complete.at(0).at(0).toBool(), true);
        // The address is handed on in its encoded form. The %2B in the code must not turn into a
        // plus sign, or the reply would no longer be the one the script accepts.
        QCOMPARE(complete.at(0).at(1).toByteArray(),
                 m_server.url("/return?code=c0de%2B1&state=s1").toLatin1());

        // The first recorded request is the sign-in page itself. It has to be a POST that carries
        // the session's form data.
        const QJsonObject page = m_server.requests().value(0);
        QCOMPARE(page.value("method").toString(), QString("POST"));
        QCOMPARE(page.value("path").toString(), QString("/signin"));
        QCOMPARE(page.value("body").toString(), QString("token=t1&style=page"));
        const QJsonObject headers = page.value("headers").toObject();
        // Header lines are split at their first colon only, so "Agent/1.0 (X11; a:b)" and "s:1"
        // keep theirs.
        QCOMPARE(headers.value("User-Agent").toString(), QString("Agent/1.0 (X11; a:b)"));
        QCOMPARE(headers.value("Accept-Language").toString(), QString("de-CH"));
        QCOMPARE(headers.value("X-Session").toString(), QString("s:1"));

        // The sign-in page and then the return page finished within the
        // delay: one page-ready notice, at once after the second.
        QTRY_COMPARE(loaded.count(), 1);
        QCOMPARE(loaded.at(0).at(0).value<QWebPage *>(), client.page());
        QVERIFY(m_log->text().contains("immediate notify"));
        // The sign-in result in the return address's query never reaches the log.
        QVERIFY(!m_log->text().contains("c0de"));
        // The setting lives in a file and would otherwise change the language for the later tests.
        QSettings(CommonSettings::applicationStorePath(), QSettings::IniFormat)
            .remove(CommonSettings::kLocaleOverride);
    }

    void failedLoadThenReturnAddressOnlySucceeds()
    {
        VexidLoginNetworkClient client;
        // The last wait of this test lasts 800 ms, longer than either delay, so a failure still
        // pending would show up in it.
        client.setDelays(200, 500);
        QSignalSpy complete(&client, &VexidLoginNetworkClient::signal_loginComplete);
        // The sign-in page at /drop finishes with ok false, and only then is the return address
        // loaded. That puts the hit after the failure but before the failure is reported.
        connect(client.page()->mainFrame(), &QWebFrame::loadFinished, this, [&](bool ok) {
            if (!ok)
                client.page()->mainFrame()->load(QUrl(m_server.url("/return?code=late")));
        });
        client.slot_loadSignIn(makeSession(m_server, "/drop", QString()));
        QVERIFY(complete.wait(15000));
        QCOMPARE(complete.at(0).at(0).toBool(), true);
        // Proves that the failure was noticed first, so the success above really overtook it.
        QVERIFY(m_log->text().contains("Error timer started"));
        // The hit stopped the error timer: no failure follows.
        QVERIFY(!complete.wait(800));
        QVERIFY(!m_log->text().contains("Signaling login failed."));
    }

    void untrustedCertificateFailsThePage()
    {
        // The certificate names the right address but is signed by itself, so the missing trust is
        // what the page has to fail on.
        const phonesim::KeyPair pair = phonesim::generateSelfSigned("127.0.0.1", 1);
        QVERIFY(pair.valid());
        const std::string cert = m_files.filePath("tls.crt").toStdString();
        const std::string key = m_files.filePath("tls.key").toStdString();
        QVERIFY(phonesim::writeTextFile(cert, pair.certificatePem, false));
        QVERIFY(phonesim::writeTextFile(key, pair.privateKeyPem, true));
        WebServer tls;
        // The server is given the paths of both files, so they are written before it starts.
        QVERIFY(tls.start({"tls-origin", m_files.path(), QString::fromStdString(cert),
                           QString::fromStdString(key)}));

        VexidLoginNetworkClient client;
        client.setDelays(200, 300);
        QSignalSpy complete(&client, &VexidLoginNetworkClient::signal_loginComplete);
        // The session is built for the plain server and then only its sign-in address is pointed
        // at the TLS one. The return address stays on the plain server and is never reached.
        auto session = makeSession(m_server, "/signin", QString());
        copyText(session->login_url, QStringLiteral("https://127.0.0.1:%1/signin").arg(tls.port()));
        client.slot_loadSignIn(session);
        QVERIFY(complete.wait(15000));
        QCOMPARE(complete.at(0).at(0).toBool(), false);
        // A failed sign-in hands on no address at all.
        QCOMPARE(complete.at(0).at(1).toByteArray(), QByteArray());
        QVERIFY(m_log->text().contains("sslErrorHandler:"));
        QVERIFY(m_log->text().contains("ssl error: "));
        // The errors were not overridden: the page request never arrived.
        QVERIFY(tls.requests().isEmpty());
    }

    void onlyWebLinksLeaveThePage()
    {
        UrlSink sink;
        // Handlers are set for the refused schemes as well. If one of those links got through, it
        // would land in the sink and fail the comparison instead of starting a program.
        for (const char *scheme : {"http", "https", "file", "vantorx", "javascript"})
            QDesktopServices::setUrlHandler(scheme, &sink, "open");
        VexidLoginNetworkClient client;
        // The slot is called by name and runs at once, since the client lives in this thread. The
        // sink is therefore complete when the loop ends.
        for (const char *url : {"https://help.example/forgot", "http://help.example/terms",
                                "file:///etc/passwd", "vantorx://run?cmd=x", "javascript:alert(1)"})
            QVERIFY(QMetaObject::invokeMethod(&client, "slot_linkClicked", Q_ARG(QUrl, QUrl(url))));
        QCOMPARE(sink.opened, (QList<QUrl>{QUrl("https://help.example/forgot"),
                                           QUrl("http://help.example/terms")}));
        QVERIFY(m_log->text().contains("refused to open a \"file\" link"));
        QVERIFY(m_log->text().contains("refused to open a \"javascript\" link"));
        // Removed while the sink still exists. The next test also depends on it, because its web
        // links have to reach xdg-open and not a handler.
        for (const char *scheme : {"http", "https", "file", "vantorx", "javascript"})
            QDesktopServices::unsetUrlHandler(scheme);
    }

    // A link clicked in the sign-in page goes to the desktop's browser
    // (xdg-open, here a stand-in first on PATH that writes down what it was
    // given); a link to the return address stays in the page and ends the
    // sign-in.
    void linksGoToTheDesktopsBrowser()
    {
        const QString bin = m_files.filePath("bin");
        const QString record = m_files.filePath("xdg-open.out");
        QVERIFY(QDir().mkpath(bin));
        QFile opener(bin + "/xdg-open");
        QVERIFY(opener.open(QIODevice::WriteOnly));
        // Writes each argument on a line of its own and appends, so a second opening would show as
        // a further line.
        opener.write(QString("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '%1'\n").arg(record).toUtf8());
        // Closed before use, because the text must be on disk and a file still open for writing
        // cannot be executed.
        opener.close();
        QVERIFY(opener.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(bin) + ':' + qgetenv("PATH"));
        const auto opened = [&record] {
            QFile file(record);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };

        VexidLoginNetworkClient client;
        client.setDelays(0, 300);
        QSignalSpy loaded(&client, &VexidLoginNetworkClient::signal_signInLoaded);
        QSignalSpy complete(&client, &VexidLoginNetworkClient::signal_loginComplete);
        QWebView view;
        view.setPage(client.page());
        view.resize(400, 300);
        view.show();
        // The clicks below are real mouse events at positions in the view, so the window has to be
        // on screen first.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        client.slot_loadSignIn(makeSession(m_server, "/links", QString()));
        QVERIFY(loaded.wait(15000));
        // The id is a CSS selector, hence the leading "#". The link's geometry is relative to the
        // page content and matches the position in the view because the page is not scrolled.
        const auto click = [&](const char *id) {
            const QWebElement link = client.page()->mainFrame()->findFirstElement(id);
            QVERIFY(!link.isNull());
            QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, link.geometry().center());
        };

        click("#help");
        QTRY_COMPARE_WITH_TIMEOUT(opened(), QString("https://help.example/forgot?x=1\n"), 15000);
        // Leaving through a help link must neither end the sign-in nor move the page away from it.
        QVERIFY(complete.isEmpty());
        QCOMPARE(client.page()->mainFrame()->url().path(), QString("/links"));

        click("#continue");
        QTRY_COMPARE_WITH_TIMEOUT(complete.count(), 1, 15000);
        QCOMPARE(complete.at(0).at(0).toBool(), true);
        QCOMPARE(complete.at(0).at(1).toByteArray(), m_server.url("/return?code=link").toLatin1());
        // The record is unchanged, so the second link was not given to the desktop as well.
        QCOMPARE(opened(), QString("https://help.example/forgot?x=1\n"));
        // The page belongs to the client, so the view lets go of it before either is destroyed.
        view.setPage(nullptr);
    }

    // The whole sign-in: service, page and connection manager, then a second
    // sign-in whose page fails, which must report failure too.
    void signInThroughThePage()
    {
        GlobalConnectionState state;
        QThread thread;
        // There is no delete for this object: stop() at the end finishes the service together with
        // its thread.
        auto *service = new VexidLoginService(&state, &thread);
        VexidLoginNetworkClient client;
        client.setDelays(200, 300);
        QList<bool> enabled;
        bool failPage = false;
        // The context object decides where a lambda runs. With this and &client both run in the
        // main thread, where the list is read and where the web page has to be used.
        connect(service, &VexidLoginService::signal_enabled, this, [&](bool ok) { enabled << ok; });
        connect(service, &VexidLoginService::signal_session, &client,
                [&](bool ok, QSharedPointer<internal_zel_vexid_login_session> session) {
                    QVERIFY(ok);
                    // The address is replaced before the client sees the session, so the service
                    // goes through a normal start and only the page fails.
                    if (failPage)
                        copyText(session->login_url, m_server.url("/drop"));
                    client.slot_loadSignIn(session);
                });
        // Closes the circle: signIn() leads to signal_session, the page load, signal_loginComplete
        // and enable(), which ends in signal_enabled.
        connect(&client, &VexidLoginNetworkClient::signal_loginComplete, service,
                &VexidLoginService::enable);
        thread.start();
        // The first false is the service's start without an account. Waiting for it makes sure the
        // machine is ready for signIn().
        QTRY_COMPARE(enabled, QList<bool>{false});

        service->signIn();
        QTRY_COMPARE_WITH_TIMEOUT(enabled, (QList<bool>{false, true}), 15000);
        QVERIFY(service->isSignedIn());
        QCOMPARE(service->email(), QString("ann@example.com"));
        QCOMPARE(state.ecoidHash(), QString("HASH-A"));
        QVERIFY(FakeMeshkeeperControl().calledWithPrefix("EnableVEXIDPeerToPeerLink HASH-A "));

        enabled.clear();
        failPage = true;
        service->signIn(); // signed in: to "signed-out"
        service->signIn();
        // One false comes from leaving the signed-in state. The other two belong to the failed
        // sign-in, which reports twice.
        QTRY_COMPARE_WITH_TIMEOUT(enabled.size(), 3, 15000);
        QCOMPARE(enabled, (QList<bool>{false, false, false}));
        QVERIFY(!service->isSignedIn());
        // The new session signed the previous account out and was then cancelled.
        FakeMeshkeeperControl fake;
        QVERIFY(fake.called("LogoutPrincipal HASH-A"));
        QVERIFY(fake.called("CancelVEXIDLoginSession 42"));

        service->stop();
        QVERIFY(thread.wait(10000));
    }
};

QTEST_MAIN(TestVexidLoginPage)
#include "tst_vexidloginpage.moc"
