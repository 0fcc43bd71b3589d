/*
 * Predicts what one frame's page objects do, without a browser. call() and write() append the
 * messages a page's action would send, and deliver() returns the callback runs that a message from
 * Glasspane causes; all three work on the same copies of the properties, settings and storage.
 * Callback ids registered by connect(), or kept by the menu and dialog calls in mainWindowCall(),
 * are what deliver() later looks up. The revision decides whether a stamped message is already
 * part of the state the frame has. A released or unprivileged frame sends nothing from call() and
 * gets no runs.
 */
#include "PageObjectModel.h"

#include "BridgeMessages.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

using Bridge::Name;

namespace {

bool isCallback(const QVariant &value)
{
    return value.userType() == qMetaTypeId<PageObjectModel::Callback>();
}

// Gives an empty id for a value that is not a Callback, so callers check isCallback() first.
QString callbackId(const QVariant &value)
{
    return value.value<PageObjectModel::Callback>().id;
}

// Booleans are left out on purpose: true must not pass as the number 1.
bool isNumber(const QVariant &value)
{
    return value.userType() == QMetaType::Int || value.userType() == QMetaType::Double ||
           value.userType() == QMetaType::LongLong;
}

// 7.0 passes; 1.5 fails the trunc() comparison, 2147483648.0 the range, and NaN equals nothing,
// itself included.
bool isInt32(const QVariant &value)
{
    if (!isNumber(value))
        return false;
    const double number = value.toDouble();
    return std::trunc(number) == number && number >= std::numeric_limits<qint32>::min() &&
           number <= std::numeric_limits<qint32>::max();
}

bool isString(const QVariant &value)
{
    return value.userType() == QMetaType::QString;
}

bool isBool(const QVariant &value)
{
    return value.userType() == QMetaType::Bool;
}

// Does not convert: the number 3 gives "", not "3".
QString stringValue(const QVariant &value)
{
    return isString(value) ? value.toString() : QString();
}

// Cuts toward zero and then clamps: 7.9 gives 7, 2147483648.0 gives 2147483647. NaN, infinities
// and values that are not numbers give 0.
qint32 intValue(const QVariant &value)
{
    if (!isNumber(value) || !std::isfinite(value.toDouble()))
        return 0;
    const double number = std::trunc(value.toDouble());
    return qint32(qBound<double>(std::numeric_limits<qint32>::min(), number,
                                 std::numeric_limits<qint32>::max()));
}

// The kinds a callback gets from a message: booleans, integers and strings;
// empty positions are left out.
QVariantList callArguments(const BridgeMessage &message)
{
    QVariantList arguments;
    for (int i = 0; i < message.size(); ++i) {
        switch (message.kind(i)) {
        case BridgeMessage::String:
            arguments << message.stringAt(i);
            break;
        case BridgeMessage::Integer:
            arguments << message.intAt(i);
            break;
        case BridgeMessage::Boolean:
            arguments << message.boolAt(i);
            break;
        // Leaving the position out moves later ones forward: (5, empty, "x") becomes the two
        // arguments 5 and "x".
        case BridgeMessage::Empty:
            break;
        }
    }
    return arguments;
}

// Looks up the name the page uses; the entry's field then names the member of QtWindowProperties
// for field() and setField().
const PageObjects::WindowProperty *findProperty(const QString &object, const QString &name)
{
    for (const PageObjects::WindowProperty &property : PageObjects::windowProperties()) {
        if (property.object == object && property.pageName == name)
            return &property;
    }
    return nullptr;
}

QVariant field(const QtWindowProperties &properties, const QString &name)
{
    if (name == QLatin1String("dashboardIsLoaded"))
        return properties.dashboardIsLoaded;
    if (name == QLatin1String("locale"))
        return properties.locale;
    if (name == QLatin1String("personalTokenExpiry"))
        return properties.personalTokenExpiry;
    if (name == QLatin1String("limitedConnectivity"))
        return properties.limitedConnectivity;
    if (name == QLatin1String("passwordProtected"))
        return properties.passwordProtected;
    if (name == QLatin1String("logoutOnDisconnect"))
        return properties.logoutOnDisconnect;
    if (name == QLatin1String("rememberMeSelected"))
        return properties.rememberMeSelected;
    if (name == QLatin1String("browserHelperActive"))
        return properties.browserHelperActive;
    if (name == QLatin1String("fileManagerTransfers"))
        return properties.fileManagerTransfers;
    // An unknown name reads as undefined in the page.
    return QVariant();
}

// Expects a value that write() has already turned into the field's type; a name outside this chain
// changes nothing.
void setField(QtWindowProperties &properties, const QString &name, const QVariant &value)
{
    if (name == QLatin1String("dashboardIsLoaded"))
        properties.dashboardIsLoaded = value.toBool();
    else if (name == QLatin1String("locale"))
        properties.locale = value.toString();
    else if (name == QLatin1String("personalTokenExpiry"))
        properties.personalTokenExpiry = value.toInt();
    else if (name == QLatin1String("limitedConnectivity"))
        properties.limitedConnectivity = value.toBool();
    else if (name == QLatin1String("passwordProtected"))
        properties.passwordProtected = value.toBool();
}

} // namespace

