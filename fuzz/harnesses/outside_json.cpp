// The one way in for outside JSON: any text is either refused or parsed, and
// a document that repeats a key never reaches Qt's parser (which leaks there;
// the fuzzer's leak check sees it).
#include "FuzzHarness.h"
#include "OutsideJson.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cstdlib>

VANTOR_FUZZ_HARNESS(outside_json)
{
    const QByteArray text =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    OutsideJson::ParseError error;
    const QJsonDocument document = OutsideJson::parse(text, &error);
    if (error.repeatedKey != (OutsideJson::findRepeatedKey(text) >= 0))
        std::abort();
    if (!document.isNull())
        document.toJson(QJsonDocument::Compact);
    // The numbers a peer sends, held within bounds.
    if (document.isArray())
        for (const QJsonValue &value : document.array())
            OutsideJson::roundedInt(value.toDouble(), -1000, 1000);
    return 0;
}
