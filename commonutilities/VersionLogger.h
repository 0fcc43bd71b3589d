#pragma once

#include <QObject>

// Writes where the program runs from, its version and the operating system's
// into the log. All of it happens in the constructor.
class VersionLogger : public QObject
{
    Q_OBJECT
public:
    explicit VersionLogger(QObject *parent = nullptr);
};