PageObjectModel::PageObjectModel(PageObjects::ViewType view, bool privileged,
                                 const InitialState &state, const QString &scaleFactor)
    : m_view(view), m_privileged(privileged), m_scale(scaleFactor),
      m_revision(privileged ? state.revision : 0)
{
    // An unprivileged frame keeps the initial properties, empty tables and revision 0, whatever
    // state holds.
    if (!privileged)
        return;
    if (!state.windowProperties.isEmpty())
        m_properties.fromJson(state.windowProperties);
    m_settings = state.settings;
    m_storage = state.storage;
}

// Tries the functions with an answer or a message shape of their own first; what is left becomes a
// message named after the function. The order matters, as the general case at the end takes every
// name.
QVariant PageObjectModel::call(const QString &object, const QString &function,
                               const QVariantList &arguments, QList<BridgeMessage> *sent)
{
    if (!m_privileged || m_released)
        return QVariant();
    // Answered from m_settings without a message. A missing key reads as an empty string, but a
    // wrong number of arguments gives undefined.
    if (object == QLatin1String("qtSettings") && function == QLatin1String("getSetting"))
        return arguments.size() == 1 ? QVariant(m_settings.value(stringValue(arguments.at(0))))
                                     : QVariant();
    if (function == QLatin1String("requestHeight") &&
        (m_view == PageObjects::ViewType::Notifications ||
         m_view == PageObjects::ViewType::Reminders)) {
        // The page may leave the height out and then asks for 300; an argument that is not a
        // number asks for 0.
        const qint32 height = arguments.isEmpty() ? 300 : intValue(arguments.at(0));
        sent->append(Bridge::message(Name::RequestHeight).add(height).add(m_scale));
        return QVariant();
    }
    if (isMainWindow() && object != QLatin1String("qtSettings")) {
        bool answered = false;
        const QVariant result = mainWindowCall(function, arguments, sent, &answered);
        if (answered)
            return result;
    }
    // Each argument keeps its position, because values the bridge cannot carry are added as empty
    // ones instead of being skipped.
    BridgeMessage message(function);
    for (const QVariant &argument : arguments)
        appendForBridge(message, argument);
    sent->append(message);
    return QVariant();
}

// answered tells a handled function that returns undefined from one that call() still has to send
// as a general message. It starts true and turns false only when no name matched.
QVariant PageObjectModel::mainWindowCall(const QString &function, const QVariantList &arguments,
                                         QList<BridgeMessage> *sent, bool *answered)
{
    *answered = true;
    if (function == QLatin1String("isDevedazTessel"))
        return true;
    if (function == QLatin1String("getTransferStatus"))
        return m_properties.fileManagerTransfers;
    if (function == QLatin1String("logoutOnDisconnect"))
        return m_properties.logoutOnDisconnect;
    if (function == QLatin1String("rememberMeSelected"))
        return m_properties.rememberMeSelected;
    if (function == QLatin1String("getStorageValue"))
        return m_storage.value(arguments.isEmpty() ? QString() : stringValue(arguments.at(0)));
    if (function == QLatin1String("showContextMenu")) {
        // Another argument shape is ignored as a whole: nothing is sent and the callback of an
        // earlier menu stays.
        if (arguments.size() == 2 && arguments.at(0).userType() == QMetaType::QVariantList &&
            isCallback(arguments.at(1))) {
            const QVariantList items = arguments.at(0).toList();
            BridgeMessage message = Bridge::message(Name::ShowContextMenu);
            for (int i = 0; i < qMin<int>(items.size(), Bridge::kMaxContextMenuItems); ++i) {
                // An item that is not a string keeps its place as "", so the index of a later
                // click still fits the page's array.
                QString text = stringValue(items.at(i));
                if (text.size() > Bridge::kMaxContextMenuItemLength) {
                    int cut = Bridge::kMaxContextMenuItemLength;
                    // When the last kept unit is the first half of a surrogate pair, it goes too;
                    // a lone half is not a valid character. With a limit of 10, a pair at units 9
                    // and 10 leaves 9 units.
                    if (text.at(cut - 1).isHighSurrogate())
                        --cut;
                    text.truncate(cut);
                }
                message.add(text);
            }
            // The callback's id stays here and only the texts are sent; CtxMenuClicked brings back
            // an index.
            m_contextMenu = callbackId(arguments.at(1));
            sent->append(message);
        }
        return QVariant();
    }
    if (function == QLatin1String("showSaveDialogAsync")) {
        if (arguments.size() == 2 && isCallback(arguments.at(1))) {
            // A second dialog before the answer replaces the first one's callback.
            m_saveDialog = callbackId(arguments.at(1));
            sent->append(
                Bridge::message(Name::ShowSaveDialogAsync).add(stringValue(arguments.at(0))));
        }
        return QVariant();
    }
    if (function == QLatin1String("showSaveFolderDialogAsync")) {
        if (arguments.size() == 1 && isCallback(arguments.at(0))) {
            m_saveFolderDialog = callbackId(arguments.at(0));
            sent->append(Bridge::message(Name::ShowSaveFolderDialogAsync));
        }
        return QVariant();
    }
    *answered = false;
    return QVariant();
}

