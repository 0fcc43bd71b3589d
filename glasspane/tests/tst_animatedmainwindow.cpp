// Glasspane's main window as the viewer shows it, on a 1280 x 1024 screen of
// its own and the deterministic engine: the enter, close and fade animations
// with the geometry they leave, the close after a disconnection, the save
// names, and the native dialogs' results reaching the pages.
#include "AnimatedMainWindow.h"
#include "FakeBrowserEngine.h"
#include "QtWindowHelper.h"
#include "qt/FileDialogAnswer.h"
#include "qt/OwnDisplay.h"

#include <QGraphicsOpacityEffect>
#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr int kPatienceMs = 30000;
const QUrl kBase(QStringLiteral("https://[fd00::1]:2708/tesselcore/"));

} // namespace

class TestAnimatedMainWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeBrowserEngine> m_engine;
    QtWindowHelper m_helper;
    std::unique_ptr<AnimatedMainWindow> m_window;

    // The last message of that name each view's page received.
    QList<BridgeMessage> received(const QString &name) const
    {
        QList<BridgeMessage> found;
        for (ChromeView *view : {m_window->dashboardView(), m_window->parleyView(),
                                 m_window->messagesView(), m_window->otherView()}) {
            const auto page = m_engine->fakeBrowser(view->browserId());
            const QList<BridgeMessage> all = page ? page->pageReceived() : QList<BridgeMessage>();
            for (int i = all.size() - 1; i >= 0; --i) {
                if (all[i].name() == name) {
                    found << all[i];
                    break;
                }
            }
        }
        return found;
    }

