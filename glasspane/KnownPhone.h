#pragma once

#include <QSslCertificate>
#include <QString>

// The certificate of the phone whose pages the viewer showed last, kept in
// the data folder beside the engine's cache. The engine caches nothing from
// a server whose certificate it accepted past an error, and it takes the
// certificates it trusts only before it starts: the next start hands this one
// to the engine's certificate verifier, so that the phone's pages may come
// from the cache.
namespace KnownPhone {

QString filePath();
// Null when there is none or it does not read.
QSslCertificate certificate();
// Keeps the certificate (PEM) when it is another than the one kept; false
// when it does not read or cannot be written.
bool remember(const QString &pem);

} // namespace KnownPhone
