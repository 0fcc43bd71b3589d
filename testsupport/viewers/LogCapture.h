#pragma once

// Keeps every line logged while it lives, passing each on to the handler
// before it (the test's own).

#include <QString>
#include <QStringList>
#include <QtGlobal>

class LogCapture
{
public:
    LogCapture() { previous() = qInstallMessageHandler(keep); }
    ~LogCapture() { qInstallMessageHandler(previous()); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    static QStringList &lines()
    {
        static QStringList kept;
        return kept;
    }
    // The first line that holds the text; empty when none does.
    static QString lineWith(const QString &text)
    {
        for (const QString &line : lines()) {
            if (line.contains(text))
                return line;
        }
        return QString();
    }

private:
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void keep(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        lines() << message;
        previous()(type, context, message);
    }
};
