#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class Invoke;

// Brings Courierd back when Tessel's link to it is lost, with the steps of
// start-up: a try, then Courierd started from Tessel's folder (it takes over
// the socket its predecessor left), three tries a second apart, a pause of
// three seconds and five tries more. The steps run on the event loop instead
// of blocking it. A new link gets the broker's state back; when every try
// failed, the Courierd processes of Tessel's folder are ended and the steps
// begin again after a pause.
class BrokerRecovery : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTryIntervalMs = 1000;
    static constexpr int kNextRoundMs = 30000;

    explicit BrokerRecovery(Invoke *invoke, QObject *parent = nullptr);

    // Courierd in Tessel's own folder unless set.
    void setProgram(const QString &path) { m_program = path; }
    bool isRecovering() const { return m_step != Idle; }

public slots:
    void begin();

private:
    enum Step
    {
        Idle,
        FirstTry,
        AfterStart,
        AfterPause
    };

    void tryLink();
    void onAttemptFinished(bool connected);
    void later(int ms, void (BrokerRecovery::*step)());
    void startCourierd();
    void pauseThenTryAgain();
    void giveUpThisRound();

    Invoke *m_invoke;
    QString m_program;
    Step m_step = Idle;
    int m_triesLeft = 0;
    QTimer m_timer;
};
