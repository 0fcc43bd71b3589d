/*
 * Relays between page script and the web window in both directions. Calls from the page go
 * straight to m_window and return its answer, so no page state is kept here. Events travel the
 * other way: the constructor ties the window's signals to signals of the same names on this
 * object, where page script can listen. Transfer control is the exception, going from the page to
 * the window as a signal instead of a direct call.
 */
#include "QtWindow.h"

#include "TesselStorage.h"
#include "widgets/TesselWindow.h"

#include <QDebug>

// The window is both parent and target, so the bridge is deleted with it at the latest and needs
// no cleanup of its connections. These are signal-to-signal connections: the arguments pass
// through unchanged and no slot runs here.
QtWindow::QtWindow(TesselWindow *window) : QObject(window), m_window(window)
{
    connect(window, &TesselWindow::authTokenPersonalExpired, this,
            &QtWindow::authTokenPersonalExpired);
    connect(window, &TesselWindow::authTokenPersonalRenewed, this,
            &QtWindow::authTokenPersonalRenewed);
    connect(window, &TesselWindow::authTokenEnterpriseExpired, this,
            &QtWindow::authTokenEnterpriseExpired);
    connect(window, &TesselWindow::authTokenEnterpriseRenewed, this,
            &QtWindow::authTokenEnterpriseRenewed);
    connect(window, &TesselWindow::limitedConnectivityChanged, this,
            &QtWindow::limitedConnectivityChanged);
    connect(window, &TesselWindow::attachmentProgressChanged, this,
            &QtWindow::attachmentProgressChanged);
    connect(window, &TesselWindow::fileTransferProgressChanged, this,
            &QtWindow::fileTransferProgressChanged);
    connect(window, &TesselWindow::navigateToRoute, this, &QtWindow::navigateToRoute);
    connect(window, &TesselWindow::mailToLinkClicked, this, &QtWindow::mailToLinkClicked);
    connect(window, &TesselWindow::moduleStart, this, &QtWindow::moduleStart);
    // The one connection that runs towards the window; nativeTransferControl() is what fires it.
    connect(this, &QtWindow::fileTransferControlCommand, window,
            &TesselWindow::onReceiveFileTransferCommand);
}

// When the window deletes its children, its TesselWindow part has already been destroyed, so
// nothing here may call through m_window.
QtWindow::~QtWindow()
{
    qDebug("QtWindow deleted");
}

QString QtWindow::locale() const
{
    return m_window->locale();
}

void QtWindow::setLocale(const QString &locale)
{
    m_window->setLocale(locale);
}

bool QtWindow::limitedConnectivity() const
{
    return m_window->limitedConnectivity();
}

int QtWindow::personalTokenExpiry() const
{
    return m_window->personalTokenExpiry();
}

bool QtWindow::passwordProtected() const
{
    return m_window->passwordProtected();
}

bool QtWindow::dashboardIsLoaded() const
{
    return m_window->dashboardIsLoaded();
}

void QtWindow::setDashboardIsLoaded(bool loaded)
{
    m_window->setDashboardIsLoaded(loaded);
}

bool QtWindow::isDevedazTessel() const
{
    return m_window->isDevedazTessel();
}

// Call from the page to the window. The similarly named signal authTokenPersonalRenewed goes the
// opposite way, from the window to the page; the expired pair and the enterprise names are split
// likewise.
void QtWindow::authTokenRenewedPersonal()
{
    m_window->authTokenRenewedPersonal();
}

void QtWindow::authTokenEnterpriseLogin(const QString &token)
{
    m_window->authTokenEnterpriseLogin(token);
}

void QtWindow::authTokenExpiredPersonal()
{
    m_window->authTokenExpiredPersonal();
}

void QtWindow::authTokenExpiredEnterprise()
{
    m_window->authTokenExpiredEnterprise();
}

// The number is passed on unmapped, so its meaning is fixed by the window, not here.
void QtWindow::triggerAction(int webAction)
{
    m_window->triggerAction(webAction);
}

void QtWindow::setCurrentFrame(int x, int y)
{
    m_window->setCurrentFrame(x, y);
}

void QtWindow::setDesiredPage(const QString &relativeUrl)
{
    m_window->setDesiredPage(relativeUrl);
}

QString QtWindow::showSaveDialog(const QString &fileName)
{
    return m_window->showSaveDialog(fileName);
}

QString QtWindow::showSaveFolderDialog()
{
    return m_window->showSaveFolderDialog();
}

// Page name and window name differ: this ends in the window's showUploadDialog(), with the
// destination passed through as given.
void QtWindow::displayNativeFilePicker(const QString &fileDestination)
{
    m_window->showUploadDialog(fileDestination);
}

void QtWindow::dashboardLoadFailed()
{
    m_window->dashboardLoadFailed();
}

void QtWindow::openUrlInDevedazBrowser(const QString &url)
{
    m_window->openUrlInDevedazBrowser(url);
}

void QtWindow::openUrlInWorkBrowser(const QString &url)
{
    m_window->openUrlInWorkBrowser(url);
}

// Ends in the window's own disconnect(), not in QObject's. The name hides the QObject::disconnect
// overloads inside this class, so code that needs to cut a signal connection here must write
// QObject::disconnect.
void QtWindow::disconnect()
{
    m_window->disconnect();
}

// The paths stay one JSON string on the way through; nothing is parsed here.
void QtWindow::requestNativeFileTransfer(const QString &jsonFilePaths)
{
    m_window->fmSaveFiles(jsonFilePaths);
}

QString QtWindow::getTransferStatus()
{
    return m_window->getTransferStatus();
}

// Emits rather than calls, so the window receives the command through the connection made in the
// constructor. Without that connection the command would go nowhere. sourceName travels as the
// signal's third argument, which is declared there as value.
void QtWindow::nativeTransferControl(const QString &command, int transferId,
                                     const QString &sourceName)
{
    emit fileTransferControlCommand(command, transferId, sourceName);
}

QString QtWindow::loginToken() const
{
    return m_window->loginToken();
}

void QtWindow::setLoginToken(const QString &lToken)
{
    m_window->setLoginToken(lToken);
}

bool QtWindow::logoutOnDisconnect() const
{
    return m_window->logoutOnDisconnect();
}

void QtWindow::setLogoutOnDisconnect(bool isLogoutOnDiscconnect)
{
    m_window->setLogoutOnDisconnect(isLogoutOnDiscconnect);
}

bool QtWindow::rememberMeSelected() const
{
    return m_window->rememberMeSelected();
}

void QtWindow::setRememberMeSelected(bool isRememberMeSelected)
{
    m_window->setRememberMeSelected(isRememberMeSelected);
}

// A key that was never set reads as an empty string, just like a key stored with an empty value.
QString QtWindow::getStorageValue(const QString &key)
{
    return m_window->storage()->value(key, QString());
}

void QtWindow::setStorageValue(const QString &key, const QString &value)
{
    m_window->storage()->setValue(key, value);
}
