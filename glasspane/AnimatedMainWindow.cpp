/*
 * Animates the main window and runs the native dialogs its pages ask for. The geometry animations
 * move between a stored normal rectangle and an empty one in the screen's corner, while the fades
 * work on the dashboard's opacity effect. Once onDisconnect has set its flag, a close request
 * shuts down the browser instead of starting the shrink animation. The dialogs block until
 * answered; the two save dialogs share result fields, cleared at the start of each request, and
 * send their result to the views even when it is empty.
 */
#include "AnimatedMainWindow.h"

#include "QtWindowHelper.h"
#include "widgets/FileDownloadQueue.h"
#include "widgets/FileDownloader.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QJsonArray>
#include <QPropertyAnimation>
#include <QScreen>
#include <QStandardPaths>

#include <algorithm>
#include <climits>
#include <unistd.h>

AnimatedMainWindow::AnimatedMainWindow(const QUrl &baseUrl, QtWindowHelper *windowHelper,
                                       FileDownloadQueue *downloadQueue, MouseEvents *mouseEvents,
                                       QWidget *parent)
    : MainWindow(baseUrl, windowHelper, downloadQueue, mouseEvents, parent)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Without a screen the area is empty, and the sizes below come out as 0.
    m_availableGeometry = screen ? screen->availableGeometry() : QRect();
    // Centred, at most 80 % of the area and 1200 x 800.
    const int width = std::min(int(m_availableGeometry.width() * 0.8), 1200);
    // For an area of 1920 x 1040, 80 % is 1536 x 832, so the caps give 1200 x 800 at (360, 120).
    // For 1366 x 728 the caps don't apply and the size is 1092 x 582.
    const int height = std::min(int(m_availableGeometry.height() * 0.8), 800);
    m_restoreGeometry = QRect((m_availableGeometry.width() - width) / 2,
                              (m_availableGeometry.height() - height) / 2, width, height);
    // An empty rectangle at the bottom right, which the window shrinks into and grows out of.
    m_trayRect = QRect(m_availableGeometry.width(), m_availableGeometry.height(), 0, 0);
    if (windowHelper)
        connect(windowHelper, &QtWindowHelper::v8Disconnect, this,
                &AnimatedMainWindow::onDisconnect);
}

QString AnimatedMainWindow::plainSaveName(const QString &proposed)
{
    // Slashes become spaces before safeFileName sees the name, so the folder part is joined to the
    // name instead of acting as a path: "a/b:c.txt" goes on as "a b c.txt".
    QString name = proposed;
    for (QChar &c : name) {
        if (QStringLiteral("<>:\"/\\|?*").contains(c))
            c = QLatin1Char(' ');
    }
    return FileDownloader::safeFileName(name);
}

QString AnimatedMainWindow::defaultSuffix(const QString &name)
{
    // "archive.tar.gz" gives "gz", while "README" gives an empty suffix, as does a name that ends
    // in a dot.
    const QStringList parts = name.split(QLatin1Char('.'));
    return parts.size() > 1 ? parts.last() : QString();
}

// ---- animations ----------------------------------------------------------------

QPropertyAnimation *AnimatedMainWindow::startFade(float from, float to, int milliseconds)
{
    // Fully opaque, the effect steps aside: a view drawn through it keeps the
    // picture it had when the effect last drew, and on a loaded machine the
    // engine's first frame of the dashboard can come after the fade.
    QGraphicsOpacityEffect *opacity = dashboardOpacity();
    opacity->setEnabled(true);
    auto *fade = new QPropertyAnimation(opacity, "opacity");
    fade->setStartValue(from);
    fade->setEndValue(to);
    fade->setDuration(milliseconds);
    fade->setEasingCurve(QEasingCurve::Linear);
    // After a fade to 1 the effect is switched off. After a fade to 0 it stays on, since without
    // it the dashboard would be drawn in full again.
    connect(fade, &QPropertyAnimation::finished, opacity,
            [opacity] { opacity->setEnabled(opacity->opacity() < 1); });
    // The animation deletes itself when it stops. Callers may connect to the returned pointer
    // straight away but must not keep it.
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    return fade;
}

