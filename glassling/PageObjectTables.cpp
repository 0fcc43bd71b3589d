/*
 * Holds the names of the page objects' members and puts them together per view. objectsFor() is
 * where the tables meet: it picks the objects for a view type and gives each name a kind, in the
 * order of installing. Accessor names are drawn from windowProperties(), which also says which
 * JSON field each one stands for. The lists are function-local statics, built at the first call
 * and returned by reference, so the references stay valid while the program runs.
 */
#include "PageObjectTables.h"

namespace PageObjects {

namespace {

// Used both in the windowProperties() rows and as object names in objectsFor(), so that the
// comparison in propertyNames() matches.
const QString kWindow = QStringLiteral("qtWindow");
const QString kBrowser = QStringLiteral("qtBrowser");

void add(ObjectSpec &object, const QStringList &names, MemberKind kind)
{
    for (const QString &name : names)
        object.members.append({name, kind});
}

// Rows without the accessor flag are left out because their names are already functions in
// mainWindowMethodNames(). For "qtWindow" this leaves five names out of eight rows, for
// "qtBrowser" just "active".
QStringList propertyNames(const QString &object)
{
    QStringList names;
    for (const WindowProperty &property : windowProperties()) {
        if (property.object == object && property.accessor)
            names << property.pageName;
    }
    return names;
}

} // namespace

// The switch has no default, so a compiler that checks switches over enums can point out a view
// type added without a name. None gives the empty string.
QString viewTypeText(ViewType view)
{
    switch (view) {
    case ViewType::Dashboard:
        return QStringLiteral("dashboard");
    case ViewType::Parley:
        return QStringLiteral("parley");
    case ViewType::Messages:
        return QStringLiteral("messages");
    case ViewType::Other:
        return QStringLiteral("other");
    case ViewType::Notifications:
        return QStringLiteral("notifications");
    case ViewType::Reminders:
        return QStringLiteral("reminders");
    case ViewType::None:
        break;
    }
    return QString();
}

// The text becomes the second half of each member's [name, kind] pair in the script's
// configuration.
QString memberKindText(MemberKind kind)
{
    switch (kind) {
    case MemberKind::Function:
        return QStringLiteral("function");
    case MemberKind::Signal:
        return QStringLiteral("signal");
    case MemberKind::SignalConnectOnly:
        return QStringLiteral("signalConnectOnly");
    case MemberKind::Property:
        break;
    }
    return QStringLiteral("property");
}

// Decides whether objectsFor() gives the main-window objects. A new main-window view has to be
// added here, or its pages get "qtSettings" alone.
bool isMainWindowView(ViewType view)
{
    return view == ViewType::Dashboard || view == ViewType::Parley || view == ViewType::Messages ||
           view == ViewType::Other;
}

// "logoutOnDisconnect", "rememberMeSelected" and "getTransferStatus" also have rows in
// windowProperties(), so renaming one here means renaming its row too.
const QStringList &mainWindowMethodNames()
{
    static const QStringList names{"disconnect",
                                   "authTokenEnterpriseLogin",
                                   "authTokenExpiredEnterprise",
                                   "triggerAction",
                                   "setCurrentFrame",
                                   "dashboardLoadFailed",
                                   "openUrlInDevedazBrowser",
                                   "openUrlInWorkBrowser",
                                   "setLocale",
                                   "setLimitedConnectivity",
                                   "setLoginToken",
                                   "setLogoutOnDisconnect",
                                   "logoutOnDisconnect",
                                   "setRememberMeSelected",
                                   "rememberMeSelected",
                                   "setStorageValue",
                                   "displayNativeFilePicker",
                                   "getStorageValue",
                                   "isDevedazTessel",
                                   "showContextMenu",
                                   "showSaveDialogAsync",
                                   "showSaveFolderDialogAsync",
                                   "requestNativeFileTransfer",
                                   "downloadAttachment",
                                   "nativeTransferControl",
                                   "getTransferStatus"};
    return names;
}

const QStringList &mainWindowSignalNames()
{
    static const QStringList names{"authTokenPersonalExpired",
                                   "authTokenPersonalRenewed",
                                   "authTokenEnterpriseExpired",
                                   "authTokenEnterpriseRenewed",
                                   "limitedConnectivityChanged",
                                   "attachmentProgressChanged",
                                   "navigateToRoute",
                                   "mailToLinkClicked",
                                   "moduleStart",
                                   "fileTransferProgressChanged",
                                   "storageChanged",
                                   "contextMenuClosed"};
    return names;
}

// Taken from the property table rather than written out, so a new accessor row for "qtWindow"
// shows up here by itself.
const QStringList &mainWindowPropertyNames()
{
    static const QStringList names = propertyNames(kWindow);
    return names;
}

const QStringList &mainWindowBrowserSignalNames()
{
    static const QStringList names{"activeChanged", "browserLaunchChromeNotFound",
                                   "browserLaunchGeneralError"};
    return names;
}

const QStringList &mainWindowBrowserMethodNames()
{
    static const QStringList names{"openUrl", "start", "stop"};
    return names;
}

const QStringList &pageSignalNames()
{
    static const QStringList names{"httpLinkClicked"};
    return names;
}

const QStringList &notificationWindowMethodNames()
{
    static const QStringList names{"show", "hide", "itemClicked", "requestHeight", "isMac"};
    return names;
}

// Four of these names are also main-window signals, but objectsFor() installs them here as
// connect-only.
const QStringList &notificationWindowSignalNames()
{
    static const QStringList names{"authTokenPersonalExpired", "authTokenPersonalRenewed",
                                   "authTokenEnterpriseExpiryWarning", "authTokenEnterpriseExpired",
                                   "authTokenEnterpriseRenewed"};
    return names;
}

const QStringList &settingsMethodNames()
{
    static const QStringList names{"getSetting", "setSetting"};
    return names;
}

// Page name and field differ in two rows: "active" maps to "browserHelperActive" and
// "getTransferStatus" to "fileManagerTransfers". The three rows with accessor false are reached as
// functions; "active" is an accessor that pages may not write.
const QList<WindowProperty> &windowProperties()
{
    static const QList<WindowProperty> properties{
        {"dashboardIsLoaded", kWindow, "dashboardIsLoaded", 'b', true, true},
        {"locale", kWindow, "locale", 's', true, true},
        {"personalTokenExpiry", kWindow, "personalTokenExpiry", 'i', true, true},
        {"limitedConnectivity", kWindow, "limitedConnectivity", 'b', true, true},
        {"passwordProtected", kWindow, "passwordProtected", 'b', true, true},
        {"active", kBrowser, "browserHelperActive", 'b', true, false},
        {"getTransferStatus", kWindow, "fileManagerTransfers", 's', false, false},
        {"logoutOnDisconnect", kWindow, "logoutOnDisconnect", 'b', false, false},
        {"rememberMeSelected", kWindow, "rememberMeSelected", 'b', false, false},
    };
    return properties;
}

// A Dashboard page gets "qtWindow" with 43 members (26 functions, 12 signals, 5 properties), then
// "qtBrowser" with 7, "qtPage" with 1 and "qtSettings" with 2. A toast view gets its one window
// object and "qtSettings"; None matches neither branch and gets "qtSettings" alone.
QList<ObjectSpec> objectsFor(ViewType view)
{
    QList<ObjectSpec> objects;
    if (isMainWindowView(view)) {
        ObjectSpec window{kWindow, {}};
        add(window, mainWindowMethodNames(), MemberKind::Function);
        add(window, mainWindowSignalNames(), MemberKind::Signal);
        add(window, mainWindowPropertyNames(), MemberKind::Property);
        // Signals go in ahead of functions here, the reverse of "qtWindow"; the order of the add()
        // calls is the install order.
        ObjectSpec browser{kBrowser, {}};
        add(browser, mainWindowBrowserSignalNames(), MemberKind::Signal);
        add(browser, mainWindowBrowserMethodNames(), MemberKind::Function);
        add(browser, propertyNames(kBrowser), MemberKind::Property);
        ObjectSpec page{QStringLiteral("qtPage"), {}};
        add(page, pageSignalNames(), MemberKind::Signal);
        objects << window << browser << page;
    } else if (view == ViewType::Notifications || view == ViewType::Reminders) {
        // Both toast views share one set of members and differ in the global's name alone.
        ObjectSpec toast{view == ViewType::Notifications ? QStringLiteral("qtNotificationWindow")
                                                         : QStringLiteral("qtReminderWindow"),
                         {}};
        // "isMac" reads as a value: the property takes the function's place.
        for (const QString &name : notificationWindowMethodNames())
            toast.members.append({name, name == QLatin1String("isMac") ? MemberKind::Property
                                                                       : MemberKind::Function});
        add(toast, notificationWindowSignalNames(), MemberKind::SignalConnectOnly);
        objects << toast;
    }
    ObjectSpec settings{QStringLiteral("qtSettings"), {}};
    add(settings, settingsMethodNames(), MemberKind::Function);
    objects << settings;
    return objects;
}

} // namespace PageObjects
