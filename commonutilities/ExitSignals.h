#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT and SIGTERM (the end of the user's session) into the signal
// exitRequested, on the thread of this object: the program connects it to
// its own way of ending. The signal handler only writes the signal's number
// into a pipe; the log line and the signal come from the event loop.
class ExitSignals : public QObject
{
    Q_OBJECT
public:
    explicit ExitSignals(QObject *parent = nullptr);
    ~ExitSignals() override;

signals:
    void exitRequested();

private slots:
    void signalReceived();

private:
    QSocketNotifier *m_notifier = nullptr;
};
