#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The page objects that Glassling gives the phone's pages, as tables: which
// objects a view's pages get, and each object's members in the order they
// are installed. The page script is generated from these tables; nothing
// else names the members.
namespace PageObjects {

// The view type a browser was announced with; None until it was.
enum class ViewType
{
    None,
    Dashboard,
    Parley,
    Messages,
    Other,
    Notifications,
    Reminders
};

// The view type's name, as its view-type message is named ("" for None).
QString viewTypeText(ViewType view);
bool isMainWindowView(ViewType view);

enum class MemberKind
{
    Function,
    Signal,            // a signal object with connect and disconnect
    SignalConnectOnly, // a signal object with connect only
    Property           // an accessor property
};

// The kind as the page script names it: "function", "signal",
// "signalConnectOnly" or "property".
QString memberKindText(MemberKind kind);

struct Member
{
    QString name;
    MemberKind kind;
};

struct ObjectSpec
{
    QString name; // the global the page reaches it by
    QList<Member> members;
};

// The name tables, each in install order.
const QStringList &mainWindowMethodNames();         // "qtWindow" functions (26)
const QStringList &mainWindowSignalNames();         // "qtWindow" signal objects (12)
const QStringList &mainWindowPropertyNames();       // "qtWindow" accessor properties (5)
const QStringList &mainWindowBrowserSignalNames();  // "qtBrowser" signal objects (3)
const QStringList &mainWindowBrowserMethodNames();  // "qtBrowser" functions (3)
const QStringList &pageSignalNames();               // "qtPage" signal objects (1)
const QStringList &notificationWindowMethodNames(); // toast functions (5)
const QStringList &notificationWindowSignalNames(); // toast signal objects (5)
const QStringList &settingsMethodNames();           // "qtSettings" functions (2)

// The window properties the main-window pages reach, and how.
struct WindowProperty
{
    QString pageName; // the member's name
    QString object;   // "qtWindow" or "qtBrowser"
    QString field;    // the member of the window-properties JSON
    char type;        // 'b' boolean, 'i' integer, 's' string
    bool accessor;    // an accessor property (else a function that reads it)
    bool writable;    // a privileged page may write it
};
const QList<WindowProperty> &windowProperties();

// The objects the pages of a view get, in install order ("qtSettings" last:
// every view, and a browser not yet announced, gets it).
QList<ObjectSpec> objectsFor(ViewType view);

} // namespace PageObjects
