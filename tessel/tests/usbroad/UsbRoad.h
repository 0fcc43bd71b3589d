#pragma once

// The USB road through the whole desktop system, for the end-to-end test and
// the demo: the simulated phone (with its tunnel end) attached as a USB phone
// to the device-manager stand-in, the connection manager Meshkeeper and the
// tunnel service Burrowd (DeskServices: with a session bus of the road's own,
// the simulated cloud and its account signed in), and Tessel, which starts
// Courierd itself. Tessel and Courierd run from a folder of their
// own (hard links of the built programs), beside a debug.json that turns the
// connection page's inspector on; the devtoolsport plugin then opens the
// page to the remote inspector, through which the road answers the page's
// questions the way a person would, by its own buttons and fields.
//
// Needs a private network namespace (the phone takes its real ports and
// addresses there, Burrowd its TAP device) and a display with a tray host.

#include "PageRemote.h"
#include "qt/PhoneControl.h"
#include "qt/PhoneSim.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class DeskServices;

class UsbRoad : public QObject
{
    Q_OBJECT
public:
    // The stages a person sees, in order.
    enum Stage
    {
        StageStart,        // Tessel's window: USB or network
        StageChooseDevice, // USB chosen: waiting for, then choosing, the phone
        StagePasskey,      // the pairing passkey to accept
        StagePassword,     // the phone's password
        StageConnected,    // logged in; Tessel asked Courierd for the viewer
        StageViewer,       // the viewer shows the phone's dashboard (with a viewer placed)
        StageUnplugged     // the phone unplugged: the flow at rest, no error
    };
    static QString stageName(Stage stage);

    static constexpr const char *kPin = "2A5B0C1D";
    static constexpr const char *kPassword = "password";

    explicit UsbRoad(QObject *parent = nullptr);
    ~UsbRoad() override;

    // Phone addresses, the desk's services (DeskServices), the programs'
    // folder. With inspect, the connection page is opened to the test.
    virtual bool prepare(bool inspect);
    // Places a viewer program (a built program's path) in the programs'
    // folder under the name Courierd starts; logName is its log file's name.
    // Without one, Courierd finds no viewer to start.
    bool placeViewer(const QString &program, const QString &logName);
    bool hasViewer() const { return !m_viewerLog.isEmpty(); }
    // The phone plugged in (phonesim attached over USB).
    virtual bool startPhone();
    virtual bool unplugPhone();
    // Unplugged and plugged in again.
    bool replugPhone();
    // With unplugged, startPhone starts the phone unplugged; plugPhone then
    // plugs it in (and an unplugged phone in again).
    void setPhoneStartsUnplugged(bool unplugged) { m_startUnplugged = unplugged; }
    bool plugPhone();
    // The phone's invoke service withdrawn from the desk's DNS-SD, the phone
    // still plugged in: the desk reaches it by USB alone until the next plug.
    bool withdrawPhoneService();
    // Tessel started from the programs' folder; with inspect, waits until the
    // connection page is reachable.
    bool startTessel();
    // Goes the road from Tessel's first screen to the unplugged phone, calling
    // atStage as each stage shows; stops when atStage returns false.
    bool drive(const std::function<bool(Stage)> &atStage);

    // A second start of Tessel: its exit code, or -2 when it did not end
    // within timeoutMs.
    int startSecondTessel(int timeoutMs);
    bool tesselRunning() const;
    // Ends Tessel (SIGTERM, as at session end) and what it started from its
    // folder (Courierd); the phone goes with this object.
    void stop();

    // The connection page's state ("qtProperties.state"), empty when unknown.
    QString pageState();
    // The transport the page shows (qtProperties.transportCode), -1 when unknown.
    int pageTransportCode();
    // Waits until the page shows one of the states.
    bool waitForState(const QStringList &states, int timeoutMs);
    // Types the phone's password into the page and unlocks, at its
    // password challenge.
    bool enterPassword();
    // Waits for "device-connected", giving the password again while the page
    // stays at its challenge.
    bool waitUntilConnected(int timeoutMs);
    // Attaches remote to the viewer's page whose address starts with
    // urlPrefix (Glasspane's pages, on Qt WebEngine's inspector server that
    // the road opens with inspect).
    bool attachViewerPage(PageRemote &remote, const QString &urlPrefix, int timeoutMs);
    // The process of that program in the programs' folder; 0 when none runs.
    qint64 programPid(const QString &name) const;
    // The device manager's process on the session bus; 0 when there is none.
    static qint64 deviceManagerPid();
    QStringList statesSeen() const { return m_statesSeen; }
    // Tessel's, Courierd's and the viewer's log files.
    QString tesselLog() const;
    QString courierdLog() const;
    QString viewerLog() const;
    // The phone's control endpoints, on its HTTPS port for any client (8443).
    std::unique_ptr<PhoneControl> phoneControl() const;
    // The phone's tunnel address, which it tells over USB and serves its pages
    // at; empty before the phone started.
    QString phoneAddress() const { return m_phoneAddress; }
    QString tesselOutput() const;
    // What phonesim wrote to its standard error.
    QString phoneLog() const { return m_phone ? m_phone->log() : QString(); }
    QString programFolder() const { return m_programs.path(); }
    qint64 phonePid() const { return m_phone ? m_phone->processId() : 0; }
    qint64 tesselPid() const { return m_tessel.processId(); }
    QString error() const { return m_error; }

    // A picture of the whole screen (Tessel's window and the tray).
    static bool saveScreenshot(const QString &file);
    // Where the built programs are ($VANTOR_BIN_DIR, else the build's bin/).
    static QString binFolder();

protected:
    bool fail(const QString &message);
    // The programs' folder (Tessel, Courierd) and, with inspect, the switch
    // that opens the connection page to the test.
    bool preparePrograms(bool inspect);
    // Courierd's desktop certificate as desktop.pem and a new phone identity
    // (phone.pem, phone.key) in the work folder: only that desktop gets in.
    bool writePhoneIdentity();
    // The first file of that name below the data folder.
    static QString findDataFile(const QString &name);
    QTemporaryDir m_work;
    QTemporaryDir m_programs;

    // Waits until the page's script condition holds; runs a script that answers true.
    bool waitForScript(const QString &condition, int timeoutMs);
    bool run(const QString &script);
    // Clicks the page's element of that id, as a mouse would.
    bool click(const QString &id);

private:
    bool typePassword();
    bool linkProgram(const QString &from, const QString &to);
    QProcessEnvironment tesselEnvironment() const;
    bool launchTessel(QProcess &process, const QString &outputFile);
    QString readLog(const QString &name) const;
    void endProgramsFromFolder();

    std::unique_ptr<DeskServices> m_desk;
    QString m_phoneAddress;
    bool m_inspect = false;
    bool m_startUnplugged = false;
    quint16 m_inspectorPort = 0;
    quint16 m_viewerInspectorPort = 0;
    std::unique_ptr<PhoneSim> m_phone;
    QProcess m_tessel;
    PageRemote m_page;
    QStringList m_statesSeen;
    QString m_error;
    QString m_viewerLog;
};
