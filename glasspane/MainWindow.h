#pragma once

#include "ChromeView.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QUrl>

#include <utility>

class BridgeMessage;
class FileDownloadQueue;
class MouseEvents;
class QEvent;
class QGraphicsOpacityEffect;
class QGridLayout;
class QTabWidget;
class QtWindowHelper;

// Glasspane's main window: four browser views (dashboard, messages, parley and
// other), one shown at a time. It decides which view a URL of the phone
// belongs to, which browser may follow a link itself, loads the visible view
// first and the others in the background, keeps what each view showed across
// a disconnection, titles itself after the section shown, and passes
// window-level events on to the pages of all views. Once its browsers have
// closed it, the window deletes itself (delete-on-close): hold it by QPointer.
class MainWindow : public ChromeWindowBase
{
    Q_OBJECT
public:
    // The sections of the phone's pages, as the pages number them.
    enum Section
    {
        MessagesSection = 0,
        DashboardSection = 1,
        ParleySection = 2,
        CalendarSection = 3,
        OtherSection = 4,
        DeviceSection = 5,
        ContactsSection = 6,
        FileManagerSection = 7
    };

    // windowHelper, downloadQueue and mouseEvents are not owned; mouseEvents
    // may be null (no activity is then detected).
    MainWindow(const QUrl &baseUrl, QtWindowHelper *windowHelper, FileDownloadQueue *downloadQueue,
               MouseEvents *mouseEvents, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The section of a fully decoded path of the phone's pages.
    Section sectionForPath(const QString &path) const;
    static QString titleForSection(Section section);

    // Start without saved state: the dashboard loads, messages and parley wait
    // for loadQueued.
    void loadUrl(const QUrl &url) override;
    // Restores the views from a state that stateAtDisconnect gave.
    void load(const QJsonObject &state);
    // Loads the views that wait, in the background.
    void loadQueued();
    // What each view shows, relative to the base URL; empty unless the views
    // have loaded.
    QJsonObject stateAtDisconnect() const;

    // Creates the browsers of the four views with one handler; with
    // inspectorTabs, each view's developer tools go into a tab of it.
    void createBrowser(const std::shared_ptr<ClientHandler> &handler) override;
    void createBrowser(const std::shared_ptr<ClientHandler> &handler, QTabWidget *inspectorTabs);
    // Hides the window and closes the four browsers.
    void closeBrowser(bool force) override;

    // Whether the asking browser may open the URL itself.
    bool acceptNavigation(int browserId, const QString &url);
    // Shows the URL in the view it belongs to.
    void loadUrlInTab(const QString &url);
    // A view's main frame finished loading.
    void onBrowserLoaded(int browserId);
    void openMailTo(const QUrl &url);
    // A URL clicked in a toast: relative to the phone's origin.
    void openNotificationUrl(const QUrl &url);
    // Tells the current view's page to go to a route.
    void navigateToRoute(const QString &route, const QString &argument);
    // Activates the window and gives the current view's browser the focus.
    void activateCurrentView();

    // One message to each view: dashboard, parley, messages, other.
    void sendMessageToViews(const QString &name, const QByteArray &data);
    void sendMessageToViews(const QString &name, int value);
    void sendMessageToViews(const QString &name, const QString &text);
    // One message to each view: dashboard, messages, parley, other.
    void sendProcessMessageToViews(const BridgeMessage &message);
    void sendQtProperties();
    void browserLaunchChromeNotFound();

    ChromeView *dashboardView() const { return view(); }
    ChromeView *messagesView() const { return m_messagesView; }
    ChromeView *parleyView() const { return m_parleyView; }
    ChromeView *otherView() const { return m_otherView; }
    ChromeView *currentView() const { return m_currentView; }
    QUrl baseUrl() const { return m_baseUrl; }

    // Shows the window with its enter animation.
    virtual void showAnimated();

signals:
    void initialContentShown();
    void disconnectAnimationFinished();
    void applicationActivityDetected();
    void closeAnimationFinished();
    void hiddenTabsLoaded();

public slots:
    void onAttachmentProgressChanged(quint64 percentage, const QString &fileName);

protected slots:
    void onMouseMove(int mouseX, int mouseY);
    void onMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int mouseX,
                     int mouseY);
    void onAuthTokenPersonalRenewed();
    void onAuthTokenEnterpriseExpired();
    void onAuthTokenEnterpriseRenewed();

protected:
    bool event(QEvent *event) override;

    QtWindowHelper *windowHelper() const { return m_windowHelper; }
    FileDownloadQueue *downloadQueue() const { return m_downloadQueue; }
    QGraphicsOpacityEffect *dashboardOpacity() const { return m_dashboardOpacity; }

private:
    QList<ChromeView *> views() const; // dashboard, parley, messages, other
    void showWebView(ChromeView *view);
    void loadOrQueue(ChromeView *view, const QUrl &url, const QString &activeName);
    void updateWindowTitle(const QUrl &url);
    bool viewAccepts(int browserId, const QString &path, ChromeView *view, bool otherwise) const;
    QString relativePage(ChromeView *view, const QString &fallback) const;
    void activityDetected();

    const QUrl m_baseUrl;
    const QString m_basePath;
    QtWindowHelper *m_windowHelper;
    FileDownloadQueue *m_downloadQueue;
    ChromeView *m_parleyView;
    ChromeView *m_messagesView;
    ChromeView *m_otherView;
    ChromeView *m_currentView;
    QGridLayout *m_layout;
    QGraphicsOpacityEffect *m_dashboardOpacity;
    int m_pendingBrowserId = -1;
    QList<std::pair<ChromeView *, QUrl>> m_loadQueue;
    bool m_dashboardLoaded = false;
    bool m_messagesLoaded = false;
    bool m_parleyLoaded = false;
    bool m_otherLoaded = false;
    bool m_hiddenTabsReported = false;
};
