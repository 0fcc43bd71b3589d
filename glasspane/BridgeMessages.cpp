/*
 * Keeps one table of message names, directions and argument patterns, and answers questions about
 * it by enum value or by text. For an incoming message, find turns the name and direction into a
 * row, and conforms then holds the arguments against that row's pattern. The table never changes
 * after it is built, so the row pointers and references handed out stay good until the program
 * ends. The remaining functions work out which page counts as the phone's, and cut text that came
 * from a page down to fixed bounds.
 */
#include "BridgeMessages.h"

#include <QHash>

namespace Bridge {

namespace {

using D = Direction;

// The order of rows carries no meaning for the lookups, which index them by name and by text, but
// both must be unique: a later duplicate would replace the earlier row in the index. As an example
// of a pattern, "tit?" asks for text at position 0, an integer at 1, and allows text at 2.
const QList<MessageSpec> kTable = {
    {Name::Dashboard, "dashboard", D::ToPage, "i"},
    {Name::Parley, "parley", D::ToPage, "i"},
    {Name::Messages, "messages", D::ToPage, "i"},
    {Name::Other, "other", D::ToPage, "i"},
    {Name::Notifications, "notifications", D::ToPage, "i"},
    {Name::Reminders, "reminders", D::ToPage, "i"},
    {Name::QtProperties, "QtProperties", D::Both, "s"},
    {Name::RendererCacheSetting, "Renderer_CacheSetting", D::ToPage, "ss"},
    {Name::RendererStorage, "Renderer_Storage", D::ToPage, "ss"},
    {Name::AuthTokenPersonalRenewed, "authTokenPersonalRenewed", D::ToPage, ""},
    {Name::AuthTokenEnterpriseExpired, "authTokenEnterpriseExpired", D::ToPage, ""},
    {Name::AuthTokenEnterpriseRenewed, "authTokenEnterpriseRenewed", D::ToPage, ""},
    {Name::AuthTokenEnterpriseExpiryWarning, "authTokenEnterpriseExpiryWarning", D::ToPage, "i"},
    {Name::NavigateToRoute, "navigateToRoute", D::ToPage, "ss"},
    {Name::ModuleStart, "moduleStart", D::ToPage, "s"},
    {Name::AttachmentProgressChanged, "attachmentProgressChanged", D::ToPage, "is"},
    {Name::FileTransferProgressChanged, "fileTransferProgressChanged", D::ToPage, "s"},
    {Name::MailToLinkClicked, "mailToLinkClicked", D::ToPage, "s"},
    {Name::HttpLinkClicked, "httpLinkClicked", D::ToPage, "s"},
    {Name::CtxMenuClicked, "ctxMenuClicked", D::ToPage, "i"},
    {Name::ContextMenuClosed, "contextMenuClosed", D::ToPage, "i?"},
    {Name::ShowSaveDialogAsyncResult, "showSaveDialogAsyncResult", D::ToPage, "s"},
    {Name::ShowSaveFolderDialogAsyncResult, "showSaveFolderDialogAsyncResult", D::ToPage, "s"},
    {Name::BrowserLaunchChromeNotFound, "browserLaunchChromeNotFound", D::ToPage, ""},
    {Name::Disconnect, "disconnect", D::FromPage, ""},
    {Name::AuthTokenEnterpriseLogin, "authTokenEnterpriseLogin", D::FromPage, "t"},
    {Name::AuthTokenExpiredEnterprise, "authTokenExpiredEnterprise", D::FromPage, ""},
    {Name::TriggerAction, "triggerAction", D::FromPage, "*"},
    {Name::SetCurrentFrame, "setCurrentFrame", D::FromPage, "*"},
    {Name::DashboardLoadFailed, "dashboardLoadFailed", D::FromPage, ""},
    {Name::OpenUrlInDevedazBrowser, "openUrlInDevedazBrowser", D::FromPage, "t"},
    {Name::OpenUrlInWorkBrowser, "openUrlInWorkBrowser", D::FromPage, "t"},
    {Name::SetLocale, "setLocale", D::FromPage, "*"},
    {Name::SetLimitedConnectivity, "setLimitedConnectivity", D::FromPage, "*"},
    {Name::SetLoginToken, "setLoginToken", D::FromPage, "*"},
    {Name::SetLogoutOnDisconnect, "setLogoutOnDisconnect", D::FromPage, "b"},
    {Name::SetRememberMeSelected, "setRememberMeSelected", D::FromPage, "b"},
    {Name::SetStorageValue, "setStorageValue", D::FromPage, "tt"},
    {Name::ShowSaveDialogAsync, "showSaveDialogAsync", D::FromPage, "t"},
    {Name::ShowSaveFolderDialogAsync, "showSaveFolderDialogAsync", D::FromPage, ""},
    {Name::DisplayNativeFilePicker, "displayNativeFilePicker", D::FromPage, "t"},
    {Name::RequestNativeFileTransfer, "requestNativeFileTransfer", D::FromPage, "t"},
    {Name::NativeTransferControl, "nativeTransferControl", D::FromPage, "tit?"},
    {Name::DownloadAttachment, "downloadAttachment", D::FromPage, "t"},
    {Name::OpenUrl, "openUrl", D::FromPage, "t"},
    {Name::Start, "start", D::FromPage, "t?t?t?"},
    {Name::Stop, "stop", D::FromPage, ""},
    {Name::SetSetting, "setSetting", D::FromPage, "tt"},
    {Name::ShowContextMenu, "showContextMenu", D::FromPage, "*"},
    {Name::Show, "show", D::FromPage, ""},
    {Name::Hide, "hide", D::FromPage, ""},
    {Name::ItemClicked, "itemClicked", D::FromPage, "sb?"},
    {Name::RequestHeight, "requestHeight", D::FromPage, "i?s?"},
};

// A row marked Both passes for either direction. Asking with Both as the direction matches just
// the rows marked Both.
bool travels(const MessageSpec &shape, Direction direction)
{
    return shape.direction == Direction::Both || shape.direction == direction;
}

// A letter unknown here fits no kind, so a mistyped pattern makes conforms turn down a message
// that has an argument at that position. The '*' and '?' signs are dealt with in conforms and must
// not reach this switch.
bool kindFits(char letter, BridgeMessage::Kind kind)
{
    switch (letter) {
    case 's':
        return kind == BridgeMessage::String;
    case 't':
        return kind == BridgeMessage::String || kind == BridgeMessage::Boolean;
    case 'i':
        return kind == BridgeMessage::Integer;
    case 'b':
        return kind == BridgeMessage::Boolean;
    default:
        return false;
    }
}

// Supplies the wording for the problem text in conforms. The default stands for 'b', so a new
// letter needs its own case here as well as in kindFits.
const char *kindWord(char letter)
{
    switch (letter) {
    case 's':
        return "a string";
    case 't':
        return "text";
    case 'i':
        return "an integer";
    default:
        return "a boolean";
    }
}

} // namespace

const QList<MessageSpec> &table()
{
    return kTable;
}

// A name without a row would get row 0, the dashboard row, because value() yields 0 for a missing
// key. A new enum value therefore needs its row in kTable at the same time.
const MessageSpec &shape(Name name)
{
    // Built on the first call; the language guarantees that threads arriving together wait for a
    // single initialization.
    static const QHash<int, int> rows = [] {
        QHash<int, int> byName;
        for (int i = 0; i < kTable.size(); ++i)
            byName.insert(int(kTable.at(i).name), i);
        return byName;
    }();
    return kTable.at(rows.value(int(name)));
}

QString nameText(Name name)
{
    return QString::fromLatin1(shape(name).text);
}

BridgeMessage message(Name name)
{
    return BridgeMessage(nameText(name));
}

// The text must match exactly, including case. An unknown name and a known name going the wrong
// way both give null: "dashboard" asked for with FromPage is refused, while "QtProperties" is
// found either way.
const MessageSpec *find(const QString &text, Direction direction)
{
    static const QHash<QString, int> rows = [] {
        QHash<QString, int> byText;
        for (int i = 0; i < kTable.size(); ++i)
            byText.insert(QString::fromLatin1(kTable.at(i).text), i);
        return byText;
    }();
    const auto row = rows.constFind(text);
    // The end check must come first, since the direction test dereferences the iterator.
    if (row == rows.constEnd() || !travels(kTable.at(*row), direction))
        return nullptr;
    return &kTable.at(*row);
}

// Walks pattern and arguments side by side and stops at the first mismatch; problem is left
// untouched on success. With "tit?", two fitting arguments pass, while a single one gives
// "position 1 is missing". Optional positions do not shift: with "i?s?", a lone string fails as
// "position 0 is not an integer".
bool conforms(const MessageSpec &shape, const BridgeMessage &message, QString &problem)
{
    const char *pattern = shape.arguments;
    if (pattern[0] == '*')
        return true;
    int position = 0;
    for (const char *p = pattern; *p; ++p, ++position) {
        // Looking one character ahead stays inside the pattern, because at the last letter it
        // reads the terminating zero.
        const bool optional = p[1] == '?';
        const BridgeMessage::Kind kind = message.kind(position);
        if (position >= message.size()) {
            if (optional) {
                // Steps onto the '?', so that the loop's own step reaches the next letter.
                // Otherwise the '?' would be taken for a letter with a position of its own.
                ++p;
                continue;
            }
            problem = QStringLiteral("position %1 is missing").arg(position);
            return false;
        }
        if (!kindFits(*p, kind)) {
            problem = QStringLiteral("position %1 is not %2")
                          .arg(position)
                          .arg(QLatin1String(kindWord(*p)));
            return false;
        }
        if (optional)
            ++p;
    }
    return true;
}

// Compares with the table's texts, so the view names are spelled in one place. An unknown type
// also returns Other; ok is what tells it apart from a real "other".
Name viewTypeName(const QString &viewType, bool *ok)
{
    static const Name views[] = {Name::Dashboard, Name::Parley,        Name::Messages,
                                 Name::Other,     Name::Notifications, Name::Reminders};
    for (Name view : views) {
        if (viewType == QLatin1String(shape(view).text)) {
            if (ok)
                *ok = true;
            return view;
        }
    }
    if (ok)
        *ok = false;
    return Name::Other;
}

// QUrl reports port -1 when the URL names none, so an https page on the default port yields an
// empty origin, not one with 443. User info, path, query and fragment play no part in the result.
QString originOf(const QUrl &page)
{
    if (!page.isValid() || page.port() < 0 || page.host().isEmpty())
        return QString();
    QString host = page.host(QUrl::FullyEncoded);
    // QUrl returns an IPv6 host without its brackets; a colon in the host marks that case, and the
    // brackets keep the address apart from the port.
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return page.scheme() + QLatin1String("://") + host + QLatin1Char(':') +
           QString::number(page.port());
}

// Goes through QUrl and originOf so that the phone's host gets the same spelling as a page's host,
// which lets isPrivilegedPage compare plain strings. A host that QUrl cannot accept gives an empty
// origin.
QString privilegedOrigin(const QString &phoneHost)
{
    if (phoneHost.isEmpty())
        return QString();
    QUrl phone;
    phone.setScheme(QStringLiteral("https"));
    phone.setHost(phoneHost);
    phone.setPort(kPagePort);
    return phone.isValid() ? originOf(phone) : QString();
}

bool isPrivilegedPage(const QUrl &page, const QString &phoneHost)
{
    const QString expected = privilegedOrigin(phoneHost);
    // The empty check is essential: with the phone's host unknown, a page URL without a port would
    // also have an empty origin, and the two would compare equal.
    return !expected.isEmpty() && originOf(page) == expected;
}

// Entry i comes from position i of the message. A non-string, even a boolean, leaves an empty
// entry instead of being skipped, so the indices of later entries do not move.
QStringList contextMenuEntries(const BridgeMessage &message)
{
    QStringList entries;
    const int count = qMin(message.size(), kMaxContextMenuItems);
    for (int i = 0; i < count; ++i) {
        QString text = message.kind(i) == BridgeMessage::String ? message.stringAt(i) : QString();
        if (text.size() > kMaxContextMenuItemLength) {
            int cut = kMaxContextMenuItemLength;
            // Lengths count UTF-16 units. If unit 999 is a high surrogate, its other half at 1000
            // would be cut off, so the text ends after 999 units instead of 1000.
            if (text.at(cut - 1).isHighSurrogate())
                --cut;
            text.truncate(cut);
        }
        entries << text;
    }
    return entries;
}

// Line breaks and other control characters turn into '?', so a name cannot start a new log line. A
// name of 70 characters shows its first 64 and three dots; a character outside the basic plane
// shows as two '?'.
QString loggableName(const QString &name)
{
    constexpr int kMaxShown = 64;
    QString shown;
    for (const QChar c : name.left(kMaxShown))
        shown += (c.unicode() >= 0x20 && c.unicode() < 0x7f) ? c : QLatin1Char('?');
    if (name.size() > kMaxShown)
        shown += QLatin1String("...");
    return shown;
}

} // namespace Bridge
