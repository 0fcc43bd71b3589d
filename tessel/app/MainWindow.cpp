#include "MainWindow.h"

#include "AllStrings.h"
#include "ConnectStateMachine.h"
#include "ConnectionProperties.h"
#include "debugconfig/TesselConfig.h"
#include "platformintegration/WindowManagement.h"
#include "widgets/WebView.h"

#include <QDebug>
#include <QDesktopServices>
#include <QGridLayout>
#include <QLocale>
#include <QPropertyAnimation>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

MainWindow::MainWindow(const QUrl &startUrl, NetworkAccessManager *manager, const QRect &geometry,
                       ConnectStateMachine *stateMachine)
    : TesselWindow(startUrl, manager, geometry, TesselConfig::debugConnectionWindowInspector(),
                   nullptr, nullptr, QString::fromLatin1(kWindowName)),
      m_properties(stateMachine ? stateMachine->properties() : nullptr),
      m_stateMachine(stateMachine), m_signInView(new QWebView(this))
{
    m_signInView->setAttribute(Qt::WA_TranslucentBackground, true);
    m_signInView->setAttribute(Qt::WA_AcceptTouchEvents, false);
    m_signInView->hide();
    if (m_stateMachine) {
        connect(m_stateMachine, &ConnectStateMachine::signal_raiseVexidLogin, this,
                &MainWindow::onShowVexidLogin);
        connect(m_stateMachine, &ConnectStateMachine::signal_closeVexidLogin, this,
                &MainWindow::onHideVexidLogin);
    }
    setLocale(QLocale::system().uiLanguages().value(0));
    WindowManagement::initWindow(this);
}

void MainWindow::loadStartPage()
{
    connect(webView(), &QWebView::loadFinished, this, &MainWindow::onWebViewLoaded);
    loadUrl(url());
}

void MainWindow::onWebViewLoaded()
{
    showWindow(false, true, false);
    QObject::disconnect(webView(), &QWebView::loadFinished, this, &MainWindow::onWebViewLoaded);
}

void MainWindow::addPageObjects(QWebFrame *frame)
{
    addPageObject(frame, "qtProperties", m_properties, true);
    addPageObject(frame, "qtStates", m_stateMachine, true);
    addPageObject(frame, "qtStrings", AllStrings::instance(), true);
}

void MainWindow::onShowVexidLogin(QWebPage *page)
{
    m_signInView->setPage(page);
    if (!m_signInViewPlaced) {
        if (auto *grid = findChild<QGridLayout *>(QStringLiteral("WebViewGrid"))) {
            grid->addWidget(m_signInView, 1, 0, 1, 1);
            m_signInViewPlaced = true;
        } else {
            qWarning("MainWindow::onShowVexidLogin: the window has no web view grid");
        }
    }
    m_signInView->show();
}

void MainWindow::onHideVexidLogin()
{
    m_signInView->hide();
}

void MainWindow::fadeOut()
{
    QPropertyAnimation *animation = createOpacityAnimation(1.0f, 0.0f, 500);
    connect(animation, &QPropertyAnimation::finished, this, &MainWindow::onWebViewHidden);
}

void MainWindow::fadeIn(int milliseconds)
{
    QPropertyAnimation *animation = createOpacityAnimation(0.0f, 1.0f, milliseconds);
    connect(animation, &QPropertyAnimation::finished, this, &MainWindow::onWebViewShown);
}

void MainWindow::onWebViewHidden()
{
    emit contentHidden();
}

void MainWindow::onWebViewShown()
{
    emit contentShown();
}

void MainWindow::handleLinkClicked(const QUrl &url)
{
    if (url.scheme() == QLatin1String("http"))
        QDesktopServices::openUrl(url);
    else
        TesselWindow::handleLinkClicked(url);
}
