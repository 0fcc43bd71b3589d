#pragma once

#include "MainWindow.h"

#include <QRect>

class QPropertyAnimation;

// The main window as the viewer shows it: it grows out of the corner of the
// screen when shown, shrinks back into it when the user closes it while the
// phone is connected, fades its dashboard in when its content first shows and
// out when the phone disconnects, and opens the native dialogs the pages ask
// for (save a file, choose a folder, pick files to upload), whose results go
// back to the pages.
class AnimatedMainWindow : public MainWindow
{
    Q_OBJECT
public:
    static constexpr int kFadeMs = 500;
    static constexpr int kCloseMs = 350;
    static constexpr int kEnterMs = 700;

    AnimatedMainWindow(const QUrl &baseUrl, QtWindowHelper *windowHelper,
                       FileDownloadQueue *downloadQueue, MouseEvents *mouseEvents,
                       QWidget *parent = nullptr);

    // A page's proposed save name as one plain file name: the characters
    // < > : " / \ | ? * become spaces, and no folder part or leading dot stays.
    static QString plainSaveName(const QString &proposed);
    // The extension a save dialog adds: the last part of the name split at
    // ".", when there is more than one part.
    static QString defaultSuffix(const QString &name);

    QPropertyAnimation *startFade(float from, float to, int milliseconds);
    QPropertyAnimation *startCloseAnimation();
    void startEnterAnimation();
    void showAnimated() override;
    // Shows the window at the geometry Tessel gave, then fades the dashboard in.
    void showWithGeometry(const QRect &geometry, bool maximized);

    QRect disconnectGeometry() const { return m_disconnectGeometry; }
    QRect restoreGeometry() const { return m_restoreGeometry; }
    QRect trayRect() const { return m_trayRect; }
    bool isDisconnected() const { return m_disconnected; }
    QString saveFileResult() const { return m_saveFileResult; }
    QString saveFolderResult() const { return m_saveFolderResult; }
    bool saveFileChosen() const { return m_saveFileChosen; }

public slots:
    void onDisconnect();
    void onEnterAnimationFinished();
    void onShowSaveDialogAsync(const QString &name);
    void onShowSaveFolderDialogAsync();
    void onDisplayNativeFilePicker(const QString &fileDestination);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void clearSaveResults();
    // One save dialog starting with that name: true with the chosen path,
    // else false with why nothing was chosen.
    bool runSaveDialog(const QString &name, const QString &suffix, QString &chosen, int &error);

    QRect m_availableGeometry;
    QRect m_restoreGeometry;
    QRect m_trayRect;
    QRect m_disconnectGeometry;
    bool m_disconnected = false;
    QString m_saveFileResult;
    QString m_saveFolderResult;
    bool m_saveFileChosen = false;
};
