/*
 * Checks size and then syntax, and leaves the parsed document or a short reason in the caller's
 * variables.
 */
#include "OutsideJson.h"

#include <QJsonParseError>

namespace OutsideJson {

bool parse(const QByteArray &text, QJsonDocument &document, QString &error)
{
    // Exactly 1048576 bytes still pass. A refusal here leaves document untouched, while a syntax
    // error overwrites it with a null one.
    if (text.size() > kMaxBytes) {
        error = QStringLiteral("text of %1 bytes is over the limit of %2")
                    .arg(text.size())
                    .arg(kMaxBytes);
        return false;
    }
    QJsonParseError parseError;
    document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("not JSON (%1 at offset %2)")
                    .arg(parseError.errorString())
                    .arg(parseError.offset);
        return false;
    }
    return true;
}

} // namespace OutsideJson
