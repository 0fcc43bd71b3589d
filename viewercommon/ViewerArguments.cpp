#include "ViewerArguments.h"

#include "OutsideJson.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

// A JSON number as an int, truncated toward zero; anything else, and numbers
// no int can hold, read as 0.
int truncatedId(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = std::trunc(value.toDouble());
    if (!(number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()))
        return 0;
    return static_cast<int>(number);
}

QString joinBaseUrl(const QString &host, const QString &path)
{
    QString url = host;
    if (host.endsWith(QLatin1Char('/')) && path.startsWith(QLatin1Char('/')))
        url.chop(1);
    url += path;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

} // namespace

ViewerArguments::ViewerArguments(int argc, char **argv, QObject *parent) : QObject(parent)
{
    if (argc < 2 || !argv || !argv[1])
        return;
    m_valid = true;

    const QByteArray text = QByteArray::fromPercentEncoding(QByteArray(argv[1]), '%');
    OutsideJson::ParseError parseError;
    const QJsonDocument doc = OutsideJson::parse(text, &parseError);
    if (doc.isNull())
        m_error =
            QStringLiteral("not JSON: %1 at offset %2").arg(parseError.text).arg(parseError.offset);
    else if (!doc.isObject())
        m_error = QStringLiteral("not a JSON object");
    if (!m_error.isEmpty())
        qCritical("[ViewerArguments::ViewerArguments] malformed viewer arguments: %s",
                  qUtf8Printable(m_error));

    const QJsonObject object = doc.object();
    const QJsonObject args = object.value(QStringLiteral("args")).toObject();
    m_baseUrl = joinBaseUrl(object.value(QStringLiteral("host-address")).toString(),
                            args.value(QStringLiteral("url")).toString());
    m_proxyClientId = truncatedId(object.value(QStringLiteral("proxy-client-id")));
    m_launchedByProxyClientId =
        truncatedId(object.value(QStringLiteral("launched-by-proxy-client-id")));
    m_clearCache = object.value(QStringLiteral("clear-cache")).toBool(false);
    m_anonymousClient = object.value(QStringLiteral("anonymous-client")).toString();
}
