/*
 * Swaps the bridge object the view owns, deleting the one before, and announces dropped URLs by
 * signal before the base class handles the drop.
 */
#include "WebView.h"

#include <QDropEvent>
#include <QMimeData>

WebView::WebView(QWidget *parent) : QWebView(parent) {}

void WebView::setQtWindow(QObject *object)
{
    if (m_qtWindow) {
        m_qtWindow->setParent(nullptr);
        delete m_qtWindow;
    }
    m_qtWindow = object;
    if (m_qtWindow)
        m_qtWindow->setParent(this);
}

void WebView::dropEvent(QDropEvent *event)
{
    if (event->mimeData() && event->mimeData()->hasUrls())
        emit urlsDropped(event->mimeData()->urls());
    QWebView::dropEvent(event);
}
