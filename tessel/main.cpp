// Tessel, the main desktop application: the tray icon, the connection page
// and the window that shows the phone until its viewer takes over.
#include "AppSettings.h"
#include "AutoUpdate.h"
#include "BrokerRecovery.h"
#include "ConnectStateMachine.h"
#include "ConnectionPage.h"
#include "CrashDump.h"
#include "DeviceSelectorModel.h"
#include "ExitSignals.h"
#include "GlobalConnectionState.h"
#include "InternetNetworkAccessManager.h"
#include "Invoke.h"
#include "LogInitializer.h"
#include "MainWindow.h"
#include "MuxSession.h"
#include "PrivateFiles.h"
#include "QtSingleApplication.h"
#include "Resources.h"
#include "Startup.h"
#include "TesselDeviceManager.h"
#include "Tray.h"
#include "UsbHelper.h"
#include "VantorP2P.h"
#include "VersionLogger.h"
#include "VexidLoginService.h"
#include "WindowController.h"
#include "log4qt/Logger.h"
#include "platformintegration/PlatformIntegration.h"
#include "platformintegration/WindowManagement.h"
#include "widgets/helpers/NetworkAccessManager.h"

#include <QDate>
#include <QDebug>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QUrl>

#include <cstring>

namespace {

// Instances find each other by this id, so a changed value would let an already running Tessel go
// unnoticed.
const char kApplicationId[] = "{F92AA197-21A7-4996-844D-B9985FBCA15F}";
constexpr int kRaiseRequestTimeoutMs = 5000;
constexpr int kSecondInstanceQuitMs = 5000;

} // namespace

int main(int argc, char *argv[])
{
    PrivateFiles::restrictNewFiles();
    WindowManagement::setAppUserModelId();
    initializeOpenSsl();
    LogInitializer logInitializer(QStringLiteral("Notifications"), argc, argv,
                                  Log4Qt::Level(Log4Qt::Level::DEBUG_INT));

    QtSingleApplication app(QString::fromLatin1(kApplicationId), argc, argv);
    CrashDump::init(QStringLiteral("Tessel"), true);
    Log4Qt::Logger::logger(QStringLiteral("Main"))
        ->info(QStringLiteral("Application Started %1 %2")
                   .arg(QDate::currentDate().toString(Qt::TextDate),
                        QTime::currentTime().toString(Qt::TextDate)));
    registerTesselResources();

    VersionLogger versionLogger(&app);

    // The launch agent may still start Tessel after the user has turned that setting off. The
    // leftover registration is then removed and the process ends with 0, before it could raise a
    // running instance. The loop has to follow the creation of app, because UsbHelper asks Qt for
    // the application's folder.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--launchagent") == 0 &&
            !AppSettings::instance().launchOnConnect()) {
            qDebug("Invalid launchagent start request.");
            UsbHelper::setStartOnUsbConnect(false);
            return 0;
        }
    }

    // A second instance only passes on its raise request, which WindowController of the first one
    // compares with the same constant. It leaves before the tray, the broker and the device
    // objects are set up, so these exist once.
    if (app.isRunning()) {
        qDebug("Maximizing Leafpane app");
        app.sendMessage(QString::fromLatin1(WindowController::kRaiseRequest),
                        kRaiseRequestTimeoutMs);
        qDebug("The single application with id %s is already running.", kApplicationId);
        // The event loop runs for another five seconds before this instance quits.
        QTimer::singleShot(kSecondInstanceQuitMs, &app, &QCoreApplication::quit);
        return app.exec();
    }

    // Without a tray Tessel would have no icon to be opened or closed from, so it ends with 1.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qCritical("I couldn't detect any system tray on this system.");
        return 1;
    }

    PlatformIntegration platformIntegration(&app);
    // WindowController hides the main window whenever the viewer takes over, and Qt would
    // otherwise take the last window's closing as the end of the application.
    QApplication::setQuitOnLastWindowClosed(false);
    VantorP2P::instance()->initialize();

    auto *invoke = new Invoke;
    auto *connectionState = new GlobalConnectionState(&app);
    MuxSession *mux = MuxSession::instance();
    auto *updateChecker = new AutoUpdate;
    // Declared before selectorModel, which holds a pointer to it: locals are destroyed in reverse
    // order, so the model goes first.
    TesselDeviceManager deviceManager(invoke, mux, connectionState, updateChecker);
    DeviceSelectorModel selectorModel(&deviceManager);
    mux->start();

    QObject::connect(&platformIntegration, &PlatformIntegration::workstationLocked, &deviceManager,
                     &TesselDeviceManager::workstationLocked);
    QObject::connect(&platformIntegration, &PlatformIntegration::workstationUnlocked,
                     &deviceManager, &TesselDeviceManager::workstationUnlocked);

    // Startup can't go on without the broker. A courierd that doesn't answer is killed by name
    // rather than left running, and the exit code is -1.
    if (!initCourierd(invoke)) {
        qDebug("Courierd is unreachable");
        killProcessByName(QStringLiteral("courierd"));
        qDebug("Courierd killed");
        return -1;
    }

    // From now on a lost broker is started again.
    BrokerRecovery brokerRecovery(invoke);
    WindowManagement::initApplication();
    invoke->requestPeerDeviceRefresh();

    // Created here but started only further down, once the login service has it and the tray's
    // close signal is connected.
    auto *signInThread = new QThread;
    signInThread->setObjectName(QStringLiteral("vexid thread"));
    auto *loginService = new VexidLoginService(connectionState, signInThread);

    Tray tray(invoke, &deviceManager, updateChecker, &app);
    QObject::connect(&tray, &Tray::close, loginService, &VexidLoginService::stop);
    // quit() only makes exec() return once control is back in the event loop. The slot
    // WindowController connects to this signal later therefore still runs and asks the viewer to
    // disconnect.
    QObject::connect(&tray, &Tray::close, &app, &QCoreApplication::quit);
    signInThread->start(QThread::InheritPriority);

    auto *stateMachine =
        new ConnectStateMachine(&selectorModel, &deviceManager, loginService, invoke, &app);
    // The device manager was connected to the same signal earlier, so it is called first when the
    // workstation is unlocked.
    QObject::connect(&platformIntegration, &PlatformIntegration::workstationUnlocked, stateMachine,
                     &ConnectStateMachine::onWorkstationUnlocked);

    const QUrl startUrl = ConnectionPage::url();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();

    auto *networkAccessManager = new NetworkAccessManager(&app);
    // The order is forced by the arguments: the window needs the state machine, and the controller
    // below needs the window, the state machine and the tray.
    auto *mainWindow = new MainWindow(startUrl, networkAccessManager, available, stateMachine);

    QObject::connect(mainWindow, &BaseView::linkClicked, invoke, &Invoke::linkClicked);
    InternetNetworkAccessManager::setCredentialsParent(mainWindow);

    // Passing app as the parent is what connects second-instance messages to the controller. Being
    // a local declared after app, it is destroyed first and leaves app's children, so app doesn't
    // delete it again.
    WindowController windowController(mainWindow, invoke, stateMachine, &tray, &app);
    // The end of the session ends Tessel as the tray's Close does: the viewer
    // is told to close first.
    ExitSignals exitSignals;
    QObject::connect(&exitSignals, &ExitSignals::exitRequested, &tray, &Tray::close);
    // Shown before start(), which reads the icon's geometry and hands it to the window.
    tray.show();
    windowController.start();

    const int rc = app.exec();
    qDebug("Application exec() finished");
    return rc;
}
