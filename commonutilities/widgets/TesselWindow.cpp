/*
 * Runs a top-level web window: its animations, page loads, script objects, overlay and file
 * transfers. Showing starts a geometry animation from the tray rectangle, and the page fades in
 * once both that animation and the first good load have ended, whichever comes last. Each new
 * script context gets fresh page objects, and a second web view can be stacked over the first in
 * the same grid cell. The save dialogs leave their result in shared members that later transfer
 * calls read, so a dialog has to run before the transfer that depends on it. Most other methods
 * store a flag or pass an event on as a signal.
 */
#include "TesselWindow.h"

#include "AllStrings.h"
#include "FileDownloadQueue.h"
#include "Tracebag.h"
#include "WebView.h"
#include "debugconfig/TesselConfig.h"
#include "helpers/NetworkAccessManager.h"
#include "helpers/QtWindow.h"
#include "helpers/TesselStorage.h"
#include "platformintegration/WindowManagement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QJsonArray>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QScreen>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWebFrame>
#include <QWebInspector>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

namespace {

constexpr int kEnterMs = 700;
constexpr int kFadeMs = 700;
constexpr int kCloseMs = 350;
// The constructor gives the grid this object name and setOverlayUrl finds the grid by it, so both
// must use the same constant.
const char kGridName[] = "WebViewGrid";

} // namespace

// Each side is the smaller of the wanted size and 80 % of the available one. For 1200 x 800 on
// 1920 x 1040 the limits are 1536 and 832, so the size stays and the corner is (360, 120). On 1280
// x 720 the limits win: 1024 x 576 at (128, 72).
QRect centeredWindowRect(const QRect &available, int width, int height)
{
    const int h = qMin(int(available.height() * 0.8), height);
    const int w = qMin(int(available.width() * 0.8), width);
    return QRect((available.width() - w) / 2, (available.height() - h) / 2, w, h);
}

QRect centeredWindowRect(int width, int height)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Without a screen the wanted size stands in for the available area, so the 80 % limit applies
    // to it: 1200 x 800 becomes 960 x 640 at (120, 80).
    return centeredWindowRect(screen ? screen->availableGeometry() : QRect(0, 0, width, height),
                              width, height);
}

TesselWindow::TesselWindow(const QUrl &url, NetworkAccessManager *manager, const QRect &geometry,
                           bool withInspector, QWidget *parent, QTabWidget *inspectorTabs,
                           const QString &inspectorName)
    : BaseView(url, manager, geometry, false, withInspector, parent, {}, inspectorTabs,
               inspectorName)
{
    m_storage = new TesselStorage(this);
    setBackgroundColor(QColor(220, 220, 220, 255));
    setMouseTracking(true);
    setMinimumHeight(688);
    setMinimumWidth(832);

    auto *box = new QVBoxLayout;
    box->setSpacing(0);
    box->setContentsMargins(0, 0, 0, 0);
    auto *grid = new QGridLayout;
    grid->setObjectName(QLatin1String(kGridName));
    grid->setRowMinimumHeight(0, 75);
    grid->setRowMinimumHeight(2, 50);
    // The view spans all three rows of column 0. The overlay is later added with the same cell and
    // span, which is what stacks the two instead of placing them side by side.
    grid->addWidget(webView(), 0, 0, 3, 1);
    box->addLayout(grid);
    setLayout(box);

    connectPage(webView());
    setTitle(AllStrings::VantorLoom());
    connect(webView(), &QWebView::loadFinished, this, &TesselWindow::onWebLoadFinished);

    m_normalGeometry = centeredWindowRect(1200, 800);
    // An empty rectangle that serves as start and end of the animations until setTrayGeometry
    // supplies another one.
    m_trayGeometry = QRect(geometry.width(), geometry.height(), 0, 0);

    m_fileQueue = new FileDownloadQueue(manager, url.toString(), this);
    connect(m_fileQueue, &FileDownloadQueue::fileTransferProgressChanged, this,
            &TesselWindow::onFileTransferProgressChanged);
    connect(m_fileQueue, &FileDownloadQueue::sendMoveFileRequest, this,
            &TesselWindow::sendInvokeBrokerMoveFilesRequest);
}

