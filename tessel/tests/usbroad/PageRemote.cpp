/*
 * Drives a page in another program through its inspector port: it polls the server's page list
 * over HTTP, opens the WebSocket of a matching page and exchanges JSON messages with it. Both
 * attach methods share one polling loop and differ only in the list's path and in how they pick a
 * page from it. evaluate() needs an attached socket and looks synchronous, but it runs a nested
 * event loop, so other events of this thread are handled while it waits.
 */
#include "PageRemote.h"

#include "OutsideJson.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

namespace {

// Runs the event loop until done() holds or the deadline passes.
template <typename Done> bool waitUntil(Done done, const QDeadlineTimer &deadline)
{
    // Asks done() before the loop and then every 10 ms. The result is a fresh done() rather than
    // the reason for leaving, so a condition met just as the time runs out still counts as true.
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    tick.start();
    if (!done() && !deadline.hasExpired())
        loop.exec();
    return done();
}

} // namespace

PageRemote::PageRemote(QObject *parent) : QObject(parent) {}

QList<QPair<int, QString>> PageRemote::parsePageList(const QString &html)
{
    // Takes the page number and the link text after it: page=3 with the text app:/start gives (3,
    // "app:/start").
    static const QRegularExpression entry(QStringLiteral("Main\\.html\\?page=(\\d+)\">([^<]*)<"));
    QList<QPair<int, QString>> pages;
    auto it = entry.globalMatch(html);
    while (it.hasNext()) {
        const auto match = it.next();
        pages.append({match.captured(1).toInt(), match.captured(2)});
    }
    return pages;
}

QString PageRemote::fetchPageList(quint16 port, const QString &path, int timeoutMs)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    QNetworkReply *reply = manager.get(request);
    const bool finished =
        waitUntil([reply] { return reply->isFinished(); }, QDeadlineTimer(timeoutMs));
    // A timeout and a network error both give an empty string, which to the polling caller looks
    // like a page not listed yet, so a server that is still starting is simply asked again.
    const QString body = finished && reply->error() == QNetworkReply::NoError
                             ? QString::fromUtf8(reply->readAll())
                             : QString();
    reply->abort();
    reply->deleteLater();
    return body;
}

bool PageRemote::attachWhenListed(quint16 port, const QString &path, int timeoutMs,
                                  const std::function<bool()> &keepWaiting,
                                  const std::function<QUrl(const QString &list)> &find)
{
    // One deadline covers both finding and connecting: with 5000 ms, a page found after 3000 ms
    // has 2000 ms left to connect. A fetch begun just before the deadline may overrun it by up to
    // its own 1000 ms.
    const QDeadlineTimer deadline(timeoutMs);
    QUrl page;
    while (page.isEmpty() && !deadline.hasExpired() && keepWaiting()) {
        page = find(fetchPageList(port, path, 1000));
        if (page.isEmpty()) {
            QDeadlineTimer pause(100);
            // A condition that never holds makes this a 100 ms pause with the event loop still
            // running.
            waitUntil([] { return false; }, pause);
        }
    }
    if (page.isEmpty())
        return false;
    // open() returns at once, so the wait below is what tells whether the link came up.
    // keepWaiting() is no longer asked here.
    m_socket.open(page);
    return waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; },
                     deadline);
}

bool PageRemote::attach(quint16 port, const QString &urlPrefix, int timeoutMs,
                        const std::function<bool()> &keepWaiting)
{
    return attachWhenListed(
        port, QStringLiteral("/"), timeoutMs, keepWaiting, [&](const QString &html) {
            for (const auto &entry : parsePageList(html))
                if (entry.second.startsWith(urlPrefix))
                    return QUrl(QStringLiteral("ws://127.0.0.1:%1/devtools/page/%2")
                                    .arg(port)
                                    .arg(entry.first));
            // An empty address means "not yet" to the polling loop, which then fetches the list
            // again.
            return QUrl();
        });
}

bool PageRemote::attachWebEngine(quint16 port, const QString &urlPrefix, int timeoutMs,
                                 const std::function<bool()> &keepWaiting)
{
    return attachWhenListed(
        port, QStringLiteral("/json"), timeoutMs, keepWaiting, [&](const QString &json) {
            // The page at the very address before those below it.
            QUrl found;
            // With the prefix app:/a and the list app:/a/b, app:/a, the second entry wins although
            // the first matched earlier. Without an exact match, the first one below the prefix
            // that has a socket address is taken.
            for (const QJsonValue &entry : OutsideJson::parse(json.toUtf8()).array()) {
                const QJsonObject page = entry.toObject();
                const QString url = page.value(QStringLiteral("url")).toString();
                const QUrl socket(page.value(QStringLiteral("webSocketDebuggerUrl")).toString());
                if (url == urlPrefix)
                    return socket;
                if (found.isEmpty() && url.startsWith(urlPrefix))
                    found = socket;
            }
            return found;
        });
}

bool PageRemote::isAttached() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

QJsonValue PageRemote::evaluate(const QString &expression, QString *error, int timeoutMs)
{
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return QJsonValue(QJsonValue::Undefined);
    };
    if (!isAttached())
        return fail(QStringLiteral("not attached to the page"));
    // Ids start at 1 because a message without an id reads as 0 below, so the page's own events
    // are never taken for an answer. A late answer to an earlier call has a lower id and is
    // ignored too.
    const int id = m_nextId++;
    const QJsonObject call{
        {"id", id},
        {"method", "Runtime.evaluate"},
        {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}};
    QJsonObject answer;
    const auto connection = connect(
        &m_socket, &QWebSocket::textMessageReceived, this, [&answer, id](const QString &message) {
            const QJsonObject object = OutsideJson::parse(message.toUtf8()).object();
            if (object.value(QStringLiteral("id")).toInt() == id)
                answer = object;
        });
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
    waitUntil([&] { return !answer.isEmpty() || !isAttached(); }, QDeadlineTimer(timeoutMs));
    // The handler writes to the local answer by reference, so it must be gone before this method
    // returns.
    disconnect(connection);
    if (answer.isEmpty())
        return fail(isAttached() ? QStringLiteral("no answer from the page")
                                 : QStringLiteral("the page's inspector link closed"));
    const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
    const QJsonObject value = result.value(QStringLiteral("result")).toObject();
    if (result.value(QStringLiteral("wasThrown")).toBool() || answer.contains("error"))
        return fail(QStringLiteral("script error: ") +
                    QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
    if (error)
        error->clear();
    // A result without a value, such as that of an expression giving undefined, becomes Null,
    // which keeps it apart from the Undefined that marks a failure.
    return value.contains(QStringLiteral("value")) ? value.value(QStringLiteral("value"))
                                                   : QJsonValue(QJsonValue::Null);
}
