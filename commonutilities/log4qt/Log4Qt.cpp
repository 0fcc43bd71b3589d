// The logging facade over log4cplus: named loggers with Log4Qt's level numbers,
// Qt message routing and log4j-style properties files.
#include "Level.h"
#include "LogManager.h"
#include "Logger.h"
#include "PrivateFileAppenders.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTextStream>

#include <log4cplus/configurator.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>

namespace Log4Qt {

namespace {

struct LevelName
{
    Level::Value value;
    const char *name;
    log4cplus::LogLevel native;
};

// Level::NULL_INT has no row here, so each lookup over this table needs its own answer for it:
// toNative gives NOT_SET_LOG_LEVEL, toString gives "NULL", and fromString refuses that text.
const LevelName kLevels[] = {
    {Level::ALL_INT, "ALL", log4cplus::ALL_LOG_LEVEL},
    {Level::TRACE_INT, "TRACE", log4cplus::TRACE_LOG_LEVEL},
    {Level::DEBUG_INT, "DEBUG", log4cplus::DEBUG_LOG_LEVEL},
    {Level::INFO_INT, "INFO", log4cplus::INFO_LOG_LEVEL},
    {Level::WARN_INT, "WARN", log4cplus::WARN_LOG_LEVEL},
    {Level::ERROR_INT, "ERROR", log4cplus::ERROR_LOG_LEVEL},
    {Level::FATAL_INT, "FATAL", log4cplus::FATAL_LOG_LEVEL},
    {Level::OFF_INT, "OFF", log4cplus::OFF_LOG_LEVEL},
};

log4cplus::LogLevel toNative(Level level)
{
    for (const auto &l : kLevels) {
        if (l.value == level.value())
            return l.native;
    }
    return log4cplus::NOT_SET_LOG_LEVEL;
}

// Only exact native values are recognised. A custom level of 25000, between log4cplus's INFO
// (20000) and WARN (30000), is not rounded to a neighbour but gives NULL_INT, as does a logger
// without a level of its own.
Level fromNative(log4cplus::LogLevel native)
{
    // ALL and TRACE share one native value; TRACE is the more useful answer.
    for (const auto &l : kLevels) {
        if (l.native == native && l.value != Level::ALL_INT)
            return l.value;
    }
    return Level::NULL_INT;
}

// log4cplus must be initialised once before any logger is made.
void ensureInitialised()
{
    // The static makes the initialisation happen once, even when several threads come here
    // together. The object is never deleted, because its destructor would shut log4cplus down
    // while loggers may still be writing during process exit.
    static log4cplus::Initializer *initializer = new log4cplus::Initializer;
    (void)initializer;
}

// Made on first use, so that a logger can be asked for even from the static initialisers of other
// source files.
QMutex &registryMutex()
{
    static QMutex mutex;
    return mutex;
}

// Never destroyed, as the loggers in it are not: they stay in use until the
// process ends, and the registry keeps them reachable until then.
QHash<QString, Logger *> &registry()
{
    static auto *loggers = new QHash<QString, Logger *>;
    return *loggers;
}

// The handler that was in place before ours, kept so that setHandleQtMessages(false) can put it
// back. It is not called while ours is installed.
QtMessageHandler gPreviousHandler = nullptr;
bool gHandlingQtMessages = false;

// Sends a Qt message to the logger "Qt" and nowhere else; the file and line in the context are
// dropped. QtCriticalMsg becomes ERROR, and a type without a case would be logged as DEBUG.
void qtMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    Level level = Level::DEBUG_INT;
    switch (type) {
    case QtDebugMsg:
        level = Level::DEBUG_INT;
        break;
    case QtInfoMsg:
        level = Level::INFO_INT;
        break;
    case QtWarningMsg:
        level = Level::WARN_INT;
        break;
    case QtCriticalMsg:
        level = Level::ERROR_INT;
        break;
    case QtFatalMsg:
        level = Level::FATAL_INT;
        break;
    }
    Logger::logger(QStringLiteral("Qt"))->log(level, message);
    // The message is logged first, since nothing after abort() would run.
    if (type == QtFatalMsg)
        abort();
}

// Turns a Log4Qt/log4j properties text into the key and class names log4cplus
// reads, with the private file appenders in place of log4cplus's own.
std::string translateProperties(const QString &text)
{
    QString out;
    // QTextStream wants a non-const string, but it is opened read-only, so the caller's text stays
    // unchanged.
    QTextStream in(const_cast<QString *>(&text), QIODevice::ReadOnly);
    static const QRegularExpression classPrefix(QStringLiteral("org\\.apache\\.log4j\\.(\\w+)"));
    // The appender's name may hold no dot, so only the line that names the class matches. A
    // setting such as "log4cplus.appender.A.layout=..." or "log4cplus.appender.A.File=..." passes
    // through as it is.
    static const QRegularExpression appenderClass(
        QStringLiteral("^(log4cplus\\.appender\\.[^.=\\s]+\\s*=\\s*)(\\S+)\\s*$"));
    while (!in.atEnd()) {
        QString line = in.readLine();
        const QString trimmed = line.trimmed();
        // The key prefix is rewritten before the two expressions run, as appenderClass expects
        // "log4cplus." at the start of the line. For example
        // "log4j.appender.A=org.apache.log4j.FileAppender" becomes
        // "log4cplus.appender.A=org.apache.log4j.FileAppender", then
        // "...=log4cplus::FileAppender", and ends as "...=Log4Qt::FileAppender".
        if (trimmed.startsWith(QLatin1String("log4j.")))
            line = QStringLiteral("log4cplus.") + trimmed.mid(6);
        else if (trimmed.startsWith(QLatin1String("log4qt.")))
            line = QStringLiteral("log4cplus.") + trimmed.mid(7);
        line.replace(classPrefix, QStringLiteral("log4cplus::\\1"));
        const QRegularExpressionMatch match = appenderClass.match(line);
        if (match.hasMatch())
            line = match.captured(1) +
                   QString::fromStdString(privateAppenderClass(match.captured(2).toStdString()));
        out += line + QLatin1Char('\n');
    }
    return out.toStdString();
}

// A message as one line of the log: control characters (but the tab) and
// Unicode's line and paragraph separators are written as escapes, so that
// text from a peer cannot end the line and forge another. Line breaks at its
// end go: the layout ends the line.
std::string oneLine(std::string message)
{
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    // Gives the number of bytes at i that form one character to be escaped, or 0 when the byte may
    // stay. It works on the UTF-8 bytes, so the two longer cases have to look ahead.
    const auto unsafeAt = [&message](std::size_t i) -> std::size_t {
        const auto c = static_cast<unsigned char>(message[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return 1;
        // Past the end this gives 0, which matches none of the ranges tested, so a sequence cut
        // short at the end of the message is copied as it stands.
        const auto next = [&message, i](std::size_t k) {
            return i + k < message.size() ? static_cast<unsigned char>(message[i + k]) : 0;
        };
        if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f)
            return 2; // C1 controls, NEL among them
        if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9))
            return 3; // line and paragraph separators
        return 0;
    };
    // Looks for the first character to escape, so that the usual message without one is returned
    // without building a second string.
    std::size_t first = 0;
    while (first < message.size() && unsafeAt(first) == 0)
        ++first;
    if (first == message.size())
        return message;
    std::string out = message.substr(0, first);
    for (std::size_t i = first; i < message.size();) {
        const std::size_t length = unsafeAt(i);
        if (length == 0) {
            out += message[i++];
            continue;
        }
        const auto c = static_cast<unsigned char>(message[i]);
        char escape[8];
        if (c == '\n')
            std::snprintf(escape, sizeof escape, "\\n");
        else if (c == '\r')
            std::snprintf(escape, sizeof escape, "\\r");
        else if (length == 1)
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
        else if (length == 2)
            std::snprintf(escape, sizeof escape, "\\u%04x",
                          static_cast<unsigned char>(message[i + 1]));
        else
            std::snprintf(escape, sizeof escape, "\\u%04x",
                          0x2000 + static_cast<unsigned char>(message[i + 2]) - 0x80);
        out += escape;
        i += length;
    }
    return out;
}

} // namespace