private slots:
    void init()
    {
        m_engine = std::make_unique<FakeBrowserEngine>();
        m_window = std::make_unique<AnimatedMainWindow>(kBase, &m_helper, nullptr, nullptr);
        m_window->setAttribute(Qt::WA_DeleteOnClose, false);
        // The plain handler: the main window's own would end the test's loop
        // with the last browser.
        m_window->createBrowser(std::make_shared<ClientHandler>("fd00::1", nullptr));
    }

    void cleanup()
    {
        m_window.reset();
        m_engine.reset();
    }

    void saveNames_data()
    {
        QTest::addColumn<QString>("proposed");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("separators and colon") << "a/b:c.tar.gz"
                                              << "a b c.tar.gz"
                                              << "gz";
        QTest::newRow("no dot") << "report"
                                << "report"
                                << "";
        QTest::newRow("reserved characters") << "x<y>\"z|?*.txt"
                                             << "x y  z   .txt"
                                             << "txt";
        QTest::newRow("a way up is no path") << "../../.bashrc"
                                             << ".. .bashrc"
                                             << "bashrc";
        QTest::newRow("dots alone") << ".."
                                    << ""
                                    << "";
    }

    void saveNames()
    {
        QFETCH(QString, proposed);
        QFETCH(QString, name);
        QFETCH(QString, suffix);
        QCOMPARE(AnimatedMainWindow::plainSaveName(proposed), name);
        QCOMPARE(AnimatedMainWindow::defaultSuffix(name), suffix);
    }

    // Closing while connected shrinks the window into the corner of the
    // screen, where it stays open; shown again it grows back to where it was.
    void closeAndShowAgain()
    {
        QCOMPARE(m_window->trayRect(), QRect(1280, 1024, 0, 0));
        // The first time, centred: 80 % of this small screen's width, 800 high.
        QCOMPARE(m_window->restoreGeometry(), QRect(128, 112, 1024, 800));
        m_window->showAnimated();
        QTRY_COMPARE_WITH_TIMEOUT(m_window->geometry(), QRect(128, 112, 1024, 800), kPatienceMs);

        const QRect before(100, 80, 900, 700);
        m_window->setGeometry(before);
        QSignalSpy closed(m_window.get(), &MainWindow::closeAnimationFinished);
        QVERIFY(!m_window->close());
        QVERIFY(closed.wait(kPatienceMs));
        QVERIFY(m_window->isVisible());
        QCOMPARE(m_window->geometry().topLeft(), QPoint(1280, 1024));
        QCOMPARE(m_window->restoreGeometry(), before);
        m_window->showAnimated();
        QTRY_COMPARE_WITH_TIMEOUT(m_window->geometry(), before, kPatienceMs);
    }

    // Tessel's geometry, maximised or not, then the dashboard fades in.
    void showWithGeometry()
    {
        QSignalSpy shown(m_window.get(), &MainWindow::initialContentShown);
        m_window->showWithGeometry(QRect(40, 30, 900, 700), false);
        QCOMPARE(m_window->geometry(), QRect(40, 30, 900, 700));
        QVERIFY(shown.wait(kPatienceMs));
        auto *opacity =
            qobject_cast<QGraphicsOpacityEffect *>(m_window->dashboardView()->graphicsEffect());
        QVERIFY(opacity);
        QCOMPARE(opacity->opacity(), 1.0);
        m_window->showWithGeometry(QRect(40, 30, 900, 700), true);
        QTRY_VERIFY_WITH_TIMEOUT(m_window->isMaximized(), kPatienceMs);
    }

    // A disconnection remembers the geometry and fades out; the close after it
    // takes two requests and closes the browsers for good.
    void disconnectThenClose()
    {
        m_window->showWithGeometry(QRect(40, 30, 900, 700), false);
        QSignalSpy faded(m_window.get(), &MainWindow::disconnectAnimationFinished);
        emit m_helper.v8Disconnect();
        QVERIFY(faded.wait(kPatienceMs));
        QCOMPARE(m_window->disconnectGeometry(), QRect(40, 30, 900, 700));
        QVERIFY(!m_window->close());
        QVERIFY(m_window->dashboardView()->isClosing());
        QTRY_VERIFY_WITH_TIMEOUT(m_window->close(), kPatienceMs);
    }

    // Each dialog's result goes to the four pages; a cancel sends the message
    // without argument and leaves the results empty.
    void dialogResults()
    {
        QTemporaryDir folder;
        const QString chosen = folder.filePath("report.txt");
        new FileDialogAnswer(chosen);
        m_window->onShowSaveDialogAsync(QStringLiteral("a/report.txt"));
        QCOMPARE(m_window->saveFileResult(), chosen);
        QVERIFY(m_window->saveFileChosen());
        QTRY_COMPARE(received("showSaveDialogAsyncResult").size(), 4);
        for (const BridgeMessage &m : received("showSaveDialogAsyncResult"))
            QCOMPARE(m.stringAt(0), chosen);

        new FileDialogAnswer(folder.path());
        m_window->onShowSaveFolderDialogAsync();
        QCOMPARE(m_window->saveFolderResult(), folder.path());
        QVERIFY(m_window->saveFileResult().isEmpty());
        QVERIFY(!m_window->saveFileChosen());
        QTRY_COMPARE(received("showSaveFolderDialogAsyncResult").size(), 4);
        QCOMPARE(received("showSaveFolderDialogAsyncResult").at(2).stringAt(0), folder.path());

        new FileDialogAnswer(QString());
        m_window->onShowSaveDialogAsync(QStringLiteral("x.txt"));
        QVERIFY(m_window->saveFileResult().isEmpty());
        QVERIFY(!m_window->saveFileChosen());
        QVERIFY(m_window->saveFolderResult().isEmpty());
        QTRY_VERIFY(received("showSaveDialogAsyncResult").at(0).size() == 0);
        for (const BridgeMessage &m : received("showSaveDialogAsyncResult"))
            QCOMPARE(m.size(), 0);
    }

    // A name no file can have here makes the save dialog open once more,
    // without a name; a second such name, or a cancel, ends with nothing chosen.
    void saveDialogRetriesAnInvalidName()
    {
        QTemporaryDir folder;
        // Short enough in characters for the dialog, too long in bytes for a file.
        const QString tooLong = folder.filePath(QString(120, QChar(0x6587)) + ".txt");
        const QString chosen = folder.filePath("report.txt");
        QStringList shown;
        new FileDialogAnswer({tooLong, chosen}, &shown);
        m_window->onShowSaveDialogAsync(QStringLiteral("report.txt"));
        QCOMPARE(shown, (QStringList{QStringLiteral("report.txt"), QString()}));
        QCOMPARE(m_window->saveFileResult(), chosen);
        QVERIFY(m_window->saveFileChosen());
        QTRY_COMPARE(received("showSaveDialogAsyncResult").size(), 4);
        QCOMPARE(received("showSaveDialogAsyncResult").at(0).stringAt(0), chosen);

        shown.clear();
        new FileDialogAnswer({tooLong, tooLong}, &shown);
        m_window->onShowSaveDialogAsync(QStringLiteral("report.txt"));
        QCOMPARE(shown.size(), 2);
        QVERIFY(m_window->saveFileResult().isEmpty());
        QVERIFY(!m_window->saveFileChosen());
        QTRY_VERIFY(received("showSaveDialogAsyncResult").at(0).size() == 0);

        // A cancel is not retried: the second answer stays unused.
        shown.clear();
        QPointer<FileDialogAnswer> answer = new FileDialogAnswer({QString(), chosen}, &shown);
        m_window->onShowSaveDialogAsync(QStringLiteral("report.txt"));
        QCOMPARE(shown.size(), 1);
        QVERIFY(!m_window->saveFileChosen());
        delete answer.data();
    }
};

int main(int argc, char **argv)
{
    OwnDisplay display("1280x1024x24");
    if (!display.ok()) {
        std::fprintf(stderr, "no Xvfb of our own\n");
        return 1;
    }
    QApplication app(argc, argv);
    TestAnimatedMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_animatedmainwindow.moc"
