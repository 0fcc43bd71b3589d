#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Writes a document in exactly the bytes of QJsonDocument::toJson() (the
// indented form), which is what peers read on the local links, at a fraction
// of the cost: no text is built piece by piece and grown, and every string
// goes straight into the output. A number that is not a whole number of at
// most 53 bits leaves the whole document to Qt's writer, so the bytes match
// whatever Qt does with it.
namespace JsonWriter {

// Appends the document's text to out.
void appendIndented(QByteArray &out, const QJsonDocument &doc);

// Appends the text of the object with key set to value, as Qt writes a copy
// of the object given that member; the object itself is not copied.
void appendIndented(QByteArray &out, const QJsonObject &object, const QString &key,
                    const QJsonValue &value);

inline QByteArray indented(const QJsonDocument &doc)
{
    QByteArray out;
    appendIndented(out, doc);
    return out;
}

} // namespace JsonWriter
