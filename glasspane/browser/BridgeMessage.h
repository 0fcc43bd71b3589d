#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QVector>

#include <variant>

// A named process message between the viewer and a browser's page: a name and
// an argument list whose positions each hold a string, a 32-bit integer or a
// boolean, or stay empty. Readers use the typed reads, which give "", 0 or
// false for a missing position or one of another kind.
//
// On the way between the viewer and the page it travels as one JSON text,
// {"name": "...", "args": [...]}, in which each position keeps its kind: a JSON
// string, an integral JSON number in the 32-bit range, true or false, or null
// for an empty position.
class BridgeMessage
{
public:
    enum Kind
    {
        Empty,
        String,
        Integer,
        Boolean
    };

    // Bounds of what a wire text may hold; larger texts are refused unread.
    static constexpr int kMaxWireBytes = 1024 * 1024;
    static constexpr int kMaxArguments = 256;
    static constexpr int kMaxNameLength = 128;

    BridgeMessage() = default;
    explicit BridgeMessage(const QString &name) : m_name(name) {}

    const QString &name() const { return m_name; }
    int size() const { return m_arguments.size(); }
    Kind kind(int index) const;

    QString stringAt(int index) const;
    qint32 intAt(int index) const;
    bool boolAt(int index) const;

    // Each setter grows the list with empty positions up to index.
    BridgeMessage &setString(int index, const QString &value);
    BridgeMessage &setInt(int index, qint32 value);
    BridgeMessage &setBool(int index, bool value);
    BridgeMessage &setEmpty(int index);
    // Appends at the end.
    BridgeMessage &add(const QString &value) { return setString(size(), value); }
    BridgeMessage &add(const char *value) { return setString(size(), QString::fromUtf8(value)); }
    BridgeMessage &add(qint32 value) { return setInt(size(), value); }
    BridgeMessage &add(bool value) { return setBool(size(), value); }
    BridgeMessage &addEmpty() { return setEmpty(size()); }

    // The main-frame URL of the page that sent the message, stamped by the
    // browser layer when it arrives; empty for messages made in this process.
    const QUrl &sourceUrl() const { return m_sourceUrl; }
    void setSourceUrl(const QUrl &url) { m_sourceUrl = url; }

    QByteArray toWire() const;
    // False with a reason (never a part of the text) for anything that is not
    // exactly the wire form within its bounds.
    static bool fromWire(const QByteArray &wire, BridgeMessage &message, QString &error);

    // Name and arguments; the source URL is not compared.
    bool operator==(const BridgeMessage &other) const;
    bool operator!=(const BridgeMessage &other) const { return !(*this == other); }

    // For test output and debug logs: the name and the kinds, never the values.
    QString describeKinds() const;

private:
    using Value = std::variant<std::monostate, QString, qint32, bool>;
    BridgeMessage &set(int index, Value value);

    QString m_name;
    QVector<Value> m_arguments;
    QUrl m_sourceUrl;
};

Q_DECLARE_METATYPE(BridgeMessage)
