#pragma once

#include "BridgeMessage.h"
#include "PageObjectTables.h"
#include "QtWindowProperties.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QVariant>

// The page objects of one frame, as the page script builds them, written
// again in C++: what a page's call, read or write gives and sends, and which
// page callbacks a message from Glasspane runs, with which arguments. Tests
// take their expected messages and callbacks from it and hold the real page
// to them.
//
// A page's values are QVariants: an invalid QVariant is undefined,
// nullptr is null, bool, int, double and QString are themselves, a
// QVariantList is an array, a QVariantMap an object, and a Callback a
// function the page made.
class PageObjectModel
{
public:
    struct Callback
    {
        QString id;
        bool operator==(const Callback &other) const { return id == other.id; }
    };
    // One run of a page callback.
    struct Invocation
    {
        QString callback;
        QVariantList arguments;
        bool operator==(const Invocation &other) const
        {
            return callback == other.callback && arguments == other.arguments;
        }
    };

    struct InitialState
    {
        QByteArray windowProperties; // JSON; empty for the initial values
        QHash<QString, QString> settings;
        QHash<QString, QString> storage;
        int revision = 0;
    };

    PageObjectModel(PageObjects::ViewType view, bool privileged, const InitialState &state,
                    const QString &scaleFactor = QStringLiteral("1.0"));
    PageObjectModel(PageObjects::ViewType view, bool privileged)
        : PageObjectModel(view, privileged, InitialState())
    {
    }

    // A function of a page object called by the page; the messages it sends
    // are appended to sent.
    QVariant call(const QString &object, const QString &function, const QVariantList &arguments,
                  QList<BridgeMessage> *sent);
    // connect and disconnect of a signal object.
    void connect(const QString &object, const QString &signal, const QVariantList &arguments);
    void disconnect(const QString &object, const QString &signal, const QVariantList &arguments);
    QVariant read(const QString &object, const QString &property) const;
    void write(const QString &object, const QString &property, const QVariant &value,
               QList<BridgeMessage> *sent);
    // A message from Glasspane reaching this frame: the callbacks it runs, in order.
    QList<Invocation> deliver(const BridgeMessage &message);
    // The frame's document went away.
    void release();

    const QtWindowProperties &properties() const { return m_properties; }

    // The page's value as JavaScript source text (a Callback as
    // "callbackNamed(ID)", which the test's page defines).
    static QString toJavaScript(const QVariant &value);
    // What the bridge makes of a page's value on its way to Glasspane.
    static void appendForBridge(BridgeMessage &message, const QVariant &value);

private:
    bool isMainWindow() const { return PageObjects::isMainWindowView(m_view); }
    QVariant mainWindowCall(const QString &function, const QVariantList &arguments,
                            QList<BridgeMessage> *sent, bool *answered);
    QList<Invocation> runSignal(const QString &name, const QVariantList &arguments) const;
    QList<Invocation> takeProperties(const QByteArray &json);

    PageObjects::ViewType m_view;
    bool m_privileged;
    QString m_scale;
    int m_revision;
    QtWindowProperties m_properties;
    QHash<QString, QString> m_settings;
    QHash<QString, QString> m_storage;
    QMap<QString, QList<QString>> m_callbacks; // signal -> callback ids
    QString m_contextMenu, m_saveDialog, m_saveFolderDialog;
    bool m_released = false;
};

Q_DECLARE_METATYPE(PageObjectModel::Callback)
