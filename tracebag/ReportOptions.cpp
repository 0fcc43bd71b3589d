/*
 * Turns the command line into the names and paths of one report run. Both constructors end in
 * parse(), which sets the defaults, lets the options override them and then makes sure that there
 * is a usable id. The path methods put their results together from these fields at each call, so
 * they follow later changes to the fields.
 */
#include "ReportOptions.h"

#include "StandardPaths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QUuid>

namespace {

// A name that stays one folder name inside the reports folder.
bool isPlainName(const QString &name)
{
    // The limit counts encoded bytes, not characters: 200 plus the 7 of "Report-" stay below the
    // 255 that common file systems allow for one name. An empty name would pass, so the caller
    // tests for that itself.
    if (name == QLatin1String(".") || name == QLatin1String("..") ||
        QFile::encodeName(name).size() > 200)
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') ||
            c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            return false;
    }
    return true;
}

} // namespace

ReportOptions::ReportOptions(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    parse(arguments);
}

ReportOptions::ReportOptions(const QStringList &arguments)
{
    parse(arguments);
}

void ReportOptions::parse(const QStringList &arguments)
{
    zipFileName =
        QStringLiteral("Vantor_Tessel_%1%2")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy_MM_dd_HH_mm_ss")),
                 QStringLiteral(".zip"));
    reportId.clear();
    screenshotPath.clear();
    error.clear();

    for (int i = 1; i < arguments.size(); ++i) {
        const QString &word = arguments.at(i);
        QString *target = nullptr;
        // Takes the values of options that have no effect, so that these are not read as options:
        // in "/source /id x" the word /id is the value of /source, and x is ignored.
        QString ignored;
        if (word == QLatin1String("/logreport"))
            target = &zipFileName;
        else if (word == QLatin1String("/id"))
            target = &reportId;
        else if (word == QLatin1String("/deviceInfo") || word == QLatin1String("/dsversion") ||
                 word == QLatin1String("/source"))
            target = &ignored;
        // An option that is the last word has no value and leaves the default in place.
        if (target && i + 1 < arguments.size())
            *target = arguments.at(++i);
    }
    // An empty id counts as not given: it sets no error and is replaced below.
    if (!reportId.isEmpty() && !isPlainName(reportId)) {
        error = QStringLiteral("the /id value \"%1\" is not a plain name; a new id serves")
                    .arg(reportId.left(64));
        reportId.clear();
    }
    if (reportId.isEmpty())
        reportId = QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString ReportOptions::zipFolder() const
{
    return StandardPaths::zipFilePath();
}

QString ReportOptions::zipPath() const
{
    return zipFolder() + QLatin1Char('/') + zipFileName;
}

QString ReportOptions::reportFolder() const
{
    return StandardPaths::bugReportsDir().path() + QDir::separator() + QStringLiteral("Report-") +
           reportId;
}

QStringList ReportOptions::extraFiles() const
{
    return screenshotPath.isEmpty() ? QStringList() : QStringList{screenshotPath};
}
