#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

// The one place where the browser layer and the bridge parse JSON that comes
// from outside the process (pages, the other side of the bridge). It refuses
// oversized texts before parsing. When the project-wide JSON entry point lands
// in commonutilities, this forwards to it.
namespace OutsideJson {

// Largest text parsed here; bridge payloads are far smaller.
constexpr int kMaxBytes = 1024 * 1024;

// True with the document, or false with a short reason (no part of the text).
bool parse(const QByteArray &text, QJsonDocument &document, QString &error);

} // namespace OutsideJson
