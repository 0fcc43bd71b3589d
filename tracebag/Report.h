#pragma once

#include "LogFileCollector.h"
#include "ReportOptions.h"

#include <QList>
#include <QString>

// One report run: process dumps on request, a screenshot, the archive of every
// deliverable's diagnostic files, and the archive shown in the file manager.
void generateReport(ReportOptions options);

// Packs the screenshot and the files of reportSources() into options.zipPath();
// leaves the run's (empty) work folder behind. False when packing failed.
bool saveReport(ReportOptions options);

// logFileSources() followed by crashDumpSources(), in table order.
QList<LogFileSource> reportSources();
QList<LogFileSource> logFileSources();
QList<LogFileSource> crashDumpSources();

// With the dump tool "procdump" in the program's folder: a full memory dump of
// Meshkeeper (not awaited) and, elevated through pkexec, of Burrowd (awaited),
// both written into Burrowd's data folder.
void dumpServiceProcesses();

// A PNG of the whole screen in the temporary folder; its path goes into options.
void takeScreenshot(ReportOptions &options);

// Shows the file in the file manager: ShowItems of org.freedesktop.FileManager1
// on the session bus, or xdg-open on its folder when no file manager has that name.
void revealInExplorer(const QString &path);
