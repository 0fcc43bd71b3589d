/*
 * Logs the signals that a watched object's own class declares, using one QSignalSpy per signal for
 * the arguments and a shared list of signal indexes for the order. Each emission reaches the spy
 * and then record(); log() later joins the two into text.
 */
#pragma once

#include <QMap>
#include <QMetaMethod>
#include <QObject>
#include <QSignalSpy>
#include <QStringList>

// Records every signal of an object as "name(arg, arg)", in emission order.
class SignalRecorder : public QObject
{
    Q_OBJECT
public:
    explicit SignalRecorder(QObject *watched)
    {
        const QMetaObject *meta = watched->metaObject();
        const QMetaMethod record = metaObject()->method(metaObject()->indexOfSlot("record()"));
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() != QMetaMethod::Signal)
                continue;
            // The spy connects before record() does, so by the time an index enters m_order its
            // arguments are already stored.
            m_spies.insert(method.methodIndex(), new QSignalSpy(watched, method));
            m_names.insert(method.methodIndex(), QString::fromLatin1(method.name()));
            connect(watched, method, this, record);
        }
    }
    ~SignalRecorder() override { qDeleteAll(m_spies); }

    QStringList log() const
    {
        QStringList log;
        QMap<int, int> taken;
        for (int index : m_order) {
            // taken counts the entries used per signal: for emissions A, B, A this reads A's entry
            // 0, B's entry 0, then A's entry 1.
            const QList<QVariant> arguments = m_spies.value(index)->at(taken[index]++);
            QStringList parts;
            for (const QVariant &argument : arguments)
                parts << argument.toString();
            log << QStringLiteral("%1(%2)").arg(m_names.value(index),
                                                parts.join(QLatin1String(", ")));
        }
        return log;
    }

public slots:
    void record() { m_order << senderSignalIndex(); }

private:
    QMap<int, QSignalSpy *> m_spies;
    QMap<int, QString> m_names;
    QList<int> m_order;
};
