#pragma once

#include "widgets/TesselWindow.h"

class ConnectStateMachine;
class ConnectionProperties;
class QWebPage;
class QWebView;

// Tessel's own window: the connection page with the flow's page objects, and
// a second view for the account's sign-in page when the flow asks for it.
class MainWindow : public TesselWindow
{
    Q_OBJECT
public:
    static constexpr const char *kWindowName = "MAIN";

    MainWindow(const QUrl &startUrl, NetworkAccessManager *manager, const QRect &geometry,
               ConnectStateMachine *stateMachine);

    void loadStartPage();
    void fadeOut();
    void fadeIn(int milliseconds);

    QWebView *signInView() const { return m_signInView; }

signals:
    void contentHidden();
    void contentShown();

protected slots:
    void handleLinkClicked(const QUrl &url) override;

protected:
    void addPageObjects(QWebFrame *frame) override;

private slots:
    void onShowVexidLogin(QWebPage *page);
    void onHideVexidLogin();
    void onWebViewHidden();
    void onWebViewShown();
    void onWebViewLoaded();

private:
    ConnectionProperties *m_properties;
    ConnectStateMachine *m_stateMachine;
    QWebView *m_signInView;
    bool m_signInViewPlaced = false;
};
