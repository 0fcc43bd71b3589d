/*
 * Turns the shared window state into JSON and back. Writing puts all fields under their own names;
 * reading parses the whole text first and then lets a MemberReader set the public fields one by
 * one. Three of the fields signal a change, and directly connected receivers run in the middle of
 * fromJson, when earlier members are new and later ones still old. Members of a wrong type are
 * gathered on the way and logged together at the end.
 */
#include "QtWindowProperties.h"

#include "OutsideJson.h"

#include <QJsonObject>
#include <QStringList>

#include <cmath>
#include <limits>

namespace {

// Reads members one by one and remembers the names of those of a wrong type.
class MemberReader
{
public:
    explicit MemberReader(const QJsonObject &object) : m_object(object) {}

    // The field's type picks the overload and so the JSON type that is expected.
    void read(const char *name, bool &field)
    {
        const QJsonValue value = m_object.value(QLatin1String(name));
        // Undefined means that the member is missing. A JSON null is not undefined: it counts as a
        // wrong type and the field keeps its value.
        if (value.isUndefined())
            field = false;
        else if (value.isBool())
            field = value.toBool();
        else
            m_wrong << QLatin1String(name);
    }

    void read(const char *name, QString &field)
    {
        const QJsonValue value = m_object.value(QLatin1String(name));
        if (value.isUndefined())
            field.clear();
        else if (value.isString())
            field = value.toString();
        else
            m_wrong << QLatin1String(name);
    }

    void read(const char *name, qint32 &field)
    {
        const QJsonValue value = m_object.value(QLatin1String(name));
        if (value.isUndefined()) {
            field = 0;
            return;
        }
        const double number = value.toDouble(std::nan(""));
        // JSON numbers arrive as doubles, and casting one outside the range of qint32 is
        // undefined, so the tests come first. 5 and 5.0 are both taken; 1.5 and 3000000000 leave
        // the field alone and are noted as wrong.
        if (value.isDouble() && std::isfinite(number) && std::trunc(number) == number &&
            number >= std::numeric_limits<qint32>::min() &&
            number <= std::numeric_limits<qint32>::max())
            field = static_cast<qint32>(number);
        else
            m_wrong << QLatin1String(name);
    }

    const QStringList &wrong() const { return m_wrong; }

private:
    // A reference, not a copy: the object must outlive the reader, as the local one in fromJson
    // does.
    const QJsonObject &m_object;
    QStringList m_wrong;
};

} // namespace

QtWindowProperties::QtWindowProperties(QObject *parent) : QObject(parent) {}

QByteArray QtWindowProperties::toJson() const
{
    // QJsonObject keeps its keys sorted, so equal values give equal bytes whatever the order of
    // insertion. QtWindowHelper relies on this when it compares texts.
    return QJsonDocument(toJsonObject()).toJson(QJsonDocument::Indented);
}

QJsonObject QtWindowProperties::toJsonObject() const
{
    QJsonObject object;
    object.insert(QStringLiteral("dashboardIsLoaded"), dashboardIsLoaded);
    object.insert(QStringLiteral("locale"), locale);
    object.insert(QStringLiteral("personalTokenExpiry"), personalTokenExpiry);
    object.insert(QStringLiteral("limitedConnectivity"), limitedConnectivity);
    object.insert(QStringLiteral("passwordProtected"), passwordProtected);
    object.insert(QStringLiteral("logoutOnDisconnect"), logoutOnDisconnect);
    object.insert(QStringLiteral("rememberMeSelected"), rememberMeSelected);
    object.insert(QStringLiteral("browserHelperActive"), browserHelperActive);
    object.insert(QStringLiteral("fileManagerTransfers"), fileManagerTransfers);
    return object;
}

bool QtWindowProperties::fromJson(const QByteArray &json)
{
    OutsideJson::ParseError error;
    const QJsonDocument document = OutsideJson::parse(json, &error);
    // Covers both a failed parse, which gives a null document, and valid JSON such as an array. It
    // stands before the first read, so no field has changed yet.
    if (!document.isObject()) {
        qWarning(
            "[%s] window properties ignored: %s", "QtWindowProperties::fromJson",
            qUtf8Printable(document.isNull() ? error.text : QStringLiteral("not a JSON object")));
        return false;
    }
    const QJsonObject object = document.object();
    MemberReader reader(object);

    // Each change signal goes at its step, before the later fields are read.
    const bool wasLoaded = dashboardIsLoaded;
    reader.read("dashboardIsLoaded", dashboardIsLoaded);
    // Old and new value are compared, not whether the member was there: a missing member that
    // resets true to false signals too, while a wrong type does not, as the field stays the same.
    if (dashboardIsLoaded != wasLoaded)
        emit signal_dashboardLoaded(dashboardIsLoaded);

    const bool wasLimited = limitedConnectivity;
    reader.read("limitedConnectivity", limitedConnectivity);
    // A receiver called here sees the new dashboardIsLoaded but still the old browserHelperActive
    // and locale.
    if (limitedConnectivity != wasLimited)
        emit limitedConnectivityChanged(limitedConnectivity);

    const bool wasActive = browserHelperActive;
    reader.read("browserHelperActive", browserHelperActive);
    if (browserHelperActive != wasActive)
        emit activeChanged(browserHelperActive);

    // These six change without a signal, and only after the signals above have gone out.
    reader.read("locale", locale);
    reader.read("personalTokenExpiry", personalTokenExpiry);
    reader.read("passwordProtected", passwordProtected);
    reader.read("fileManagerTransfers", fileManagerTransfers);
    reader.read("logoutOnDisconnect", logoutOnDisconnect);
    reader.read("rememberMeSelected", rememberMeSelected);

    if (!reader.wrong().isEmpty())
        qWarning("[%s] members of the wrong type kept their values: %s",
                 "QtWindowProperties::fromJson", qUtf8Printable(reader.wrong().join(", ")));
    // True even when some members were of a wrong type; the others have been taken.
    return true;
}