TesselWindow::~TesselWindow()
{
    // Views end their loads while they are destroyed, after this part of the
    // window is gone: they must not reach our slots by then.
    QWebView *views[] = {webView(), m_overlayView};
    for (QWebView *view : views) {
        if (!view)
            continue;
        // The QObject:: prefix is needed in this class: its own disconnect() without arguments
        // hides the inherited overloads. The null signal and slot remove every connection from the
        // sender to this window.
        QObject::disconnect(view, nullptr, this, nullptr);
        QObject::disconnect(view->page(), nullptr, this, nullptr);
        QObject::disconnect(view->page()->mainFrame(), nullptr, this, nullptr);
    }
    if (m_overlayHelper)
        QObject::disconnect(m_overlayHelper, nullptr, this, nullptr);
    // The inspector is created without a parent, so no widget tree deletes it. It goes here, while
    // the overlay page it shows still exists; the overlay view is a child and is destroyed later,
    // by the QWidget destructor.
    delete m_overlayInspector;
}

// --- showing, hiding, geometry ---

void TesselWindow::showWindow(bool animate, bool fadeIn, bool keepGeometry)
{
    // Also brings the window back from a minimized state before its geometry is set or animated.
    raise(false);
    show();
    if (animate) {
        // Only noted here: fadeInWhenReady starts the fade once the animation and the page are
        // both done.
        m_fadeInRequested = fadeIn;
        startEnterAnimation();
    } else {
        if (!keepGeometry)
            setGeometry(m_normalGeometry);
        // With a duration of 0 the animation jumps straight to its end value, so the page is fully
        // opaque at once, whether or not it has loaded.
        createOpacityAnimation(0.01f, 1.0f, 0);
    }
}

void TesselWindow::raise()
{
    raise(false);
}

void TesselWindow::raise(bool forceMaximize)
{
    qDebug("TesselWindow::raise");
    emit windowActivated();
    // The class name is required: a plain raise() would call this class's own overload, which
    // calls this method again without end.
    QWidget::raise();
    activateWindow();
    // showNormal would take a maximized window back to its normal size, so that state is checked
    // first and kept.
    if (forceMaximize || isMaximized())
        showMaximized();
    else
        showNormal();
    // In front of other programs' windows, without staying on top of them.
    QWidget::raise();
    activateWindow();
}

void TesselWindow::minimize()
{
    qDebug("TesselWindow::minimize");
    showMinimized();
    WindowManagement::minimize(this);
}

// Hides the non-virtual QWidget::close, so a call through a QWidget pointer skips this animation
// and goes to closeEvent instead.
void TesselWindow::close()
{
    qDebug("TesselWindow::close");
    QPropertyAnimation *animation = createCloseAnimation();
    // Connecting after the start loses nothing: the animation runs for kCloseMs, and its end is
    // reported from the event loop, after this method has returned.
    connect(animation, &QPropertyAnimation::finished, this,
            &TesselWindow::onCloseAnimationFinished);
}

void TesselWindow::onCloseAnimationFinished()
{
    qDebug("TesselWindow::onCloseAnimationFinished");
    emit closeAnimationFinished();
}

void TesselWindow::closeEvent(QCloseEvent *event)
{
    // Remembers where the user left the window, so that the next showWindow puts it back there.
    m_normalGeometry = geometry();
    QWidget::closeEvent(event);
}

void TesselWindow::setDemoMode(bool demoMode)
{
    // A repeated call must not resize a window the user has changed since. Leaving demo mode keeps
    // the current size.
    if (demoMode == m_demoMode)
        return;
    m_demoMode = demoMode;
    if (m_demoMode)
        setGeometry(x(), y(), 1024, 768);
}

