/*
 * Checks each message from a page and turns it into a Qt signal or a change of the shared
 * properties. handleMessage tests the sender first, then the name, then the arguments; the switch
 * runs only after all three, so its cases read positions without tests of their own. In the other
 * direction, propertiesMessageIfChanged gives the properties as a message for the pages.
 */
#include "QtWindowHelper.h"

using Bridge::Name;

QtWindowHelper::QtWindowHelper(QObject *parent)
    : QObject(parent), m_properties(new QtWindowProperties(this))
{
    // dashboardLoaded thus has two sources: a change of the property read from a page's JSON, and
    // the DashboardLoadFailed message, which gives false directly.
    connect(m_properties, &QtWindowProperties::signal_dashboardLoaded, this,
            &QtWindowHelper::dashboardLoaded);
}

QString QtWindowHelper::stringArgument(const BridgeMessage &message, int position)
{
    switch (message.kind(position)) {
    case BridgeMessage::String:
        return toQString(message.stringAt(position));
    case BridgeMessage::Boolean:
        return message.boolAt(position) ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QString();
    }
}

std::optional<BridgeMessage> QtWindowHelper::propertiesMessageIfChanged()
{
    const QByteArray json = m_properties->toJson();
    if (json == m_lastSentProperties)
        return std::nullopt;
    // Noted as sent as soon as it is handed out. A caller that drops the message will not get it
    // again until the properties' text changes.
    m_lastSentProperties = json;
    return Bridge::message(Name::QtProperties).add(toCefString(QString::fromUtf8(json)));
}

void QtWindowHelper::handleMessage(const BridgeMessage &message)
{
    const char *where = "QtWindowHelper::handleMessage";
    // Comes before the name is even looked up. Up to the lookup the name is whatever the page
    // sent, so it is logged through loggableName; later lines log the table's own text.
    if (!Bridge::isPrivilegedPage(message.sourceUrl(), m_phoneHost)) {
        qWarning("[%s] %s dropped: not from a page of the phone", where,
                 qUtf8Printable(Bridge::loggableName(message.name())));
        return;
    }
    const Bridge::MessageSpec *shape = Bridge::find(message.name(), Bridge::Direction::FromPage);
    // The lookup is limited to messages from a page, so a name the table has only for the other
    // direction counts as unknown.
    if (!shape) {
        qWarning("[%s] %s dropped: unknown message", where,
                 qUtf8Printable(Bridge::loggableName(message.name())));
        return;
    }
    QString problem;
    if (!Bridge::conforms(*shape, message, problem)) {
        qWarning("[%s] %s dropped: %s", where, shape->text, qUtf8Printable(problem));
        return;
    }
    qDebug("[%s] %s", where, shape->text);

    // Gives the signals text for strings and booleans alike; an integer would come out empty,
    // which is why the transfer id below is read with intAt.
    const auto text = [&message](int position) { return stringArgument(message, position); };
    switch (shape->name) {
    case Name::Disconnect:
        emit v8Disconnect();
        break;
    case Name::AuthTokenEnterpriseLogin:
        // One message gives two signals with the same token, the login before the renewal.
        emit authTokenEnterpriseLogin(text(0));
        emit authTokenEnterpriseRenewed(text(0));
        break;
    case Name::AuthTokenExpiredEnterprise:
        emit authTokenEnterpriseExpired();
        break;
    case Name::DashboardLoadFailed:
        emit dashboardLoaded(false);
        break;
    case Name::OpenUrlInDevedazBrowser:
        emit devedazHttpLinkClicked(text(0));
        break;
    case Name::OpenUrlInWorkBrowser:
        emit workHttpLinkClicked(text(0));
        break;
    case Name::SetLogoutOnDisconnect:
        emit logoutOnDisconnectChanged(message.boolAt(0));
        break;
    case Name::SetRememberMeSelected:
        emit rememberMeSelectedChanged(message.boolAt(0));
        break;
    case Name::SetStorageValue:
        emit storageValueSet(text(0), text(1));
        break;
    case Name::ShowSaveDialogAsync:
        emit showSaveDialogAsync(text(0));
        break;
    case Name::ShowSaveFolderDialogAsync:
        emit showSaveFolderDialogAsync();
        break;
    case Name::DisplayNativeFilePicker:
        emit displayNativeFilePicker(text(0));
        break;
    case Name::RequestNativeFileTransfer:
        emit requestNativeFileTransfer(text(0));
        break;
    case Name::NativeTransferControl:
        // The value only when the page gave exactly three arguments.
        emit nativeTransferControl(text(0), message.intAt(1),
                                   message.size() == 3 ? text(2) : QString());
        break;
    case Name::DownloadAttachment:
        emit downloadAttachment(text(0));
        break;
    case Name::QtProperties:
        // Change signals, dashboardLoaded among them, go out before this call returns.
        // m_lastSentProperties is not touched, so values that differ from the last text sent make
        // the next propertiesMessageIfChanged give a message.
        m_properties->fromJson(toQString(message.stringAt(0)).toUtf8());
        break;
    case Name::OpenUrl:
        emit openUrl(text(0));
        break;
    case Name::Start:
        emit start(text(0), text(1), text(2));
        break;
    case Name::Stop:
        emit stop();
        break;
    case Name::SetSetting:
        emit settingSet(text(0), text(1));
        break;
    default:
        // The page's own calls that ask nothing of Glasspane ("triggerAction",
        // "setCurrentFrame", "setLocale", "setLimitedConnectivity",
        // "setLoginToken"), and the window messages the client handlers take
        // before this: nothing to do.
        break;
    }
}
