#pragma once

#include <QColor>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QWebInspector>
#include <QWidget>

class NetworkAccessManager;
class QTabWidget;
class QWebView;
class WebView;

// The widget every web window is built on: one web view over a translucent
// backdrop, with an optional web inspector. Links to the window's own host
// load in the view; links to other sites and mail links are handed on.
class BaseView : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(float opacity READ opacity WRITE setOpacityProperty)
    Q_PROPERTY(QString locale READ locale WRITE setLocale)
    Q_PROPERTY(QString region READ region WRITE setRegion)
public:
    BaseView(const QUrl &url, NetworkAccessManager *manager, const QRect &geometry,
             bool translucentIfDeepColour, bool withInspector, QWidget *parent = nullptr,
             Qt::WindowFlags flags = {}, QTabWidget *inspectorTabs = nullptr,
             const QString &inspectorName = QString());
    ~BaseView() override;

    WebView *webView() const { return m_webView; }
    QUrl url() const { return m_url; }
    QRect initialGeometry() const { return m_initialGeometry; }
    NetworkAccessManager *networkAccessManager() const { return m_networkAccessManager; }

    float opacity() const { return m_opacity; }
    void setOpacityProperty(float opacity);
    // The opacity of the view's own effect; the backdrop's opacity stays.
    void setOpacity(float opacity);
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor &color);

    QString locale() const { return m_locale; }
    void setLocale(const QString &locale) { m_locale = locale; }
    QString region() const { return m_region; }
    void setRegion(const QString &region) { m_region = region; }

    // Points the view (the main one when null) at url's host and loads url in a fresh page.
    void redirect(const QUrl &url, QWebView *view = nullptr);

    QWebInspector *inspector(QWebView *view) const { return m_inspectors.value(view, nullptr); }

    Q_INVOKABLE bool isDevedazTessel() const { return true; }

signals:
    void linkClicked(const QUrl &url);
    void windowActivated();

protected slots:
    virtual void handleLinkClicked(const QUrl &url);
    virtual void onUrlsDropped(const QList<QUrl> &urls);

protected:
    // Called after the view got a new page.
    virtual void connectPage(QWebView *view);
    virtual void loadUrl(const QUrl &url);

    WebView *createWebView(bool withInspector, double viewOpacity, const QString &name);
    // Makes view the current one; shows or hides nothing.
    void setWebView(WebView *view) { m_webView = view; }
    void setupPage(QWebView *view);
    void attachInspector(QWebView *view);

    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    WebView *m_webView = nullptr;
    QUrl m_url;
    QRect m_initialGeometry;
    float m_opacity = 0.5f;
    QColor m_backgroundColor{10, 10, 10, 255};
    // Guarded: a tab widget that took an inspector may delete it first.
    QMap<QWebView *, QPointer<QWebInspector>> m_inspectors;
    NetworkAccessManager *m_networkAccessManager = nullptr;
    QString m_locale;
    QString m_region;
    QTabWidget *m_inspectorTabs = nullptr;
};
