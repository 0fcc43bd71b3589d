#pragma once

#include <QApplication>
#include <QPointer>

class QtLocalPeer;
class QWidget;

// The application object of programs that run once per user: it tells whether
// another instance of the same program runs, lets a second instance hand a
// message to the first, and delivers such messages as a signal.
class QtSingleApplication : public QApplication
{
    Q_OBJECT
public:
    QtSingleApplication(const QString &appId, int &argc, char **argv);
    QtSingleApplication(int &argc, char **argv, bool guiEnabled = true);

    // True when another process holds this id's lock and runs the same
    // executable file as we do. The first call makes this process the
    // receiving instance when no other holds the lock.
    bool isRunning();
    QString id() const;

    void setActivationWindow(QWidget *window, bool activateOnMessage = true);
    QWidget *activationWindow() const;

    // The ids of running processes with the same executable file as ours.
    static QList<qint64> processesOfSameExecutable();

public slots:
    bool sendMessage(const QString &message, int timeout = 5000);
    void activateWindow();

signals:
    void messageReceived(const QString &message);

private:
    void createPeer(const QString &appId);

    QtLocalPeer *m_peer = nullptr;
    QPointer<QWidget> m_activationWindow;
};
