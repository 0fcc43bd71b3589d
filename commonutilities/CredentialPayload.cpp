/*
 * Converts the payload to and from the JSON object that carries it, and compares two payloads.
 * toJson leaves out some optional members at certain values, and fromJson decides what a missing
 * member means, so the two must change together. Members of the wrong type are treated like
 * missing ones, so reading never reports an error.
 */
#include "CredentialPayload.h"

#include <QJsonArray>
#include <QVariant>

#include <climits>
#include <cmath>

CredentialPayload::CredentialPayload()
{
    // The function-local static registers the type once, on the first construction, however many
    // payloads follow.
    static const int registered = qRegisterMetaType<CredentialPayload>("CredentialPayload");
    (void)registered;
}

QJsonObject CredentialPayload::toJson() const
{
    QJsonObject obj;
    obj.insert(QStringLiteral("IP"), IP);
    obj.insert(QStringLiteral("token"), token);
    obj.insert(QStringLiteral("ltoken"), ltoken);
    obj.insert(QStringLiteral("version"), version);
    obj.insert(QStringLiteral("locale"), locale);
    obj.insert(QStringLiteral("region"), region);
    obj.insert(QStringLiteral("extensions"), QJsonArray::fromStringList(extensions));
    if (!cert.isEmpty())
        obj.insert(QStringLiteral("cert"), cert);
    if (timeout != 0)
        obj.insert(QStringLiteral("timeout"), timeout);
    // Sent only when false, because fromJson reads a missing autoRenew as true.
    if (!autoRenew)
        obj.insert(QStringLiteral("autoRenew"), false);
    if (!viewerState.isEmpty())
        obj.insert(QStringLiteral("viewerState"), viewerState);
    if (clearCache)
        obj.insert(QStringLiteral("clearCache"), true);
    return obj;
}

void CredentialPayload::fromJson(const QJsonObject &obj, CredentialPayload &payload)
{
    // A missing or non-string member gives an empty string, which replaces what the payload held.
    auto text = [&obj](const char *key) {
        const QJsonValue v = obj.value(QLatin1String(key));
        return v.isString() ? v.toString() : QString();
    };
    payload.IP = text("IP");
    payload.token = text("token");
    payload.ltoken = text("ltoken");
    payload.version = text("version");
    payload.locale = text("locale");
    payload.region = text("region");
    payload.cert = text("cert");

    const QJsonValue timeout = obj.value(QStringLiteral("timeout"));
    if (timeout.isDouble()) {
        // Rounds half up, then truncates toward zero; out-of-range numbers clamp.
        const double t = std::trunc(timeout.toDouble() + 0.5);
        // The bounds are tested before the cast, since casting a double that int can't hold is
        // undefined: 3e9 becomes INT_MAX, while 2.5 became 3.0 above and gives 3.
        payload.timeout = t >= INT_MAX ? INT_MAX : t <= INT_MIN ? INT_MIN : static_cast<int>(t);
    } else {
        payload.timeout = 900;
    }

    const QJsonValue autoRenew = obj.value(QStringLiteral("autoRenew"));
    payload.autoRenew = autoRenew.isBool() ? autoRenew.toBool() : true;
    const QJsonValue clearCache = obj.value(QStringLiteral("clearCache"));
    payload.clearCache = clearCache.isBool() ? clearCache.toBool() : false;

    // The payload may already hold entries; without clearing, the new ones would be added after
    // them.
    payload.extensions.clear();
    const QJsonValue extensions = obj.value(QStringLiteral("extensions"));
    if (extensions.isArray()) {
        for (const QJsonValue &e : extensions.toArray())
            payload.extensions.append(e.toVariant().toString());
    }

    const QJsonValue viewerState = obj.value(QStringLiteral("viewerState"));
    if (viewerState.isObject())
        payload.viewerState = viewerState.toObject();
}

// Extensions compare in order, so the same entries rearranged make two payloads unequal.
bool CredentialPayload::operator==(const CredentialPayload &o) const
{
    return IP == o.IP && token == o.token && ltoken == o.ltoken && version == o.version &&
           cert == o.cert && locale == o.locale && region == o.region &&
           viewerState == o.viewerState && timeout == o.timeout && clearCache == o.clearCache &&
           autoRenew == o.autoRenew && extensions == o.extensions;
}
