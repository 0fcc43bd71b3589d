/*
 * Writes formatted log events to a file through a plain descriptor and turns the file into
 * numbered backups once it has grown past its limit. The constructor opens the file, append()
 * writes and adds to m_size, and rollOver() closes, renames and reopens. An m_fd of -1 means no
 * file is open.
 */
#include "RollingFileAppender.h"

#include <log4cplus/spi/loggingevent.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Log4Qt {

RollingFileAppender::RollingFileAppender(const std::string &fileName, std::int64_t maxFileSize,
                                         int maxBackups)
    : m_fileName(fileName), m_maxFileSize(maxFileSize), m_maxBackups(maxBackups)
{
    openFile();
}

RollingFileAppender::~RollingFileAppender()
{
    // Has to be called here and not in the base destructor, because it calls the virtual close(),
    // which needs this object still whole.
    destructorImpl();
}

void RollingFileAppender::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // Tells the base class to refuse later events, which would otherwise reopen the file.
    closed = true;
}

bool RollingFileAppender::openFile()
{
    m_fd = ::open(m_fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                  S_IRUSR | S_IWUSR);
    if (m_fd < 0) {
        getErrorHandler()->error("cannot open " + m_fileName);
        return false;
    }
    struct stat info;
    const bool known = ::fstat(m_fd, &info) == 0;
    // Counting starts at the existing length, so a restarted program keeps to the same limit.
    m_size = known ? info.st_size : 0;
    // A log of an earlier version may be readable by others.
    if (known && (info.st_mode & 077) != 0)
        ::fchmod(m_fd, S_IRUSR | S_IWUSR);
    return true;
}

void RollingFileAppender::rollOver()
{
    ::close(m_fd);
    m_fd = -1;
    const auto backup = [this](int n) { return m_fileName + '.' + std::to_string(n); };
    if (m_maxBackups > 0) {
        std::remove(backup(m_maxBackups).c_str());
        // Goes from the highest number down so that no backup is overwritten. With three backups,
        // .3 is removed, .2 becomes .3, .1 becomes .2 and the file becomes .1. Renaming a missing
        // backup fails harmlessly.
        for (int n = m_maxBackups - 1; n >= 1; --n)
            std::rename(backup(n).c_str(), backup(n + 1).c_str());
        std::rename(m_fileName.c_str(), backup(1).c_str());
    } else {
        std::remove(m_fileName.c_str());
    }
    openFile();
}

void RollingFileAppender::append(const log4cplus::spi::InternalLoggingEvent &event)
{
    // After a failed opening, each new event tries again.
    if (m_fd < 0 && !openFile())
        return;
    const log4cplus::tstring &text = formatEvent(event);
    const char *data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            getErrorHandler()->error("cannot write " + m_fileName);
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
        m_size += n;
    }
    // Checked after the whole event is written, so a roll-over does not split it.
    if (m_size > m_maxFileSize)
        rollOver();
}

} // namespace Log4Qt
