#pragma once

// Plays Courierd on the far ends of a viewer's pipe pair: answers the
// greeting, sends commands and reads the viewer's frames.

#include "platformintegration/PipeHandshake.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

class PipeBroker
{
public:
    // Generous, so a loaded machine running many tests at once does not fail them.
    static constexpr int kPatienceMs = 30000;

    PipeBroker()
    {
        int up[2], down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0)
            qFatal("no pipes");
        m_fromViewer = up[0];
        m_toViewer = down[1];
        m_viewerEnds = QStringLiteral("%1:%2").arg(down[0]).arg(up[1]);
        ::fcntl(m_fromViewer, F_SETFL, O_NONBLOCK);
    }
    ~PipeBroker()
    {
        ::close(m_fromViewer);
        ::close(m_toViewer);
    }
    PipeBroker(const PipeBroker &) = delete;
    PipeBroker &operator=(const PipeBroker &) = delete;

    // The viewer's ends, for InvokeClient::setServerName; the viewer's socket
    // owns and closes them.
    QString viewerEnds() const { return m_viewerEnds; }

    // Reads the viewer's greeting and answers it; false when none came.
    bool greet()
    {
        if (readLine() != PipeHandshake::Greeting)
            return false;
        const QByteArray reply = PipeHandshake::replyLine();
        return ::write(m_toViewer, reply.constData(), size_t(reply.size())) ==
               ssize_t(reply.size());
    }

    QByteArray readLine(int timeoutMs = kPatienceMs)
    {
        fill([this] { return m_buffer.indexOf('\n') >= 0; }, timeoutMs);
        const int end = m_buffer.indexOf('\n');
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        return line;
    }

    // The viewer's next frame (an empty object when none came in time).
    QJsonObject next(int timeoutMs = kPatienceMs)
    {
        const QByteArray line = readLine(timeoutMs);
        if (line.isEmpty())
            return QJsonObject();
        const int length = line.toInt();
        fill([this, length] { return m_buffer.size() >= length; }, kPatienceMs);
        // The viewer under test wrote it; the test reads it back as it is.
        const QJsonObject object = QJsonDocument::fromJson(m_buffer.left(length)).object();
        m_buffer.remove(0, length);
        return object;
    }

    bool send(int id, QJsonObject object = QJsonObject())
    {
        object.insert("command", id);
        const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
        const QByteArray frame = QByteArray::number(body.size()) + '\n' + body;
        return ::write(m_toViewer, frame.constData(), size_t(frame.size())) ==
               ssize_t(frame.size());
    }

    // True once every writer of the viewer's pipe closed it.
    bool closed() const { return m_closed; }
    // Courierd's side of the link to the viewer goes away; what the viewer
    // still writes can be read.
    void closeToViewer()
    {
        ::close(m_toViewer);
        m_toViewer = -1;
    }

private:
    // Reads from the viewer until done() holds, the pipe closed or the
    // patience runs out.
    template <typename Done> void fill(Done done, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && !m_closed && !timer.hasExpired(timeoutMs)) {
            char chunk[4096];
            const ssize_t n = ::read(m_fromViewer, chunk, sizeof chunk);
            if (n > 0)
                m_buffer.append(chunk, int(n));
            else if (n == 0)
                m_closed = true;
            else
                QTest::qWait(2);
        }
    }

    int m_fromViewer = -1; // Courierd's read end
    int m_toViewer = -1;   // Courierd's write end
    QString m_viewerEnds;
    QByteArray m_buffer;
    bool m_closed = false;
};
