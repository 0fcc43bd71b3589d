/*
 * Saves a QDomDocument as unindented text in the encoding that its own declaration names, and
 * tells the caller whether writing worked.
 */
#include "CommonXml.h"

#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QRegularExpression>
#include <QTextCodec>
#include <QTextStream>

namespace {

// The encoding named by the document's declaration, UTF-8 when it names none.
QByteArray declaredEncoding(const QDomDocument &document)
{
    // QDom keeps the XML declaration as a leading processing instruction, so encoding="ISO-8859-1"
    // in its data yields ISO-8859-1.
    const QDomNode first = document.firstChild();
    if (first.isProcessingInstruction()) {
        static const QRegularExpression re(QStringLiteral("encoding\\s*=\\s*['\"]([^'\"]+)['\"]"));
        const auto match = re.match(first.toProcessingInstruction().data());
        if (match.hasMatch())
            return match.captured(1).toLatin1();
    }
    return QByteArrayLiteral("UTF-8");
}

} // namespace

bool CommonXml::saveXml(const QString &path, const QDomDocument &document)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning() << "Failed to save xml to: " << file.fileName();
        return false;
    }
    QTextStream stream(&file);
    if (QTextCodec *codec = QTextCodec::codecForName(declaredEncoding(document)))
        stream.setCodec(codec);
    // The codec must be set before this call, as the stream's codec decides the bytes written.
    document.save(stream, 0, QDomNode::EncodingFromTextStream);
    stream.flush();
    // Checked after the flush, since errors of buffered text appear only then.
    const bool ok = stream.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
    file.close();
    if (!ok)
        qWarning() << "Failed to save xml to: " << file.fileName();
    return ok;
}
