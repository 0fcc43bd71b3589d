#pragma once

#include "zel_p2p.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>

#include <cstring>
#include <memory>

// The text of a fixed-size field of the client library's records, up to its
// first zero byte.
template <size_t N> QByteArray zelFieldText(const char (&field)[N])
{
    return QByteArray(field, int(strnlen(field, N)));
}

// One account sign-in through the connection manager: starts the OAuth
// session, verifies the sign-in page's reply, enables the account for
// peer-to-peer use, and cancels or signs out what an earlier sign-in left.
// Lives on the vexid thread; the copies it hands out are taken under its lock.
class VexidLoginSession : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *kClientId = "ufplhg-gzv";
    static constexpr const char *kLanguage = "en";

    enum State
    {
        StateNone = 0,
        StateSessionPending = 1,
        StateEnabled = 2
    };

    explicit VexidLoginSession(QObject *parent = nullptr);
    ~VexidLoginSession() override;

    // Ends the previous session (signs its account out, or cancels it), then
    // starts a new one.
    bool initialize();
    // Completes the pending session with the page's result; false without a
    // pending session.
    bool enable(bool ok, const QByteArray &data);

    QSharedPointer<internal_zel_vexid_login_session> sessionCopy() const;
    QSharedPointer<zel_vexid_principal> principalCopy() const;
    int lastError() const;
    int state() const;

private:
    bool internalInitialize();
    bool internalEnableVexid(bool ok, const QByteArray &data);

    mutable QMutex m_lock;
    std::unique_ptr<internal_zel_vexid_login_session> m_session;
    std::unique_ptr<zel_vexid_principal> m_principal;
    int m_lastError = 0;
    int m_state = StateNone;
};

Q_DECLARE_METATYPE(QSharedPointer<internal_zel_vexid_login_session>)
Q_DECLARE_METATYPE(QSharedPointer<zel_vexid_principal>)