QPropertyAnimation *AnimatedMainWindow::startCloseAnimation()
{
    // Taken before the window starts to shrink, so that startEnterAnimation can later grow it back
    // to the place and size the user left it at.
    m_restoreGeometry = geometry();
    auto *shrink = new QPropertyAnimation(this, "geometry", this);
    shrink->setDuration(kCloseMs);
    shrink->setEasingCurve(QEasingCurve::Linear);
    shrink->setStartValue(QRect(pos(), size()));
    shrink->setEndValue(m_trayRect);
    shrink->start(QAbstractAnimation::DeleteWhenStopped);
    return shrink;
}

void AnimatedMainWindow::startEnterAnimation()
{
    auto *grow = new QPropertyAnimation(this, "geometry", this);
    grow->setDuration(kEnterMs);
    grow->setEasingCurve(QEasingCurve::InOutQuart);
    grow->setStartValue(m_trayRect);
    grow->setEndValue(m_restoreGeometry);
    connect(grow, &QPropertyAnimation::finished, this,
            &AnimatedMainWindow::onEnterAnimationFinished);
    grow->start(QAbstractAnimation::DeleteWhenStopped);
}

void AnimatedMainWindow::onEnterAnimationFinished()
{
    qDebug("MainWindow::onEnterAnimationFinished");
}

void AnimatedMainWindow::showAnimated()
{
    // The window has to be visible first, or the growth would run unseen.
    show();
    startEnterAnimation();
}

void AnimatedMainWindow::showWithGeometry(const QRect &geometry, bool maximized)
{
    // Set before showing, so that a maximized window has this geometry to return to when it is
    // restored.
    setGeometry(geometry);
    if (maximized)
        showMaximized();
    else
        showNormal();
    QPropertyAnimation *fade = startFade(0, 1, kFadeMs);
    connect(fade, &QPropertyAnimation::finished, this, &MainWindow::initialContentShown);
}

void AnimatedMainWindow::onDisconnect()
{
    // From here on closeEvent takes its other path and no longer plays the shrink animation.
    m_disconnected = true;
    m_disconnectGeometry = geometry();
    QPropertyAnimation *fade = startFade(1, 0, kFadeMs);
    connect(fade, &QPropertyAnimation::finished, this, &MainWindow::disconnectAnimationFinished);
}

// While the phone is connected, a close request is ignored and only starts the shrink animation,
// whose end is reported by closeAnimationFinished. After a disconnect, the first request asks the
// browser to close and is ignored too; a later one is accepted once the dashboard is closing or
// gone.
void AnimatedMainWindow::closeEvent(QCloseEvent *event)
{
    if (m_disconnected) {
        ChromeView *dashboard = dashboardView();
        if (!dashboard || dashboard->isClosing()) {
            event->accept();
            return;
        }
        qDebug("closing main window");
        closeBrowser(true);
        event->ignore();
        return;
    }
    QPropertyAnimation *shrink = startCloseAnimation();
    connect(shrink, &QPropertyAnimation::finished, this, &MainWindow::closeAnimationFinished);
    event->ignore();
}

// ---- dialogs -------------------------------------------------------------------

void AnimatedMainWindow::clearSaveResults()
{
    // Without this, a cancelled dialog would report the choice made in an earlier one. File and
    // folder results go together, so a folder request also drops a file chosen before.
    m_saveFolderResult.clear();
    m_saveFileResult.clear();
    m_saveFileChosen = false;
}

