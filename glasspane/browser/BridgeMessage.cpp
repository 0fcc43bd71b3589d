/*
 * Holds a message's name and its list of arguments, and turns them into compact JSON and back.
 * Reading a position that is missing or of another kind gives a neutral value instead of failing,
 * so callers that must know the difference ask kind first. The typed setters all go through set,
 * which bounds and grows the list. fromWire checks size, syntax, name and argument list in turn
 * and hands over a message only when all of it is usable.
 */
#include "BridgeMessage.h"

#include "OutsideJson.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <limits>

BridgeMessage::Kind BridgeMessage::kind(int index) const
{
    if (index < 0 || index >= m_arguments.size())
        return Empty;
    // The variant's index serves as the kind, so the order of Value's alternatives must match the
    // enum, as must the names in describeKinds.
    return static_cast<Kind>(m_arguments.at(index).index());
}

QString BridgeMessage::stringAt(int index) const
{
    // kind covers the bounds as well, so neither at nor std::get can fail below. The same holds
    // for intAt and boolAt.
    if (kind(index) != String)
        return QString();
    return std::get<QString>(m_arguments.at(index));
}

qint32 BridgeMessage::intAt(int index) const
{
    if (kind(index) != Integer)
        return 0;
    return std::get<qint32>(m_arguments.at(index));
}

bool BridgeMessage::boolAt(int index) const
{
    if (kind(index) != Boolean)
        return false;
    return std::get<bool>(m_arguments.at(index));
}

BridgeMessage &BridgeMessage::set(int index, Value value)
{
    // An index out of range changes nothing and reports nothing; a chain of calls simply goes on.
    if (index < 0 || index >= kMaxArguments)
        return *this;
    if (index >= m_arguments.size())
        m_arguments.resize(index + 1);
    m_arguments[index] = std::move(value);
    return *this;
}

BridgeMessage &BridgeMessage::setString(int index, const QString &value)
{
    return set(index, value);
}

BridgeMessage &BridgeMessage::setInt(int index, qint32 value)
{
    return set(index, value);
}

BridgeMessage &BridgeMessage::setBool(int index, bool value)
{
    return set(index, value);
}

BridgeMessage &BridgeMessage::setEmpty(int index)
{
    return set(index, std::monostate());
}

QByteArray BridgeMessage::toWire() const
{
    QJsonArray arguments;
    for (const Value &value : m_arguments) {
        switch (value.index()) {
        case String:
            arguments.append(std::get<QString>(value));
            break;
        case Integer:
            arguments.append(std::get<qint32>(value));
            break;
        case Boolean:
            arguments.append(std::get<bool>(value));
            break;
        default:
            // Null keeps the place of an empty position, so later arguments stay where they are;
            // fromWire turns it back into an empty one.
            arguments.append(QJsonValue::Null);
            break;
        }
    }
    QJsonObject object;
    object.insert(QStringLiteral("name"), m_name);
    object.insert(QStringLiteral("args"), arguments);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool BridgeMessage::fromWire(const QByteArray &wire, BridgeMessage &message, QString &error)
{
    // Tested before parsing, so that no work goes into an oversized text.
    if (wire.size() > kMaxWireBytes) {
        error = QStringLiteral("message of %1 bytes is over the limit").arg(wire.size());
        return false;
    }
    QJsonDocument document;
    if (!OutsideJson::parse(wire, document, error))
        return false;
    if (!document.isObject()) {
        error = QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject object = document.object();
    const QJsonValue name = object.value(QLatin1String("name"));
    if (!name.isString() || name.toString().isEmpty() || name.toString().size() > kMaxNameLength) {
        error = QStringLiteral("no usable name");
        return false;
    }
    const QJsonValue arguments = object.value(QLatin1String("args"));
    // A missing list is an error too: a message without arguments still carries an empty array, as
    // toWire writes it.
    if (!arguments.isArray()) {
        error = QStringLiteral("no argument list");
        return false;
    }
    const QJsonArray list = arguments.toArray();
    // Needed before the loop, since set would silently drop whatever lies over the limit.
    if (list.size() > kMaxArguments) {
        error = QStringLiteral("%1 arguments, over the limit").arg(list.size());
        return false;
    }
    // Built apart from the caller's message, which stays as it was if a later argument fails.
    BridgeMessage result(name.toString());
    for (int i = 0; i < list.size(); ++i) {
        const QJsonValue value = list.at(i);
        if (value.isString()) {
            result.setString(i, value.toString());
        } else if (value.isBool()) {
            result.setBool(i, value.toBool());
        } else if (value.isNull()) {
            result.setEmpty(i);
        } else if (value.isDouble()) {
            const double number = value.toDouble();
            // JSON has one number type, so 7 and 7.0 both become the integer 7, while 1.5 or
            // 2147483648 rejects the whole message. The range is tested before the cast, which
            // would be undefined outside it.
            if (!std::isfinite(number) || std::trunc(number) != number ||
                number < std::numeric_limits<qint32>::min() ||
                number > std::numeric_limits<qint32>::max()) {
                error = QStringLiteral("position %1 is not a 32-bit integer").arg(i);
                return false;
            }
            result.setInt(i, static_cast<qint32>(number));
        } else {
            // Nested arrays and objects end up here.
            error = QStringLiteral("position %1 is of no argument kind").arg(i);
            return false;
        }
    }
    message = std::move(result);
    return true;
}

bool BridgeMessage::operator==(const BridgeMessage &other) const
{
    // Variants are equal only when both kind and value agree: the integer 1 differs from true.
    return m_name == other.m_name && m_arguments == other.m_arguments;
}

QString BridgeMessage::describeKinds() const
{
    // In the order of the kinds, which index this table. A name with a string and a boolean gives
    // "itemClicked(string, boolean)"; the arguments' values never appear in the text.
    static const char *const names[] = {"empty", "string", "integer", "boolean"};
    QString text = m_name + QLatin1Char('(');
    for (int i = 0; i < m_arguments.size(); ++i) {
        if (i)
            text += QLatin1String(", ");
        text += QLatin1String(names[kind(i)]);
    }
    return text + QLatin1Char(')');
}
