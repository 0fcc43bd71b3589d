#pragma once

#include <QString>

class QDomDocument;

class CommonXml
{
public:
    // Writes the document to the file (replacing it), with no indentation and in
    // the encoding its declaration names. Failures are logged.
    static bool saveXml(const QString &path, const QDomDocument &document);
};
