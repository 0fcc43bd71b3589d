/*
 * Checks a fixed list of four ECDSA suite names against the ciphers a caller passes in; an empty
 * result means none is missing.
 */
#include "RequiredSslCiphers.h"

#include <QDebug>

QStringList RequiredSslCiphers::required()
{
    static const QStringList names{
        QStringLiteral("ECDH-ECDSA-AES256-SHA384"), QStringLiteral("ECDHE-ECDSA-AES256-SHA384"),
        QStringLiteral("ECDH-ECDSA-AES256-SHA"), QStringLiteral("ECDHE-ECDSA-AES256-SHA")};
    return names;
}

QStringList RequiredSslCiphers::validate(const QList<QSslCipher> &available)
{
    qDebug("Enter RequiredSslCiphers::validate");
    QStringList missing;
    for (const QString &name : required()) {
        bool found = false;
        for (const QSslCipher &cipher : available) {
            // The whole name must match, case included: ECDHE-ECDSA-AES256-SHA384 does not count
            // as ECDHE-ECDSA-AES256-SHA.
            if (cipher.name() == name) {
                found = true;
                break;
            }
        }
        // With an empty available list, all four names end up here.
        if (!found)
            missing << name;
    }
    qDebug("Exit RequiredSslCiphers::validate");
    return missing;
}
