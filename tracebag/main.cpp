// Tracebag, the diagnostics reporter: packs the logs, dumps and trace files of
// every deliverable and a screenshot into one zip archive on the desktop, shows
// it in the file manager and exits. Whatever the run did, the exit code is 0.

#include "LogInitializer.h"
#include "PrivateFiles.h"
#include "Report.h"
#include "ReportOptions.h"
#include "log4qt/Logger.h"

#include <QApplication>
#include <QDate>
#include <QTime>

int main(int argc, char *argv[])
{
    PrivateFiles::restrictNewFiles();
    QApplication app(argc, argv);
    // The name the logs, the data folder and the reports go by, whatever the
    // executable is called.
    QCoreApplication::setApplicationName(QStringLiteral("Tracebag"));
    {
        LogInitializer logInitializer(QStringLiteral("Tracebag"), argc, argv,
                                      Log4Qt::Level::DEBUG_INT);
        qDebug("Starting diagnostics reporter");
        Log4Qt::Logger::logger(QStringLiteral("Main"))
            ->info(QStringLiteral("Application Started %1 %2")
                       .arg(QDate::currentDate().toString(Qt::TextDate),
                            QTime::currentTime().toString(Qt::TextDate)));
        const ReportOptions options(argc, argv);
        if (!options.error.isEmpty())
            qWarning("%s", qUtf8Printable(options.error));
        generateReport(options);
    }
    return 0;
}
