#pragma once

#include <QList>
#include <QSslCipher>
#include <QStringList>

// The TLS cipher suites Courierd's link needs, by their OpenSSL names, and the
// start-up check that at least one of them is there. The library has no
// fixed-key ECDH suites any more (the first and third): those are reported
// missing, and the ECDHE ones carry the link.
class RequiredSslCiphers
{
public:
    static QStringList required();
    // The required names that no cipher of the list carries, in the order of
    // required().
    static QStringList validate(const QList<QSslCipher> &available);
};
