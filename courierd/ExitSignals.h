#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the application's event loop on SIGINT and SIGTERM (the end of the
// user's session). The signal handler only writes the signal's number into a
// pipe; the log line and the quit happen on the thread of this object.
class ExitSignals : public QObject
{
    Q_OBJECT
public:
    explicit ExitSignals(QObject *parent = nullptr);
    ~ExitSignals() override;

private slots:
    void signalReceived();

private:
    QSocketNotifier *m_notifier = nullptr;
};