namespace {

// The save dialog's results besides a chosen file: cancelled, or a name no
// file can have here.
constexpr int kSaveDialogCancelled = 0;
// Kept distinct from a cancel because onShowSaveDialogAsync offers a second dialog only for this
// result.
constexpr int kSaveDialogInvalidFileName = 0x3002;

// Whether the path's last part can name a file in its folder: not empty, not
// "." or "..", and no longer than the folder's file system allows.
bool isValidFileName(const QString &path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // The limit counts bytes, not characters: in UTF-8 an "ü" takes two, so a name of 200 of them
    // needs 400.
    const QByteArray encoded = QFile::encodeName(name);
    // pathconf gives -1 when it fails, for instance for a folder that doesn't exist, or when there
    // is no fixed limit. NAME_MAX then stands in.
    long longest = ::pathconf(QFile::encodeName(info.absolutePath()).constData(), _PC_NAME_MAX);
    if (longest <= 0)
        longest = NAME_MAX;
    return !encoded.contains('\0') && encoded.size() <= longest;
}

} // namespace

// Sets chosen only on success and error only on failure, so the caller must look at the return
// value first.
bool AnimatedMainWindow::runSaveDialog(const QString &name, const QString &suffix, QString &chosen,
                                       int &error)
{
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(suffix);
    dialog.selectFile(name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        error = kSaveDialogCancelled;
        return false;
    }
    // The dialog lets a typed name through that no file can have.
    if (!isValidFileName(dialog.selectedFiles().constFirst())) {
        error = kSaveDialogInvalidFileName;
        return false;
    }
    chosen = dialog.selectedFiles().constFirst();
    return true;
}

void AnimatedMainWindow::onShowSaveDialogAsync(const QString &name)
{
    clearSaveResults();
    const QString proposed = plainSaveName(name);
    const QString suffix = defaultSuffix(proposed);
    QString chosen;
    int error = kSaveDialogCancelled;
    bool ok = runSaveDialog(proposed, suffix, chosen, error);
    if (!ok) {
        qDebug("GetSaveFileName failed with %d", error);
        // A name no file can have gets one more dialog, starting without a name.
        if (error == kSaveDialogInvalidFileName) {
            // The suffix is still that of the page's proposal. There is no third dialog: if this
            // one fails as well, the result stays empty.
            ok = runSaveDialog(QString(), suffix, chosen, error);
            if (!ok)
                qDebug("Failed again!  oh well %d", error);
        }
    }
    if (ok) {
        m_saveFileResult = chosen;
        m_saveFileChosen = true;
    }
    qDebug("save dialog result \"%s\"", qUtf8Printable(m_saveFileResult));
    // Sent on every path, so the page gets an answer after a cancel too, with an empty path.
    sendMessageToViews(QStringLiteral("showSaveDialogAsyncResult"), m_saveFileResult.toUtf8());
}

namespace {

// A modal dialog over the window, starting in the user's documents folder.
void prepare(QFileDialog &dialog, QFileDialog::FileMode mode)
{
    dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    dialog.setFileMode(mode);
    dialog.setModal(true);
}

} // namespace

void AnimatedMainWindow::onShowSaveFolderDialogAsync()
{
    clearSaveResults();
    QFileDialog dialog(this);
    prepare(dialog, QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    if (dialog.exec() == QDialog::Accepted) {
        // The folder picked in the list, else the one the dialog is in.
        const QStringList picked = dialog.selectedFiles();
        // A cancelled dialog skips this and leaves the empty string from clearSaveResults, which
        // is what the views are then sent.
        m_saveFolderResult = picked.isEmpty() ? dialog.directory().absolutePath()
                                              : QDir(picked.constFirst()).absolutePath();
    }
    sendMessageToViews(QStringLiteral("showSaveFolderDialogAsyncResult"),
                       m_saveFolderResult.toUtf8());
}

void AnimatedMainWindow::onDisplayNativeFilePicker(const QString &fileDestination)
{
    QFileDialog dialog(this);
    prepare(dialog, QFileDialog::ExistingFiles);
    if (dialog.exec() != QDialog::Accepted || !downloadQueue())
        return;
    downloadQueue()->addUpload(fileDestination, dialog.selectedUrls(), QJsonArray());
    // Started only when idle; while the queue is busy, the upload is just added to it.
    if (!downloadQueue()->isBusy())
        downloadQueue()->startDownloadNextQueue();
}
