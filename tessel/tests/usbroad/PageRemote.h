#pragma once

// A client of a web engine's remote inspector server: finds a page by its
// address in the server's page list and runs script in it ("Runtime.evaluate",
// which QtWebKit's inspector protocol and Qt WebEngine's DevTools protocol
// share, over a WebSocket). QtWebKit lists its pages as HTML and serves them
// at /devtools/page/N; Qt WebEngine lists them as JSON at /json, each with
// its WebSocket's address.

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QWebSocket>

#include <functional>

class PageRemote : public QObject
{
    Q_OBJECT
public:
    explicit PageRemote(QObject *parent = nullptr);

    // Waits up to timeoutMs, and while keepWaiting() holds, for the server on
    // 127.0.0.1:port to list a page whose address starts with urlPrefix, and
    // connects to it.
    bool attach(quint16 port, const QString &urlPrefix, int timeoutMs,
                const std::function<bool()> &keepWaiting);
    // The same on Qt WebEngine's server, where a page at urlPrefix itself
    // goes before those below it.
    bool attachWebEngine(quint16 port, const QString &urlPrefix, int timeoutMs,
                         const std::function<bool()> &keepWaiting);
    bool isAttached() const;

    // The value of the expression (by value), or an undefined value with
    // *error set when it threw, the page did not answer or is gone.
    QJsonValue evaluate(const QString &expression, QString *error = nullptr, int timeoutMs = 5000);

    // The page list: number and address of each page the server offers.
    static QList<QPair<int, QString>> parsePageList(const QString &html);

private:
    QString fetchPageList(quint16 port, const QString &path, int timeoutMs);
    // Polls the page list until find() gives a WebSocket address, then opens it.
    bool attachWhenListed(quint16 port, const QString &path, int timeoutMs,
                          const std::function<bool()> &keepWaiting,
                          const std::function<QUrl(const QString &list)> &find);

    QWebSocket m_socket;
    int m_nextId = 1;
};
