#pragma once

#include <log4cplus/appender.h>

#include <cstdint>
#include <string>

namespace Log4Qt {

// The programs' log file: mode 0600 (an existing one is tightened), opened
// close-on-exec, so no child inherits it. A line that takes the file past
// maxFileSize is the file's last: the file then becomes "<file>.1", older
// backups move up one number, the one beyond maxBackups goes, and a new file
// begins.
class RollingFileAppender : public log4cplus::Appender
{
public:
    RollingFileAppender(const std::string &fileName, std::int64_t maxFileSize, int maxBackups);
    ~RollingFileAppender() override;

    void close() override;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent &event) override;

private:
    bool openFile();
    void rollOver();

    const std::string m_fileName;
    const std::int64_t m_maxFileSize;
    const int m_maxBackups;
    int m_fd = -1;
    std::int64_t m_size = 0;
};

} // namespace Log4Qt
