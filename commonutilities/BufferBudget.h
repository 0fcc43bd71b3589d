#pragma once

#include <QtGlobal>

// The bytes that the links of one server may hold for their peers together:
// each link takes what it holds and gives it back as it lets go. Used on one
// thread.
class BufferBudget
{
public:
    explicit BufferBudget(qint64 limit) : m_limit(limit) {}

    // Takes bytes when they fit under the limit; false (nothing taken) otherwise.
    bool take(qint64 bytes)
    {
        if (bytes > m_limit - m_used)
            return false;
        m_used += bytes;
        return true;
    }
    void give(qint64 bytes) { m_used = qMax<qint64>(0, m_used - bytes); }

    qint64 used() const { return m_used; }
    qint64 limit() const { return m_limit; }

private:
    const qint64 m_limit;
    qint64 m_used = 0;
};
