/*
 * Compares the names of the ciphers a caller passes in with a fixed list of four suite names and
 * returns those that are absent, so an empty result means that all four are there.
 */
#include "RequiredSslCiphers.h"

#include <QDebug>
#include <QSet>

QStringList RequiredSslCiphers::required()
{
    static const QStringList names{
        QStringLiteral("ECDH-ECDSA-AES256-SHA384"),
        QStringLiteral("ECDHE-ECDSA-AES256-SHA384"),
        QStringLiteral("ECDH-ECDSA-AES256-SHA"),
        QStringLiteral("ECDHE-ECDSA-AES256-SHA"),
    };
    return names;
}

QStringList RequiredSslCiphers::validate(const QList<QSslCipher> &available)
{
    qDebug("Enter RequiredSslCiphers::validate");
    QSet<QString> names;
    for (const QSslCipher &cipher : available)
        names.insert(cipher.name());
    QStringList missing;
    for (const QString &name : required())
        if (!names.contains(name))
            missing << name;
    qDebug("Exit RequiredSslCiphers::validate");
    return missing;
}