QString Level::toString() const
{
    for (const auto &l : kLevels) {
        if (l.value == m_value)
            return QString::fromLatin1(l.name);
    }
    return QStringLiteral("NULL");
}

Level Level::fromString(const QString &name, bool *ok)
{
    for (const auto &l : kLevels) {
        if (name == QLatin1String(l.name)) {
            if (ok)
                *ok = true;
            return l.value;
        }
    }
    if (ok)
        *ok = false;
    return NULL_INT;
}

// An empty name stands for the root logger. The log4cplus object is only a handle to a logger that
// log4cplus keeps itself, so deleting it in the destructor does not remove that logger.
Logger::Logger(const QString &name) : m_name(name)
{
    ensureInitialised();
    m_impl =
        new log4cplus::Logger(name.isEmpty() ? log4cplus::Logger::getRoot()
                                             : log4cplus::Logger::getInstance(name.toStdString()));
}

Logger::~Logger()
{
    delete m_impl;
}

Logger *Logger::logger(const QString &name)
{
    // The lock is held through lookup and creation, so two threads asking for a new name cannot
    // both make a logger. The slot is a reference into the hash and stays valid only because
    // nothing else is inserted before it is filled.
    QMutexLocker lock(&registryMutex());
    Logger *&slot = registry()[name];
    if (!slot)
        slot = new Logger(name);
    return slot;
}