// The object's name plays no part: callbacks are filed under the signal's name alone.
void PageObjectModel::connect(const QString &, const QString &signal, const QVariantList &arguments)
{
    if (!m_privileged || m_released || arguments.size() != 1 || !isCallback(arguments.at(0)))
        return;
    // Appended without a look for duplicates, so a callback connected twice runs twice for each
    // signal.
    m_callbacks[signal].append(callbackId(arguments.at(0)));
}

void PageObjectModel::disconnect(const QString &, const QString &signal,
                                 const QVariantList &arguments)
{
    if (!m_privileged || m_released || arguments.size() != 1 || !isCallback(arguments.at(0)) ||
        !m_callbacks.contains(signal))
        return;
    // Takes out every entry of this callback, however often it was connected.
    m_callbacks[signal].removeAll(callbackId(arguments.at(0)));
    if (m_callbacks[signal].isEmpty())
        m_callbacks.remove(signal);
}

QVariant PageObjectModel::read(const QString &object, const QString &property) const
{
    if (!m_privileged)
        return QVariant();
    if (property == QLatin1String("isMac"))
        return false;
    const PageObjects::WindowProperty *found = findProperty(object, property);
    return found ? field(m_properties, found->field) : QVariant();
}

// Converts the value to the property's type, compares it with the stored one and sends the whole
// property set, not just the changed member.
void PageObjectModel::write(const QString &object, const QString &property, const QVariant &value,
                            QList<BridgeMessage> *sent)
{
    const PageObjects::WindowProperty *found = findProperty(object, property);
    if (!m_privileged || !found || !found->writable)
        return;
    // No JavaScript truthiness here: for a 'b' property the string "x" or the number 1 is stored
    // as false.
    const QVariant next = found->type == 'b'   ? QVariant(isBool(value) && value.toBool())
                          : found->type == 'i' ? QVariant(intValue(value))
                                               : QVariant(stringValue(value));
    // The comparison uses the converted value: writing 7.2 over a stored 7 sends nothing.
    if (field(m_properties, found->field) == next)
        return;
    setField(m_properties, found->field, next);
    sent->append(Bridge::message(Name::QtProperties).add(QString::fromUtf8(m_properties.toJson())));
}

// First takes over state (properties, settings, storage, revision), then works out the callback
// runs. A main window's menu and dialog answers go to the one callback kept for them; other names
// run the callbacks connected under that name.
QList<PageObjectModel::Invocation> PageObjectModel::deliver(const BridgeMessage &message)
{
    if (!m_privileged || m_released)
        return {};
    const Bridge::MessageSpec *shape = Bridge::find(message.name(), Bridge::Direction::ToPage);
    const Name name = shape ? shape->name : Name::Disconnect; // Disconnect: not one of ours
    // True means the message is already known. With m_revision 5, a stamp of 5 is dropped, while 6
    // is taken and becomes the new m_revision. A position without an integer counts as not
    // stamped, so the message is taken.
    const auto stamped = [&](int position) {
        if (message.kind(position) != BridgeMessage::Integer)
            return false;
        if (message.intAt(position) <= m_revision)
            return true;
        m_revision = message.intAt(position);
        return false;
    };
    switch (name) {
    case Name::QtProperties:
        if (stamped(1))
            return {};
        return takeProperties(message.stringAt(0).toUtf8());
    case Name::RendererCacheSetting:
        if (!stamped(2))
            m_settings.insert(message.stringAt(0), message.stringAt(1));
        return {};
    case Name::RendererStorage: {
        if (stamped(2))
            return {};
        const QString key = message.stringAt(0);
        // Read before the insert, since storageChanged passes the old value as its third argument;
        // a new key gives "".
        const QString previous = m_storage.value(key);
        m_storage.insert(key, message.stringAt(1));
        // Without a view type the value is still stored, but no signal runs.
        if (m_view == PageObjects::ViewType::None)
            return {};
        return runSignal(QStringLiteral("storageChanged"), {key, message.stringAt(1), previous});
    }
    case Name::Dashboard:
    case Name::Parley:
    case Name::Messages:
    case Name::Other:
    case Name::Notifications:
    case Name::Reminders:
        // Only the revision is taken from a view type message; no callback runs.
        stamped(1);
        return {};
    default:
        break;
    }
    if (m_view == PageObjects::ViewType::None)
        return {};
    const QVariantList arguments = callArguments(message);
    if (!isMainWindow())
        return runSignal(message.name(), arguments);
    switch (name) {
    case Name::CtxMenuClicked:
        // The callback is kept, so further clicks run it again until ContextMenuClosed clears it.
        if (!m_contextMenu.isEmpty() && message.size() == 1 &&
            message.kind(0) == BridgeMessage::Integer)
            return {{m_contextMenu, {message.intAt(0)}}};
        return {};
    case Name::ContextMenuClosed:
        // Leaves the switch instead of returning, so callbacks connected to this signal still run
        // below.
        m_contextMenu.clear();
        break;
    case Name::ShowSaveDialogAsyncResult:
    case Name::ShowSaveFolderDialogAsyncResult: {
        QString &slot = name == Name::ShowSaveDialogAsyncResult ? m_saveDialog : m_saveFolderDialog;
        // The slot is emptied before the path is looked at: a cancelled dialog, which has an empty
        // path, uses up its callback as well.
        const QString callback = std::exchange(slot, QString());
        const QString path = message.size() == 1 && message.kind(0) == BridgeMessage::String
                                 ? message.stringAt(0)
                                 : QString();
        if (callback.isEmpty() || path.isEmpty())
            return {};
        return {{callback, {path}}};
    }
    default:
        break;
    }
    return runSignal(message.name(), arguments);
}

