#pragma once

#include <QList>
#include <QSslCipher>
#include <QStringList>

// The TLS cipher suites of Courierd's link (OpenSSL names), and which of them
// the TLS library lacks. One available suite is enough for the link.
class RequiredSslCiphers
{
public:
    static QStringList required();
    // The required names that no cipher of available carries, in order.
    static QStringList validate(const QList<QSslCipher> &available);
};
