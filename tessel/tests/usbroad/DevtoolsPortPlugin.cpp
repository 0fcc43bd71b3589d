// A Qt generic plugin for tests: loaded into a program by
//   QT_PLUGIN_PATH=<folder holding generic/> QT_QPA_GENERIC_PLUGINS=devtoolsport:<port>
// it opens QtWebKit's remote inspector server on <port> for the web pages on
// which the program itself turned the developer extras on (its inspector debug
// switch). A test then reaches those pages over the WebKit inspector protocol
// (ws://127.0.0.1:<port>/devtools/page/N) without any hook in the program.
//
// The inspector windows that the debug switch opens are hidden: the remote
// frontend replaces them, and they would cover the program's own windows.

#include <QApplication>
#include <QGenericPlugin>
#include <QPointer>
#include <QTimer>
#include <QWebInspector>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

namespace {

// Asked of QWebPage as a dynamic property, it starts the page's inspector
// server (one per process) on that port.
const char kServerPortProperty[] = "_q_webInspectorServerPort";

class InspectorPortOpener : public QObject
{
public:
    explicit InspectorPortOpener(int port) : m_port(port)
    {
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, &InspectorPortOpener::scan);
        m_timer.start();
    }

private:
    void scan()
    {
        if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
            return;
        const QList<QWidget *> widgets = QApplication::allWidgets();
        for (QWidget *widget : widgets) {
            if (auto *inspector = qobject_cast<QWebInspector *>(widget)) {
                if (inspector->isWindow() && inspector->isVisible())
                    inspector->hide();
                continue;
            }
            // The server is one for the process and lists every page.
            auto *view = qobject_cast<QWebView *>(widget);
            if (m_opened || !view || !view->page() ||
                !view->page()->settings()->testAttribute(QWebSettings::DeveloperExtrasEnabled))
                continue;
            view->page()->setProperty(kServerPortProperty, m_port);
            m_opened = true;
        }
    }

    int m_port;
    bool m_opened = false;
    QTimer m_timer;
};

} // namespace

class DevtoolsPortPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "devtoolsport.json")
public:
    QObject *create(const QString &key, const QString &argument) override
    {
        bool ok = false;
        const int port = argument.toInt(&ok);
        if (key.compare(QLatin1String("devtoolsport"), Qt::CaseInsensitive) != 0 || !ok ||
            port <= 0 || port > 65535) {
            qWarning("devtoolsport: needs a port, e.g. devtoolsport:9222");
            return nullptr;
        }
        return new InspectorPortOpener(port);
    }
};

#include "DevtoolsPortPlugin.moc"
