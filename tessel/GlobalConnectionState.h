#pragma once

#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslKey>

// Connection facts that Tessel's threads share: the desktop's own certificate
// and key (delivered by the broker; the first of each wins), the signed-in
// account's ecoid hash and whether an account is signed in. Readers of the
// certificate and key wait up to ten seconds for them, processing events.
class GlobalConnectionState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool signedInToVtId READ signedInToVtId WRITE setSignedInToVtId)
public:
    static constexpr int kWaitMs = 10000;

    explicit GlobalConnectionState(QObject *parent = nullptr);

    bool signedInToVtId() const;
    void setSignedInToVtId(bool signedIn);

    QString ecoidHash() const;
    void setEcoidHash(const QString &hash);

    void setDevedazCert(const QSharedPointer<QSslCertificate> &certificate);
    void setDevedazKey(const QSharedPointer<QSslKey> &key);
    QSharedPointer<QSslCertificate> getDevedazCert();
    QSharedPointer<QSslKey> getDevedazKey();

signals:
    void signal_certUpdated();
    void signal_keyUpdated();
    void signal_ecoidUpdated();

private:
    // Stores the first value only; true when it was stored.
    template <typename T>
    bool storeFirst(bool &flag, QSharedPointer<T> &slot, const QSharedPointer<T> &value,
                    const char *function, const char *what);
    template <typename T>
    QSharedPointer<T> waitFor(const bool &flag, const QSharedPointer<T> &value,
                              void (GlobalConnectionState::*signal)(), const char *function,
                              const char *what);

    mutable QMutex m_mutex;
    QString m_ecoidHash;
    bool m_signedIn = false;
    QSharedPointer<QSslCertificate> m_certificate;
    QSharedPointer<QSslKey> m_key;
    bool m_certificateSet = false;
    bool m_keySet = false;
};