// After this, call(), connect(), disconnect() and deliver() return at once because of m_released.
void PageObjectModel::release()
{
    m_released = true;
    m_callbacks.clear();
    m_contextMenu.clear();
    m_saveDialog.clear();
    m_saveFolderDialog.clear();
}

// Runs come in the order of connecting. A signal without callbacks gives an empty list.
QList<PageObjectModel::Invocation> PageObjectModel::runSignal(const QString &name,
                                                              const QVariantList &arguments) const
{
    QList<Invocation> runs;
    for (const QString &callback : m_callbacks.value(name))
        runs.append({callback, arguments});
    return runs;
}

QList<PageObjectModel::Invocation> PageObjectModel::takeProperties(const QByteArray &json)
{
    // Both old values must be read before fromJson() overwrites them; the change signals below
    // depend on the difference.
    const bool limited = m_properties.limitedConnectivity;
    const bool active = m_properties.browserHelperActive;
    if (!m_properties.fromJson(json))
        return {};
    QList<Invocation> runs;
    // Other views take the new properties without any signal.
    if (!isMainWindow())
        return runs;
    if (m_properties.limitedConnectivity != limited)
        runs << runSignal(QStringLiteral("limitedConnectivityChanged"),
                          {m_properties.limitedConnectivity});
    if (m_properties.browserHelperActive != active)
        runs << runSignal(QStringLiteral("activeChanged"), {m_properties.browserHelperActive});
    return runs;
}

QString PageObjectModel::toJavaScript(const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("undefined");
    if (value.userType() == QMetaType::Nullptr)
        return QStringLiteral("null");
    // Must be asked before the string case at the end, which would take a Callback for plain text.
    if (isCallback(value))
        return QStringLiteral("callbackNamed(%1)").arg(toJavaScript(callbackId(value)));
    if (isBool(value))
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // 17 significant digits are enough for a double to be read back unchanged; 120 still prints as
    // "120".
    if (isNumber(value))
        return QString::number(value.toDouble(), 'g', 17);
    if (value.userType() == QMetaType::QVariantList) {
        QStringList items;
        for (const QVariant &item : value.toList())
            items << toJavaScript(item);
        return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    if (value.userType() == QMetaType::QVariantMap) {
        QStringList members;
        const QVariantMap map = value.toMap();
        // Keys go through the string case too, so they come out quoted and escaped.
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            members << toJavaScript(it.key()) + QLatin1Char(':') + toJavaScript(it.value());
        return QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    // A string, as a JSON string is a JavaScript one.
    QString text = QString::fromUtf8(
        QJsonDocument(QJsonArray{value.toString()}).toJson(QJsonDocument::Compact));
    // Cuts the array's brackets off: ["a"] becomes "a" with its quotes.
    return text.mid(1, text.size() - 2);
}

// 7.0 travels as the integer 7; 1.5, null, undefined, arrays and callbacks each become an empty
// position.
void PageObjectModel::appendForBridge(BridgeMessage &message, const QVariant &value)
{
    if (isString(value))
        message.add(value.toString());
    else if (isBool(value))
        message.add(value.toBool());
    else if (isInt32(value))
        message.add(qint32(value.toDouble()));
    else
        message.addEmpty();
}
