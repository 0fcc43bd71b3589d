// What Tessel reads from the phone's web server while it logs in: the
// discovery page (XML with the phone's platform version and policies) and the
// login reply (JSON with the tokens, the attempts and the phone's versions),
// each with its status and headers, as the log-in state machine takes them.
// An input: the discovery page's status byte and body after its 16-bit length,
// then the login reply's status byte, Server header after its length byte and
// body after its 16-bit length.
#include "AuthStateMachine.h"
#include "DeviceAuthentication.h"
#include "FuzzHarness.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QThread>

namespace {

// A finished reply holding its status, headers and body.
class FixedReply : public QNetworkReply
{
public:
    FixedReply(int status, const QByteArray &contentType, const QByteArray &server,
               const QByteArray &body)
        : m_body(body)
    {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        if (!contentType.isEmpty())
            setRawHeader("Content-Type", contentType);
        setRawHeader("Server", server);
        if (status >= 400)
            setError(QNetworkReply::ContentNotFoundError, QStringLiteral("status"));
        open(QIODevice::ReadOnly);
        setFinished(true);
    }
    qint64 bytesAvailable() const override
    {
        return m_body.size() - m_at + QIODevice::bytesAvailable();
    }
    void abort() override {}

protected:
    qint64 readData(char *data, qint64 most) override
    {
        const qint64 count = qMin(most, qint64(m_body.size()) - m_at);
        memcpy(data, m_body.constData() + m_at, size_t(count));
        m_at += count;
        return count;
    }

private:
    QByteArray m_body;
    qint64 m_at = 0;
};

QByteArray bytes(const std::string &text)
{
    return QByteArray(text.data(), int(text.size()));
}

} // namespace

VANTOR_FUZZ_HARNESS(tessel_replies)
{
    static const int statuses[] = {200, 400, 404, 502};
    fuzz::Reader in(data, size);
    const int discoveryStatus = statuses[in.byte() % 4];
    const QByteArray page = bytes(in.longText());
    const int loginStatus = statuses[in.byte() % 4];
    const QByteArray server = bytes(in.text());
    const QByteArray reply = bytes(in.longText());
    {
        DeviceAuthentication authentication(nullptr, nullptr, nullptr, nullptr,
                                            QThread::currentThread());
        QMetaObject::invokeMethod(&authentication, "onEventLoopStarted", Qt::DirectConnection);
        AuthEvent discovery(AuthEvent::AuthCodeReply);
        discovery.reply = new FixedReply(discoveryStatus, "text/xml", QByteArray(), page);
        QMetaObject::invokeMethod(&authentication, "onStateDiscoverResponseEntered",
                                  Qt::DirectConnection, Q_ARG(AuthEvent *, &discovery));
        AuthEvent login(AuthEvent::AuthCodeReply);
        login.reply = new FixedReply(loginStatus, "application/json", server, reply);
        QMetaObject::invokeMethod(&authentication, "onStateTesselAuthReplyEntered",
                                  Qt::DirectConnection, Q_ARG(AuthEvent *, &login));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
