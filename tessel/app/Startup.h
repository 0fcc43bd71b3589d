#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class Invoke;

// Helpers of Tessel's start-up.

// Courierd, in Tessel's own folder.
inline constexpr char kCourierdProgram[] = "/courierd";
// The tries to reach Courierd after starting it: a first series, a pause,
// and a second series (one second apart within a series).
inline constexpr int kCourierdTriesAfterStart = 3;
inline constexpr int kCourierdPauseMs = 3000;
inline constexpr int kCourierdTriesAfterPause = 5;

// Connects the invoke link to Courierd, starting Courierd from Tessel's own
// folder when it does not answer. True once the link is connected and the
// broker acknowledged the handshake.
bool initCourierd(Invoke *invoke);

// Ends the processes of this user whose executable has the given file name
// (compared without regard to case) and lies in Tessel's own folder, each
// with SIGKILL. Processes of that name in other folders are left alone.
void killProcessByName(const QString &imageName);

// The environment as "name=value" lines for the log, with the values that may
// hold a secret replaced: variables named like a secret (token, password,
// key, credentials, proxy settings, ...) and values holding a URL with user
// information.
QStringList loggableEnvironment(const QProcessEnvironment &environment);
