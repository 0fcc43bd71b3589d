#pragma once

#include <QList>
#include <QUrl>
#include <QWebView>

// The web view of a web window. Page script sees it as "qtPage" and connects
// to its signals: links to other sites and files dropped on the view. It owns
// the page bridge object of its current page.
class WebView : public QWebView
{
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);

    // Deletes the bridge object held before and holds (and parents) this one.
    void setQtWindow(QObject *object);
    QObject *qtWindow() const { return m_qtWindow; }

signals:
    void httpLinkClicked(const QString &httpLink);
    void urlsDropped(const QList<QUrl> &urls);

protected:
    void dropEvent(QDropEvent *event) override;

private:
    QObject *m_qtWindow = nullptr;
};
