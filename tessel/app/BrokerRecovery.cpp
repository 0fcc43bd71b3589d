#include "BrokerRecovery.h"

#include "ChildProcess.h"
#include "Invoke.h"
#include "Startup.h"

#include <QCoreApplication>
#include <QDebug>

BrokerRecovery::BrokerRecovery(Invoke *invoke, QObject *parent)
    : QObject(parent), m_invoke(invoke),
      m_program(QCoreApplication::applicationDirPath() + QLatin1String(kCourierdProgram))
{
    m_timer.setSingleShot(true);
    connect(m_invoke, &Invoke::linkLost, this, &BrokerRecovery::begin);
    connect(m_invoke, &Invoke::linkAttemptFinished, this, &BrokerRecovery::onAttemptFinished);
}

void BrokerRecovery::begin()
{
    if (m_step != Idle)
        return;
    qWarning("[%s] the link to Courierd is lost: connecting again", "BrokerRecovery::begin");
    m_timer.stop();
    m_step = FirstTry;
    m_triesLeft = 1;
    tryLink();
}

void BrokerRecovery::later(int ms, void (BrokerRecovery::*step)())
{
    m_timer.disconnect();
    connect(&m_timer, &QTimer::timeout, this, step);
    m_timer.start(ms);
}

void BrokerRecovery::tryLink()
{
    --m_triesLeft;
    m_invoke->attemptLink();
}

void BrokerRecovery::onAttemptFinished(bool connected)
{
    if (m_step == Idle)
        return;
    if (connected) {
        qDebug("[%s] Courierd answers again", "BrokerRecovery::onAttemptFinished");
        m_step = Idle;
        m_invoke->restoreBrokerState();
        return;
    }
    if (m_triesLeft > 0) {
        qDebug("try again in a second");
        later(kTryIntervalMs, &BrokerRecovery::tryLink);
        return;
    }
    switch (m_step) {
    case FirstTry:
        startCourierd();
        break;
    case AfterStart:
        pauseThenTryAgain();
        break;
    case AfterPause:
    case Idle:
        giveUpThisRound();
        break;
    }
}

void BrokerRecovery::startCourierd()
{
    qDebug().noquote() << "Courierd is not running, starting it from" << m_program;
    const QString folder = QCoreApplication::applicationDirPath();
    if (!ChildProcess::startDetached(m_program, QStringList(), folder)) {
        qDebug("Invoke process not started");
        giveUpThisRound();
        return;
    }
    m_step = AfterStart;
    m_triesLeft = kCourierdTriesAfterStart;
    tryLink();
}

void BrokerRecovery::pauseThenTryAgain()
{
    qDebug("[%s] Courierd is not reachable yet, waiting 3 seconds",
           "BrokerRecovery::onAttemptFinished");
    m_step = AfterPause;
    m_triesLeft = kCourierdTriesAfterPause;
    later(kCourierdPauseMs, &BrokerRecovery::tryLink);
}

void BrokerRecovery::giveUpThisRound()
{
    qWarning("[%s] Courierd is unreachable; trying again in %d s", "BrokerRecovery",
             kNextRoundMs / 1000);
    killProcessByName(QStringLiteral("courierd"));
    m_step = Idle;
    later(kNextRoundMs, &BrokerRecovery::begin);
}
