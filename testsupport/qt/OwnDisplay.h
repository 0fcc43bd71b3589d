#pragma once

// An Xvfb of the test's own, started before the application object: tests
// that move the pointer with xdotool must not share the run's display, whose
// pointer other tests move.

#include <QByteArray>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

class OwnDisplay
{
public:
    // Starts Xvfb and points DISPLAY (and Qt) at it; ok() tells whether it runs.
    explicit OwnDisplay(const char *screen = "1280x1024x24")
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            if (ready[1] != 3)
                ::dup2(ready[1], 3);
            ::fcntl(3, F_SETFD, 0);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                     static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        std::string number;
        char c;
        while (m_pid > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(ready[0]);
        if (number.empty())
            return;
        m_display = ":" + number;
        ::setenv("DISPLAY", m_display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    ~OwnDisplay()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    OwnDisplay(const OwnDisplay &) = delete;
    OwnDisplay &operator=(const OwnDisplay &) = delete;

    bool ok() const { return !m_display.empty(); }
    QByteArray name() const { return QByteArray::fromStdString(m_display); }

private:
    pid_t m_pid = -1;
    std::string m_display;
};
