/*
 * Defines the event, state and transition types of the device authentication machine. An AuthEvent
 * carries the data of one step, and the state and transition classes override the base hooks to
 * hand it on as a typed signal. Handlers connected to those signals get the event itself and need
 * no cast.
 */
#pragma once

#include "BStateMachine.h"
#include "TesselDevice.h"

#include <QString>

class QNetworkReply;

// An event of the device authentication machine: its code and what it carries
// (the phone, a finished reply, an error, the user's password answer).
struct AuthEvent : public BEvent
{
    enum Code
    {
        AuthCodeDiscover = 1,
        AuthCodePair = 2,
        AuthCodeReply = 4,
        AuthCodeChallenge = 8,
        AuthCodePassword = 16,
        AuthCodeLogin = 32,
        AuthCodeSuccess = 64,
        AuthCodeError = 256,
        AuthCodeIpv6Change = 2048,
        AuthCodeIdle = 4096,
        AuthCodeDone = 8192
    };

    explicit AuthEvent(int code) : BEvent(code) {}
    AuthEvent(const AuthEvent &other) = default;

    TesselDevice device;
    // Not owned: AuthEvent never deletes the reply, and a copied event points to the same one.
    QNetworkReply *reply = nullptr;
    int error = 0;
    QString errorAuxArg;
    bool paired = false;
    int attempt = 0;
    int muxWaits = 0;
    QString password;
    bool plainHttp = false;
    bool remember = false;
    bool logout = false;
};

class AuthState : public BState
{
    Q_OBJECT
public:
    using BState::BState;

signals:
    void signal_entered(AuthEvent *event);
    void signal_exited(AuthEvent *event);

protected:
    void entryHook(QEvent *event) override;
    void exitHook(QEvent *event) override;
};

class AuthTransition : public BTransition
{
    Q_OBJECT
public:
    using BTransition::BTransition;

signals:
    void signal_fired(AuthEvent *event);

protected:
    void transitionHook(QEvent *event) override;
};