void TesselWindow::startEnterAnimation()
{
    // Reset for each run, so that a load finishing during the animation does not start the fade
    // before the window has reached its place.
    m_enterAnimationDone = false;
    auto *animation = new QPropertyAnimation(this, "geometry", this);
    animation->setStartValue(m_trayGeometry);
    animation->setEndValue(m_normalGeometry);
    animation->setDuration(kEnterMs);
    animation->setEasingCurve(QEasingCurve::InOutQuart);
    connect(animation, &QPropertyAnimation::finished, this,
            &TesselWindow::onEnterAnimationFinished);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void TesselWindow::onEnterAnimationFinished()
{
    qDebug("TesselWindow::onEnterAnimationFinished");
    m_enterAnimationDone = true;
    fadeInWhenReady();
}

// Called at the end of the enter animation and at the end of the first good load, so the order of
// the two does not matter. If the page loads after 300 ms, that call finds the animation
// unfinished and does nothing; the call at 700 ms starts the fade.
void TesselWindow::fadeInWhenReady()
{
    if (m_enterAnimationDone && m_pageLoaded && m_fadeInRequested)
        createOpacityAnimation(0.01f, 1.0f, kFadeMs);
}

// Animates the opacity of the graphics effect set on the main view, which must exist by then. The
// returned object deletes itself when it stops, so callers must not keep the pointer.
QPropertyAnimation *TesselWindow::createOpacityAnimation(float from, float to, int milliseconds)
{
    auto *animation = new QPropertyAnimation(webView()->graphicsEffect(), "opacity");
    animation->setDuration(milliseconds);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

QPropertyAnimation *TesselWindow::createCloseAnimation()
{
    // Has to be read before the animation starts, since the animation changes the geometry. The
    // next enter animation ends at this rectangle.
    m_normalGeometry = geometry();
    auto *animation = new QPropertyAnimation(this, "geometry", this);
    animation->setStartValue(QRect(x(), y(), width(), height()));
    animation->setEndValue(m_trayGeometry);
    animation->setDuration(kCloseMs);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

// --- loading ---

void TesselWindow::navigateTo(const QUrl &url)
{
    qDebug("TesselWindow::navigateTo");
    webView()->stop();
    webView()->load(url);
}

// Only the host of the address is replaced; scheme, port, path and query stay. A view that has no
// address yet uses fallbackUrl, and if that is invalid too, nothing is loaded.
void TesselWindow::reload(const QString &host, const QUrl &fallbackUrl, QWebView *view)
{
    qDebug("TesselWindow::reload");
    if (!view)
        view = webView();
    const bool isMainView = view == webView();
    QUrl url = view->page()->mainFrame()->url();
    qDebug().noquote() << "current frame url: " + url.toString();
    if (url.isEmpty()) {
        if (!fallbackUrl.isValid()) {
            qDebug("The default url in [%s] is invalid.", "TesselWindow::reload");
            return;
        }
        url = fallbackUrl;
    }
    url.setHost(host, QUrl::DecodedMode);
    qDebug().noquote() << "redirect url: " + url.toString();
    qDebug().noquote() << "fallback url: " + fallbackUrl.toString();
    // Connected before the redirect so that the end of the load is not missed. The unique
    // connection keeps a second reload, started before the first has ended, from adding another
    // call. Views other than the main one leave the overlay content alone.
    if (isMainView)
        connect(webView(), &QWebView::loadFinished, this, &TesselWindow::onWebReloadFinished,
                Qt::UniqueConnection);
    redirect(url, view);
}

void TesselWindow::onWebLoadFinished(bool ok)
{
    qDebug() << "onWebLoadFinished: " << ok;
    // Only the first load that completes counts: a first load cut short by
    // another (the page given again while it loads) ends with ok false, and
    // the page it gave way to is the one to fade in.
    if (!ok)
        return;
    // Makes the slot fire for one good load only. m_pageLoaded is never reset, so when the window
    // is shown again the fade waits for the enter animation alone.
    QObject::disconnect(webView(), &QWebView::loadFinished, this, &TesselWindow::onWebLoadFinished);
    m_pageLoaded = true;
    fadeInWhenReady();
}

// Serves one reload and then disconnects itself, whether the load succeeded or not. The overlay
// page is told by signal to hide its content; the overlay view itself stays as it is.
void TesselWindow::onWebReloadFinished(bool ok)
{
    qDebug() << "onWebReloadFinished: " << ok;
    QObject::disconnect(webView(), &QWebView::loadFinished, this,
                        &TesselWindow::onWebReloadFinished);
    if (m_overlayHelper)
        emit m_overlayHelper->hideOverlayContent();
}

// --- page objects ---

void TesselWindow::connectPage(QWebView *view)
{
    if (!view)
        view = webView();
    QWebPage *page = view->page();
    // Disconnecting first lets this run again for the same page without doubling the connections,
    // which would install the page objects twice per script context.
    QObject::disconnect(page->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
                        &TesselWindow::onJSWindowObjectCleared);
    connect(page->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
            &TesselWindow::onJSWindowObjectCleared);
    QObject::disconnect(page, &QWebPage::unsupportedContent, this,
                        &TesselWindow::unsupportedContent);
    connect(page, &QWebPage::unsupportedContent, this, &TesselWindow::unsupportedContent);
    // QWebPage emits unsupportedContent only while this is switched on.
    page->setForwardUnsupportedContent(true);
}

// WebKit clears the window object for each new document, so the objects have to be added every
// time. The slot is virtual, and the connection made in connectPage reaches a subclass's override.
void TesselWindow::onJSWindowObjectCleared()
{
    auto *frame = qobject_cast<QWebFrame *>(sender());
    // There is no sender when the method is called directly rather than by the signal; the main
    // frame is used then.
    if (!frame)
        frame = webView()->page()->mainFrame();
    auto *view = qobject_cast<WebView *>(frame->page()->view());
    if (!view) {
        qWarning("TesselWindow::onJSWindowObjectCleared: the frame has no web view of ours");
        return;
    }
    auto *qtWindow = new QtWindow(this);
    view->setQtWindow(qtWindow);
    // This object was created for this context and has no old script connections to remove. The
    // view behind "qtPage" outlives its pages and gathers them, hence the different flag on the
    // next call.
    addPageObject(frame, "qtWindow", qtWindow, false);
    addPageObject(frame, "qtPage", view, true);
    addPageObjects(frame);
}

void TesselWindow::addPageObjects(QWebFrame *frame)
{
    Q_UNUSED(frame)
}

void TesselWindow::addPageObject(QWebFrame *frame, const char *name, QObject *object,
                                 bool removeStaleConnections)
{
    if (removeStaleConnections) {
        // The script engine's connection objects of earlier pages are children
        // of the object whose signals they connected to; deleting one ends its
        // connection.
        const QObjectList children = object->children();
        for (QObject *child : children) {
            if (QLatin1String(child->metaObject()->className())
                    .startsWith(QLatin1String("JSC::Bindings::QtConnectionObject")))
                delete child;
        }
    }
    // Qt ownership keeps the script engine from deleting the object when its wrapper is garbage
    // collected.
    frame->addToJavaScriptWindowObject(QLatin1String(name), object, QWebFrame::QtOwnership);
}

void TesselWindow::setForwardUnsupportedContent(QWebView *view)
{
    // connectPage may already have made this connection. The unique flag prevents a second one,
    // which would emit the signal twice for one reply.
    connect(view->page(), &QWebPage::unsupportedContent, this, &TesselWindow::unsupportedContent,
            Qt::UniqueConnection);
    view->page()->setForwardUnsupportedContent(true);
}

void TesselWindow::unsetForwardUnsupportedContent(QWebView *view)
{
    QObject::disconnect(view->page(), &QWebPage::unsupportedContent, this,
                        &TesselWindow::unsupportedContent);
    view->page()->setForwardUnsupportedContent(false);
}

// --- overlay page ---

void TesselWindow::setOverlayUrl(const QUrl &url)
{
    if (url.isEmpty()) {
        if (m_overlayView) {
            m_overlayView->hide();
            delete m_overlayView;
        }
        m_overlayView = nullptr;
        // Cleared together with the view, since the other overlay methods test these pointers
        // before using them.
        m_overlayHelper = nullptr;
        return;
    }
    if (!m_overlayView) {
        m_overlayView = new QWebView(this);
        auto *page = new QWebPage(m_overlayView);
        m_overlayView->setPage(page);
        if (TesselConfig::debugOverlayInspector()) {
            page->settings()->setAttribute(QWebSettings::DeveloperExtrasEnabled, true);
            delete m_overlayInspector;
            m_overlayInspector = new QWebInspector;
            m_overlayInspector->setPage(page);
            m_overlayInspector->setVisible(true);
            m_overlayView->setContextMenuPolicy(Qt::DefaultContextMenu);
        }
        // View, page palette and paint attribute are all set for transparency, so that the main
        // page shows through where the overlay draws nothing.
        m_overlayView->setPalette(QPalette(Qt::transparent));
        m_overlayView->setAttribute(Qt::WA_AcceptTouchEvents, false);
        page->settings()->setAttribute(QWebSettings::JavascriptEnabled, true);
        QPalette palette = m_overlayView->palette();
        palette.setBrush(QPalette::Base, QBrush(Qt::transparent, Qt::SolidPattern));
        page->setPalette(palette);
        m_overlayView->setAttribute(Qt::WA_OpaquePaintEvent, false);

        m_overlayHelper = new OverlayContentHelper(m_overlayView);
        // The helper and this connection must be in place before the load below, or the first
        // script context could come up without its objects.
        connect(page->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
                &TesselWindow::onJSOverlayObjectCleared);
        connect(m_overlayHelper, &OverlayContentHelper::actionSent, this,
                &TesselWindow::onOverlayAction);
        m_overlayView->load(url);
        // Stays hidden until setOverlayVisible(true), while the page loads in the background.
        m_overlayView->hide();
        if (auto *grid = findChild<QGridLayout *>(QLatin1String(kGridName)))
            grid->addWidget(m_overlayView, 0, 0, 3, 1);
    }
    m_overlayHelper->setConnectionStatus(AllStrings::ConnectionLost());
    // The name is handed over here; setDeviceName only stores it.
    m_overlayHelper->setDeviceName(m_deviceName);
    m_overlayHelper->setProcessing(false, false);
}

void TesselWindow::setOverlayVisible(bool visible)
{
    if (!m_overlayView || !m_overlayHelper)
        return;
    if (visible) {
        m_overlayView->show();
        m_overlayView->activateWindow();
        // Both views fill the same grid cell, so the overlay has to be raised to lie on top, and
        // it needs the focus to receive the keyboard.
        m_overlayView->raise();
        m_overlayView->setFocus();
    } else {
        m_overlayView->hide();
    }
}

void TesselWindow::setOverlayConnectionStatus(const QString &text)
{
    if (m_overlayHelper)
        m_overlayHelper->setConnectionStatus(text);
}

void TesselWindow::setOverlayProcessing(bool processing, bool hideButtons)
{
    if (m_overlayHelper)
        m_overlayHelper->setProcessing(processing, hideButtons);
}

void TesselWindow::onJSOverlayObjectCleared()
{
    if (!m_overlayView)
        return;
    QWebFrame *frame = m_overlayView->page()->mainFrame();
    // Script in the overlay sees the helper under the name "qtWindow", not the QtWindow object
    // that the main page gets under that name.
    frame->addToJavaScriptWindowObject(QStringLiteral("qtWindow"), m_overlayHelper,
                                       QWebFrame::QtOwnership);
    frame->addToJavaScriptWindowObject(QStringLiteral("qtStrings"), AllStrings::instance(),
                                       QWebFrame::QtOwnership);
}

// Hiding is handled here and not reported; every other action goes on to the owner through
// overlayAction.
void TesselWindow::onOverlayAction(OverlayContentHelper::OverlayActionId id)
{
    if (id == OverlayContentHelper::OverlayActionHide) {
        if (m_overlayView)
            m_overlayView->hide();
        return;
    }
    emit overlayAction(id);
}

// --- files and transfers ---

QString TesselWindow::showSaveDialog(const QString &fileName)
{
    // Both dialogs clear each other's result, so at most one destination is set and a cancelled
    // dialog leaves none. This one then returns an empty string.
    m_saveFolder.clear();
    m_savedFilePath.clear();
    m_savedViaDialog = false;
    // Owned by the active window when there is one, else by this window.
    QWidget *owner = QApplication::activeWindow();
    if (!owner)
        owner = this;
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QStringList parts = fileName.split(QLatin1Char('.'));
    // Only a name with exactly one dot gives a default suffix: "report.pdf" gives "pdf", while
    // "a.tar.gz" has three parts and "README" one, so neither sets any.
    if (parts.size() == 2)
        dialog.setDefaultSuffix(parts.at(1));
    dialog.selectFile(fileName);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        m_savedFilePath = dialog.selectedFiles().first();
        m_savedViaDialog = true;
    }
    return m_savedFilePath;
}

QString TesselWindow::showSaveFolderDialog()
{
    m_saveFolder.clear();
    m_savedFilePath.clear();
    m_savedViaDialog = false;
    QFileDialog dialog(this, QString(), QString(), QString());
    dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        m_saveFolder = QDir(dialog.selectedFiles().first()).absolutePath();
    return m_saveFolder;
}

void TesselWindow::showUploadDialog(const QString &fileDestination)
{
    QFileDialog dialog(this, QString(), QString(), QString());
    dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedUrls().isEmpty())
        return;
    // The destination comes from the caller; the results of the save dialogs are neither read nor
    // changed here.
    m_fileQueue->addUpload(fileDestination, dialog.selectedUrls(), QJsonArray());
    if (!m_fileQueue->isBusy())
        m_fileQueue->startDownloadNextQueue();
}

void TesselWindow::fmSaveFiles(const QString &jsonFilePaths)
{
    QString destination;
    if (!m_savedFilePath.isEmpty())
        destination = m_savedFilePath;
    else if (!m_saveFolder.isEmpty())
        destination = m_saveFolder;
    else
        qDebug("No destination for file transfer ");
    // The flag tells the queue whether the destination is a file picked in the save dialog. With
    // no destination the transfer is still queued, with an empty string. The urls are those of the
    // latest drop.
    m_fileQueue->addTransfer(jsonFilePaths, destination, m_savedViaDialog, m_droppedUrls);
    // A queue that is already working is not started a second time.
    if (!m_fileQueue->isBusy())
        m_fileQueue->startDownloadNextQueue();
}

QString TesselWindow::attachmentFilePath(const QString &fileName) const
{
    if (!m_savedFilePath.isEmpty())
        return m_savedFilePath;
    if (m_saveFolder.isEmpty())
        return QString();
    return QDir(m_saveFolder).filePath(fileName);
}

QString TesselWindow::getTransferStatus() const
{
    return m_fileQueue->transferStatus();
}

void TesselWindow::onReceiveFileTransferCommand(const QString &command, int transferId,
                                                const QString &value)
{
    m_fileQueue->fileTransferControl(command, transferId, value);
}

void TesselWindow::onFileTransferProgressChanged(const QString &FileTransInfo)
{
    emit fileTransferProgressChanged(FileTransInfo);
}

void TesselWindow::onAttachmentProgressChanged(qulonglong percentage, const QString &fileName)
{
    emit attachmentProgressChanged(percentage, fileName);
}

void TesselWindow::onUrlsDropped(const QList<QUrl> &urls)
{
    m_droppedUrls = urls;
}

void TesselWindow::openFilePath(const QString &path)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// --- web actions ---

void TesselWindow::setCurrentFrame(int x, int y)
{
    qDebug("TesselWindow::setCurrentFrame");
    // The caller gives screen coordinates, while frameAt expects them relative to the view.
    const QPoint point = webView()->mapFromGlobal(QPoint(x, y));
    m_clickedFrame = webView()->page()->frameAt(point);
}

void TesselWindow::triggerAction(int webAction)
{
    qDebug("TesselWindow::triggerAction");
    QWebFrame *mainFrame = webView()->page()->mainFrame();
    // The guarded pointer turns null when the frame is deleted, for instance by a navigation
    // between the click and the action. The main frame then takes its place, as it does for a
    // frame that belongs to another view.
    QWebFrame *frame = m_clickedFrame.data();
    if (!frame) {
        qDebug("No clicked frame or deleted data!");
        frame = mainFrame;
    } else if (frame->page()->view() != webView()) {
        qDebug("Frame is not the right parent");
        frame = mainFrame;
    }
    // The page applies an action to its focused frame, so the focus has to move before the
    // trigger.
    frame->setFocus();
    webView()->page()->triggerAction(static_cast<QWebPage::WebAction>(webAction), false);
    // A remembered frame serves one action; without a new setCurrentFrame the next one goes to the
    // main frame.
    m_clickedFrame.clear();
}

void TesselWindow::setDesiredPage(const QString &relativeUrl)
{
    Q_UNUSED(relativeUrl)
    qDebug("***** SET DESIRED PAGE SHOULD NOT BE CALLED FROM JS ANYMORE ****");
}

// --- tokens, flags and page state ---

void TesselWindow::authTokenRenewedPersonal()
{
    qDebug("TesselWindow::authTokenRenewedPersonal");
    emit authTokenPersonalRenewed();
}

void TesselWindow::authTokenEnterpriseLogin(const QString &token)
{
    qDebug("TesselWindow::authTokenEnterpriseLogin");
    emit authTokenEnterpriseRenewed(token);
    emit signal_authTokenEnterpriseLogin(token);
}

void TesselWindow::authTokenExpiredPersonal()
{
    qDebug("TesselWindow::authTokenExpiredPersonal");
}

void TesselWindow::authTokenExpiredEnterprise()
{
    qDebug("TesselWindow::authTokenExpiredEnterprise");
    emit authTokenEnterpriseExpired();
}

void TesselWindow::onAuthTokenPersonalRenewedFromTimer(const QString &token)
{
    emit authTokenPersonalRenewedFromTimer(token);
    // Follows the signal that carries the token, so listeners that only need to know of a renewal
    // hear of it from the timer as well as from authTokenRenewedPersonal.
    emit authTokenPersonalRenewed();
}

void TesselWindow::setTitle(const QString &title)
{
    m_title = title;
    emit titleChanged(m_title);
    setWindowTitle(m_title);
}

bool TesselWindow::consoleLoggingEnabled() const
{
    return TesselConfig::debugJsConsole();
}

void TesselWindow::setTitleTextColor(const QVariant &color)
{
    // The system frame draws the title: nothing to colour.
    Q_UNUSED(color)
}

void TesselWindow::resetTitleTextColor() {}

void TesselWindow::setLoginToken(const QString &loginToken)
{
    // An unchanged token emits nothing, so a listener that writes the same value back cannot start
    // a loop.
    if (loginToken == m_loginToken)
        return;
    m_loginToken = loginToken;
    emit loginTokenChanged();
}

void TesselWindow::setLogoutOnDisconnect(bool isLogoutOnDiscconnect)
{
    m_logoutOnDisconnect = isLogoutOnDiscconnect;
    emit logoutOnDisconnectChanged(isLogoutOnDiscconnect);
}

void TesselWindow::setRememberMeSelected(bool isRememberMeSelected)
{
    m_rememberMeSelected = isRememberMeSelected;
}

void TesselWindow::setLimitedConnectivity(bool limitedConnectivity)
{
    if (limitedConnectivity == m_limitedConnectivity)
        return;
    m_limitedConnectivity = limitedConnectivity;
    emit limitedConnectivityChanged(limitedConnectivity);
}

void TesselWindow::setDashboardIsLoaded(bool loaded)
{
    // Only a successful load is announced here. Setting false merely resets the flag; a failure is
    // reported through dashboardLoadFailed, which leaves the flag alone.
    if (loaded)
        emit dashboardLoaded(true);
    m_dashboardIsLoaded = loaded;
}

void TesselWindow::dashboardLoadFailed()
{
    emit dashboardLoaded(false);
}

void TesselWindow::forwardNavigateToRoute(const QString &service, const QString &url)
{
    emit navigateToRoute(service, url);
}

void TesselWindow::forwardNotificationNavigation(const QString &url)
{
    emit notificationNavigationTriggered(url);
}

void TesselWindow::openUrlInDevedazBrowser(const QString &url)
{
    Q_UNUSED(url)
}

void TesselWindow::openUrlInWorkBrowser(const QString &url)
{
    Q_UNUSED(url)
}

// Replaces the inherited QObject::disconnect for unqualified calls in this class and its
// subclasses; those that mean signal connections must write QObject::.
void TesselWindow::disconnect() {}

// --- help and the JavaScript error box ---

void TesselWindow::showHelp(const QString &helpLink)
{
    qDebug("TesselWindow::showHelp");
    QDesktopServices::openUrl(QUrl(helpLink, QUrl::TolerantMode));
}

void TesselWindow::runTracebag()
{
    Tracebag::launchTracebag();
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tessel Error"),
                    QStringLiteral("An error has occurred in JavaScript.  The diagnostics "
                                   "reporter has created a zip of the log files.  \nPlease use "
                                   "them to submit a bug report"),
                    QMessageBox::Ok);
    // Blocks the caller until the box is closed. The tracebag is launched first because the text
    // speaks of the zip as already created.
    box.exec();
}
