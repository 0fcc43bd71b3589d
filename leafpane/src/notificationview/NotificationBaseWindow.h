#pragma once

#include "widgets/BaseView.h"

#include <QEvent>
#include <QWebElement>

class MouseEvents;
class SettingService;

// A small frameless pop-up hosting one page of the phone: the page shows and
// hides it, asks for the height its content needs and reports the items the
// user clicks. It knows the window as a page object of its own name and the
// settings as "qtSettings". While no window of the program is active, the
// desktop's mouse moves and presses over the pop-up are passed into its page,
// so that hover effects and clicks reach it all the same.
class NotificationBaseWindow : public BaseView
{
    Q_OBJECT
    Q_PROPERTY(bool isMac READ isMac)
public:
    NotificationBaseWindow(const QUrl &url, Qt::WindowFlags flags, NetworkAccessManager *manager,
                           SettingService *settings, const QRect &availableGeometry, bool inspector,
                           QWidget *parent, QTabWidget *inspectorTabs,
                           const QString &inspectorName);

    // Loads the window's page (the first credentials).
    void loadContent();
    // Hides the pop-up, then loads url in a new page (BaseView::redirect).
    void redirect(const QUrl &url);
    QString pageObjectName() const { return m_pageObjectName; }
    bool isMac() const { return false; }

    // The page's calls.
    Q_INVOKABLE void show();
    Q_INVOKABLE virtual void hide();
    Q_INVOKABLE void itemClicked(const QString &url, bool hideWindow);
    Q_INVOKABLE void requestHeight();
    Q_INVOKABLE virtual void requestSize(int height) = 0;

    virtual bool isFeatureEnabled();
    // The element whose height the window takes.
    virtual QWebElement getSizedContentElement() = 0;

public slots:
    void handleDeviceDisconnected();
    virtual void forwardMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int x,
                                  int y);

signals:
    void notificationOpened(const QString &url);
    void aboutToShow();
    void aboutToHide();
    void authTokenPersonalExpired();
    void authTokenPersonalRenewed();
    void authTokenEnterpriseExpiryWarning(int msRemaining);
    void authTokenEnterpriseExpired();
    void authTokenEnterpriseRenewed();
    void applicationActivityDetected();

protected slots:
    void onJSWindowObjectCleared();
    void forwardMouseMove(int x, int y);

protected:
    // Runs when a redirect gave the view a new page: the pop-up hides, and
    // the new page gets the page objects when it clears its window object.
    void connectPage(QWebView *view) override;

    void setPageObjectName(const QString &name) { m_pageObjectName = name; }
    void setMargins(int top, int bottom);
    int topMargin() const { return m_topMargin; }
    int bottomMargin() const { return m_bottomMargin; }
    // The first candidate inside the page's root element whose computed
    // display is shown (neither "none" nor empty); else the root itself.
    QWebElement sizedContentElement(const QString &rootSelector, const QStringList &candidates);

private:
    void showNotificationWindow();
    // Sends the view a mouse event at the desktop position, at once.
    void sendToView(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons,
                    Qt::KeyboardModifiers modifiers, const QPoint &globalPosition);

    QString m_pageObjectName;
    int m_topMargin = 0;
    int m_bottomMargin = 0;
    SettingService *m_settings;
    MouseEvents *m_mouse;
    bool m_cursorInside = false;
};
