#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class NetworkAccessManager;

// One token renewal with the phone: a multipart form post of the token, its
// perimeter and the user's activity offset to "<base URL>auth/broker/renew",
// answered by {"token": text, "timeout": seconds} or {"error": number}.
class AuthRequest : public QObject
{
    Q_OBJECT
public:
    // The phone's answer is read up to this many bytes; a longer one fails.
    static constexpr qint64 kMaxAnswerBytes = 64 * 1024;
    static constexpr char kUserAgent[] = "OsmicWebClient ";

    AuthRequest(NetworkAccessManager *networkManager, const QUrl &renewalUrl,
                QObject *parent = nullptr);
    ~AuthRequest() override;

    // kind: "personal" or "enterprise"; offsetSeconds: when the user was last
    // active, seconds before now (0 or less).
    void renew(const QString &token, const QString &kind, int offsetSeconds);

    // What goes to the phone of a token text: the value alone, without a
    // leading cookie name of the kind ("Authi_P=" or "Authi_E=") and without
    // cookie attributes (from the first ';' on). Every '=' of the value stays.
    static QString tokenValue(const QString &token, const QString &kind);
    // The form's body for the boundary.
    static QByteArray formBody(const QByteArray &boundary, const QString &token,
                               const QString &kind, int offsetSeconds);

    struct Answer
    {
        bool success = false;
        QString token;
        int timeout = 0;
    };
    // Judges the phone's answer body, logging why it fails.
    static Answer readAnswer(const QByteArray &body);

signals:
    void renewResponse(bool success, const QString &token, int timeout);
    void cancelled();

public slots:
    // Aborts the running request; it reports nothing.
    void cancel();

private slots:
    void onFinished();
    void onReadyRead();

private:
    NetworkAccessManager *m_networkManager;
    QUrl m_url;
};
