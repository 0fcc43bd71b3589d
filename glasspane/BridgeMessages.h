#pragma once

#include "browser/BridgeMessage.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// The messages between Glasspane and the pages of its browsers, both ways, in
// one table: each name with the arguments it carries. Senders take the names
// from here; receivers look a name up and check the arguments against it
// before they act.
namespace Bridge {

enum class Direction
{
    ToPage,   // Glasspane to a page
    FromPage, // a page to Glasspane
    Both
};

enum class Name
{
    // Glasspane to the page: the view type of the browser, with its id.
    Dashboard,
    Parley,
    Messages,
    Other,
    Notifications,
    Reminders,
    // Both ways: the window properties as JSON.
    QtProperties,
    // Glasspane to the page.
    RendererCacheSetting,
    RendererStorage,
    AuthTokenPersonalRenewed,
    AuthTokenEnterpriseExpired,
    AuthTokenEnterpriseRenewed,
    AuthTokenEnterpriseExpiryWarning,
    NavigateToRoute,
    ModuleStart,
    AttachmentProgressChanged,
    FileTransferProgressChanged,
    MailToLinkClicked,
    HttpLinkClicked,
    CtxMenuClicked,
    ContextMenuClosed,
    ShowSaveDialogAsyncResult,
    ShowSaveFolderDialogAsyncResult,
    BrowserLaunchChromeNotFound,
    // The page to Glasspane (page method messages).
    Disconnect,
    AuthTokenEnterpriseLogin,
    AuthTokenExpiredEnterprise,
    TriggerAction,
    SetCurrentFrame,
    DashboardLoadFailed,
    OpenUrlInDevedazBrowser,
    OpenUrlInWorkBrowser,
    SetLocale,
    SetLimitedConnectivity,
    SetLoginToken,
    SetLogoutOnDisconnect,
    SetRememberMeSelected,
    SetStorageValue,
    ShowSaveDialogAsync,
    ShowSaveFolderDialogAsync,
    DisplayNativeFilePicker,
    RequestNativeFileTransfer,
    NativeTransferControl,
    DownloadAttachment,
    OpenUrl,
    Start,
    Stop,
    SetSetting,
    ShowContextMenu,
    Show,
    Hide,
    ItemClicked,
    RequestHeight
};

// One row of the table. The arguments are a pattern, one letter per position:
//   s  a string
//   t  text: a string, or a boolean that reads as "true" or "false"
//   i  a 32-bit integer
//   b  a boolean
// A '?' after a letter makes that position optional (it may be missing, but
// when present it has the kind); "*" takes any arguments unchecked. Positions
// after the pattern are ignored.
struct MessageSpec
{
    Name name;
    const char *text;
    Direction direction;
    const char *arguments;
};

const QList<MessageSpec> &table();
const MessageSpec &shape(Name name);
QString nameText(Name name);
// A new message with the table's name and no arguments.
BridgeMessage message(Name name);
// The row of a message name travelling that way, or null.
const MessageSpec *find(const QString &text, Direction direction);
// True when the message's arguments match the row; else false with the
// problem (a position and a kind, never a value).
bool conforms(const MessageSpec &shape, const BridgeMessage &message, QString &problem);

// The view types of Glasspane's browsers, as their view-type messages name them.
Name viewTypeName(const QString &viewType, bool *ok = nullptr);

// Pages of the phone's web applications are served over https on this port.
constexpr int kPagePort = 2708;
// The origin of the phone's pages, written as browsers write origins:
// "https://HOST:2708", the host in lower case (an IPv6 address in brackets,
// a name in its ASCII form); empty while the phone's host (as the base URL
// gives it) is not known.
QString privilegedOrigin(const QString &phoneHost);
// The origin of a page's URL written the same way, empty for a URL without
// an explicit port.
QString originOf(const QUrl &page);
// True for a page that may drive Glasspane: its origin is the phone's
// (https, the phone's host, port 2708). Page scripts apply the same rule,
// given privilegedOrigin.
bool isPrivilegedPage(const QUrl &page, const QString &phoneHost);

// A page's context menu: at most this many entries, each at most this long;
// the page objects read no further, and Glasspane takes no more.
constexpr int kMaxContextMenuItems = 100;
constexpr int kMaxContextMenuItemLength = 1000;
// The entries of a "showContextMenu" message within those bounds: a text cut
// to its length (never inside a surrogate pair), a position that is not text
// an empty entry, positions past the count left out.
QStringList contextMenuEntries(const BridgeMessage &message);

// A message name from outside, fit for a log line: printable ASCII only, cut short.
QString loggableName(const QString &name);

} // namespace Bridge
