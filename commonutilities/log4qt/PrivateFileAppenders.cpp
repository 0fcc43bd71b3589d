#include "PrivateFileAppenders.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/spi/factory.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Log4Qt {

namespace {

// Every descriptor this process has of the file becomes close-on-exec. The
// stream log4cplus writes through gives no access to its descriptor, so the
// descriptors are found by the file they lead to.
void closeOnExec(const std::string &path)
{
    struct stat file;
    if (path.empty() || ::stat(path.c_str(), &file) != 0)
        return;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    const int listing = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == listing)
            continue;
        struct stat open;
        if (::fstat(int(fd), &open) == 0 && open.st_dev == file.st_dev &&
            open.st_ino == file.st_ino)
            ::fcntl(int(fd), F_SETFD, ::fcntl(int(fd), F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(dir);
}

void makePrivate(const std::string &path)
{
    struct stat st;
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), st.st_mode & 0700);
}

// A log4cplus file appender whose file is private. Its first opening happens
// in the base class's constructor, where this class's open() is not called
// yet: the constructor here finishes that one.
template <typename Base> class PrivateAppender : public Base
{
public:
    explicit PrivateAppender(const log4cplus::helpers::Properties &properties) : Base(properties)
    {
        secure();
    }

protected:
    void open(std::ios_base::openmode mode) override
    {
        makePrivate(this->filename);
        Base::open(mode);
        secure();
    }

private:
    void secure()
    {
        makePrivate(this->filename);
        closeOnExec(this->filename);
        closeOnExec(this->lockFileName);
    }
};

struct Replacement
{
    const char *log4cplusClass;
    const char *privateClass;
};

const Replacement kReplacements[] = {
    {"log4cplus::FileAppender", "Log4Qt::FileAppender"},
    {"log4cplus::RollingFileAppender", "Log4Qt::RollingFileAppender"},
    {"log4cplus::DailyRollingFileAppender", "Log4Qt::DailyRollingFileAppender"},
    {"log4cplus::TimeBasedRollingFileAppender", "Log4Qt::TimeBasedRollingFileAppender"},
};

template <typename Appender> void put(const char *name)
{
    log4cplus::spi::getAppenderFactoryRegistry().put(
        std::unique_ptr<log4cplus::spi::AppenderFactory>(
            new log4cplus::spi::FactoryTempl<PrivateAppender<Appender>,
                                             log4cplus::spi::AppenderFactory>(name)));
}

} // namespace

void registerPrivateFileAppenders()
{
    static std::once_flag once;
    std::call_once(once, [] {
        put<log4cplus::FileAppender>(kReplacements[0].privateClass);
        put<log4cplus::RollingFileAppender>(kReplacements[1].privateClass);
        put<log4cplus::DailyRollingFileAppender>(kReplacements[2].privateClass);
        put<log4cplus::TimeBasedRollingFileAppender>(kReplacements[3].privateClass);
    });
}

std::string privateAppenderClass(const std::string &className)
{
    for (const Replacement &replacement : kReplacements) {
        if (className == replacement.log4cplusClass)
            return replacement.privateClass;
    }
    return className;
}

} // namespace Log4Qt