Logger *Logger::rootLogger()
{
    return logger(QString());
}

// The level set on this very logger, not the one it inherits: a logger that follows its parent
// gives NULL_INT. Use isEnabledFor to learn what is really written.
Level Logger::level() const
{
    return fromNative(m_impl->getLogLevel());
}

// NULL_INT takes a named logger's own level away, so that it follows its parent again.
void Logger::setLevel(Level level)
{
    m_impl->setLogLevel(toNative(level));
}

bool Logger::isEnabledFor(Level level) const
{
    // NULL_INT and OFF_INT are thresholds, not levels of a message. Without this test a message at
    // OFF would pass every logger, even one switched off, since OFF is the highest native value.
    return level != Level::NULL_INT && level != Level::OFF_INT &&
           m_impl->isEnabledFor(toNative(level));
}

void Logger::log(Level level, const QString &message) const
{
    if (!isEnabledFor(level))
        return;
    // The level has been checked above, so forcedLog skips a second check. Conversion and escaping
    // come after that check and cost nothing for a disabled level.
    m_impl->forcedLog(toNative(level), oneLine(message.toStdString()));
}

// Formats into a buffer on the stack and goes to the heap only for long messages. The caller keeps
// ownership of args and must call va_end on it.
void Logger::logFormatted(Level level, const char *format, va_list args) const
{
    if (!isEnabledFor(level))
        return;
    char small[512];
    va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets a copy and args stays fresh for
    // a second pass.
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // A negative result is a formatting error; the message is dropped.
    if (needed < 0)
        return;
    // The count leaves out the terminating null, so 511 characters still fit and 512 do not. With
    // 600, big gets 601 bytes for the second pass and is then cut back to 600, which keeps the
    // null out of the log.
    if (static_cast<size_t>(needed) < sizeof small) {
        m_impl->forcedLog(toNative(level),
                          oneLine(std::string(small, static_cast<size_t>(needed))));
        return;
    }
    std::string big(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, args);
    big.resize(static_cast<size_t>(needed));
    m_impl->forcedLog(toNative(level), oneLine(std::move(big)));
}

// The variadic methods differ only in name and level, and a variadic call cannot be passed on
// directly, so each one opens a va_list and hands it to logFormatted.
#define VANTOR_LOG_PRINTF(method, lvl)                                                             \
    void Logger::method(const char *format, ...) const                                             \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        logFormatted(lvl, format, args);                                                           \
        va_end(args);                                                                              \
    }
VANTOR_LOG_PRINTF(trace, Level::TRACE_INT)
VANTOR_LOG_PRINTF(debug, Level::DEBUG_INT)
VANTOR_LOG_PRINTF(info, Level::INFO_INT)
VANTOR_LOG_PRINTF(warn, Level::WARN_INT)
VANTOR_LOG_PRINTF(error, Level::ERROR_INT)
VANTOR_LOG_PRINTF(fatal, Level::FATAL_INT)
#undef VANTOR_LOG_PRINTF

void LogManager::startup()
{
    ensureInitialised();
    if (QFile::exists(QStringLiteral("log4qt.properties")))
        configureFromFile(QStringLiteral("log4qt.properties"));
}

// Returns false only when the file cannot be opened; true means it was read, not that every entry
// in it was accepted.
bool LogManager::configureFromFile(const QString &path)
{
    ensureInitialised();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // The translated text names the "Log4Qt::" appender classes, so their factories have to be
    // registered before the configurator looks them up.
    registerPrivateFileAppenders();
    std::istringstream stream(translateProperties(QString::fromUtf8(file.readAll())));
    log4cplus::helpers::Properties properties(stream);
    log4cplus::PropertyConfigurator configurator(properties);
    configurator.configure();
    return true;
}

void LogManager::setHandleQtMessages(bool handle)
{
    // A repeated call must stop here: installing the handler twice would store qtMessageHandler as
    // its own predecessor, and the earlier handler could not be restored.
    if (handle == gHandlingQtMessages)
        return;
    gHandlingQtMessages = handle;
    if (handle)
        gPreviousHandler = qInstallMessageHandler(qtMessageHandler);
    else
        qInstallMessageHandler(gPreviousHandler);
}

bool LogManager::handleQtMessages()
{
    return gHandlingQtMessages;
}

void LogManager::shutdown()
{
    ensureInitialised();
    log4cplus::Logger::shutdown();
}

} // namespace Log4Qt
