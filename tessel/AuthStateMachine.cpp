/*
 * Each hook emits its signal only when dynamic_cast finds an AuthEvent; any other event passes
 * through without a signal.
 */
#include "AuthStateMachine.h"

void AuthState::entryHook(QEvent *event)
{
    if (auto *auth = dynamic_cast<AuthEvent *>(event))
        emit signal_entered(auth);
}

void AuthState::exitHook(QEvent *event)
{
    if (auto *auth = dynamic_cast<AuthEvent *>(event))
        emit signal_exited(auth);
}

void AuthTransition::transitionHook(QEvent *event)
{
    if (auto *auth = dynamic_cast<AuthEvent *>(event))
        emit signal_fired(auth);
}
