#pragma once

#include <QString>
#include <QStringList>

// What one report run makes: the archive's name and place, the run's id and work
// folder, and the screenshot taken for it. Built once from the command line.
class ReportOptions
{
public:
    // The words as the application object leaves them, the program name first.
    ReportOptions(int argc, char **argv);
    explicit ReportOptions(const QStringList &arguments);

    // Applies the command line over the defaults: "/logreport <name>" and
    // "/id <id>" take effect; "/deviceInfo", "/dsversion" and "/source" consume
    // their value; every other word is ignored. Matching is exact and
    // case-sensitive; a later option overrides an earlier one. The id names the
    // run's work folder: one that is not a plain name (a separator, ".", "..",
    // a control character, too long) is refused, with error set, and a fresh
    // id serves.
    void parse(const QStringList &arguments);

    QString zipFolder() const;
    QString zipPath() const;
    QString reportFolder() const;
    // Single files packed ahead of the sources: the screenshot, when there is one.
    QStringList extraFiles() const;

    QString zipFileName;
    QString reportId;
    QString screenshotPath;
    // Why a value of the command line was refused; empty when none was.
    QString error;
};
