#pragma once

#include "widgets/TesselWindow.h"

#include <QRect>
#include <QUrl>

class QWebFrame;
class QWebView;
class WebView;

// Leafpane's one window onto the phone's web applications. It holds a view per
// section (dashboard, messages, parley, downloads and one for the others) and
// shows one at a time. A view accepts navigation only inside its own section;
// any other address goes to the view of its section, and a page already
// loaded there is not reloaded but told to switch route. The window also runs
// the first load with its 60-second watch, the fade-in and the fade-out.
class MainWindow : public TesselWindow
{
    Q_OBJECT
public:
    // The sections of the phone's web applications, as numbered by the pages.
    enum Section
    {
        Messages = 0,
        Dashboard = 1,
        Parley = 2,
        Calendar = 3,
        Other = 4,
        Device = 5,
        Contacts = 6
    };

    static constexpr int kInitialLoadTimeoutMs = 60000;
    static constexpr int kFadeMs = 500;

    MainWindow(const QUrl &baseUrl, NetworkAccessManager *manager, const QRect &availableGeometry,
               bool inspector, QWidget *parent = nullptr, QTabWidget *inspectorTabs = nullptr);
    ~MainWindow() override;

    // Loads the dashboard, messages and parley pages (hidden until shown).
    void loadInitialContent();
    // Follows the phone to address: reloads the views' pages from there.
    void reloadViews(const QString &address, const QUrl &baseUrl);
    // Places and shows the window, then fades it in (initialContentShown).
    void showWithGeometry(const QRect &rect, bool maximised);
    // The geometry taken by the last disconnect.
    QRect savedGeometry() const { return m_savedGeometry; }
    void openUrl(const QString &url);
    // The section of a (decoded) path; P, the base URL's path, is what the
    // section names follow.
    int sectionForPath(const QString &path) const;
    // The application a URL belongs to: the first segment of its path after
    // P, "dashboard" when there is none.
    QString moduleNameForUrl(const QUrl &url) const;
    void showView(QWebView *view);
    bool loadTimedOut() const { return m_loadTimedOut; }

    void openUrlInDevedazBrowser(const QString &url) override;
    void openUrlInWorkBrowser(const QString &url) override;
    // Fades the window out (disconnectAnimationFinished) after storing its
    // geometry and whether the first load overran.
    void disconnect() override;
    // Installed on the application: mouse moves and key presses anywhere in
    // the program count as the user's activity.
    bool eventFilter(QObject *object, QEvent *event) override;

signals:
    void initialContentLoaded();
    void initialContentShown();
    void disconnectAnimationFinished();
    void javaScriptWindowObjectCleared(QWebFrame *frame);
    void applicationActivityDetected();
    void filePathOpen(const QString &filePath);
    void devedazHttpLinkClicked(const QString &httpLink);
    void workHttpLinkClicked(const QString &httpLink);

protected slots:
    void onJSWindowObjectCleared() override;

protected:
    void loadUrl(const QUrl &url) override;
    void openFilePath(const QString &path) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    // The frame's close button closes the way the window's own does: with the
    // close animation (closeAnimationFinished), the program runs on.
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onWebViewShown();
    void onDisconnectAnimationFinished();
    void onViewLoaded();
    void onAcceptMessagesNavigation(const QUrl &url, bool &accept);
    void onAcceptParleyNavigation(const QUrl &url, bool &accept);
    void onAcceptDashboardNavigtion(const QUrl &url, bool &accept);
    void onLoadTimer();
    void onDashboardLoaded();

private:
    QString basePath() const;
    WebView *viewForSection(int section) const;
    QList<WebView *> views() const;
    void connectNavigationFilters();

    QRect m_savedGeometry;
    WebView *m_dashboardView = nullptr;
    WebView *m_messagesView = nullptr;
    WebView *m_parleyView = nullptr;
    WebView *m_otherView = nullptr;
    WebView *m_downloadsView = nullptr;
    bool m_loadTimedOut = false;
    QUrl m_otherViewUrl;
};
