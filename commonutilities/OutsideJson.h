#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

// The one way in for JSON that comes from outside the process: a peer's frame
// or answer, a file, a page, a command line. Nothing from outside goes to
// QJsonDocument::fromJson directly.
//
// Qt 5.15's parser leaks the earlier value of a key that an object repeats
// (an array or object value stays allocated for good), so a document that
// repeats a key in any of its objects is refused, with a log line, before
// Qt's parser sees it. So is a document with a key holding a raw NUL byte
// (never valid JSON): Qt compares such keys only up to the NUL, so two keys
// that differ after it count as one and leak alike.
namespace OutsideJson {

// Why a text was refused.
struct ParseError
{
    QString text;             // Qt's error text, "repeated key" or "NUL byte in a key"
    qsizetype offset = 0;     // where in the text
    bool repeatedKey = false; // refused for a key Qt may take for another
};

// The document, or a null document when the text is not JSON or has a key Qt
// may take for another; error (when given) then says why, and is cleared on
// success.
QJsonDocument parse(const QByteArray &json, ParseError *error = nullptr);

// The byte offset of the first key that its object already has, or that
// holds a raw NUL byte, or -1. Keys are compared as Qt compares them, after
// their escapes are resolved. Text that is not JSON may give -1; Qt's parser
// refuses it then.
qsizetype findRepeatedKey(const QByteArray &json);

// A number from outside as an int: rounded by adding 0.5 and truncating, then
// held within [low, high]; NaN reads as low. No value can overflow, so the
// result is safe for the arithmetic the range allows.
int roundedInt(double number, int low, int high);

} // namespace OutsideJson
