/*
 * Checks the translated texts that pages read as properties and C++ code reads through static
 * functions. main() stores German as the locale override before a case first asks for the
 * AllStrings instance, so German is the language the cases start from. The table of property names
 * serves two cases: one compares it with the class's meta-object, the other reads a text for each
 * name. The language cases load translators of their own, and the one that installs a translator
 * takes it out again, so the cases can run singly or in any order.
 */
#include "AllStrings.h"
#include "CommonSettings.h"

#include <QSettings>
#include <QTranslator>
#include <QtTest>

namespace {

// What pages may read of "qtStrings", in declaration order.
const char *const kPageProperties[] = {"BackButton",
                                       "VexidCurrentTitle",
                                       "VexidDialogConfirmTitle",
                                       "VexidDialogConfirmLabel",
                                       "VexidNewTitle",
                                       "VexidNewPrompt",
                                       "VexidLoginLink",
                                       "VexidRequestingLogin",
                                       "VexidEnabling",
                                       "VexidEnablingWarning",
                                       "VexidErrorOccurred",
                                       "VexidGeneralError",
                                       "VexidNotInitialized",
                                       "VexidNetworkError",
                                       "VexidUnexpectedError",
                                       "VexidServerError",
                                       "VexidEnableFailed",
                                       "VexidErrorUnavailable",
                                       "VexidErrorUnavailableHint",
                                       "VexidNoPairedDevices",
                                       "VexidSignInButton",
                                       "VexidSwitchButton",
                                       "VexidSkipButton",
                                       "VantorLoom",
                                       "VantorIDLogin",
                                       "VantorIDSignInIsNotCurrentlyAvailable",
                                       "BugReportQualifierFormat3",
                                       "Cancel",
                                       "AboutTessel",
                                       "ChooseDevicePrompt",
                                       "CloseTessel",
                                       "CollectLogs",
                                       "ConnectionLost",
                                       "ConnectionLostReconnecting",
                                       "Connect",
                                       "Connected",
                                       "ConnectedLoadingDashboard",
                                       "CreateAccount",
                                       "TracebagToolCrashPreamble",
                                       "TracebagFailedToCreateZip",
                                       "TracebagToolMainPreamble",
                                       "TracebagWindowTitle",
                                       "Disconnect",
                                       "Disconnected",
                                       "EditDeviceButtonA",
                                       "EditDeviceButtonB",
                                       "EnterDevicePasswordAttemptFormat2",
                                       "ErrorConnection",
                                       "ErrorUsbP2pPairFailed",
                                       "ErrorNoInvokeServiceAdvertisement",
                                       "ErrorPasswordAttemptsExceeded",
                                       "ErrorTesselAuthentication",
                                       "ErrorTesselNotResponding",
                                       "ErrorTesselginxNotRespondingV10_3_1d",
                                       "ErrorTesselPairFailed",
                                       "ErrorPairingPassKeyRejected",
                                       "ErrorPairingTryAgain",
                                       "ErrorDeviceUnavailable",
                                       "ErrorP2pInternal",
                                       "ErrorVpnBlocked",
                                       "ErrorIpv6Disabled",
                                       "ErrorIpv6Blocked",
                                       "ErrorInfrastructureSip",
                                       "ErrorInfrastructureSipDetail",
                                       "TipSipErrorInfrastructure",
                                       "ErrorInfrastructureKorv",
                                       "ErrorUnsupported",
                                       "ErrorUpgradeLoom",
                                       "ErrorUpgradeDevedaz",
                                       "ErrorUpgradeDevedazWithUri",
                                       "ErrorUpgradeDevedazDownloadAction",
                                       "ErrorVpkNotInstalled",
                                       "ErrorAllowConnectionsDisabled",
                                       "ErrorProxyNotResponding",
                                       "ErrorVexidNotSignedIn",
                                       "ErrorDisabledByUser",
                                       "ErrorTesselginxNotResponding",
                                       "ErrorExternalSoftware",
                                       "ErrorWanUnknown",
                                       "ErrorWanMessage",
                                       "ErrorWanUnauthorizedDetail",
                                       "ErrorWanDestUnavailableDetail",
                                       "ErrorWanDeclinedDetail",
                                       "ErrorWanDeclined2",
                                       "ErrorWanBusyDetail",
                                       "ErrorWanIceFailed",
                                       "ErrorWanIceDetail",
                                       "ErrorWanInvite",
                                       "ErrorAdapterNotFound",
                                       "ErrorQuickSettingsOff",
                                       "ErrorITPolicyDisabled",
                                       "ErrorAdarpCorpLiableDisabled",
                                       "ForgetDeviceButton",
                                       "ForgetDialogConfirmTitle",
                                       "ForgetDialogConfirmLabel",
                                       "HelpChooseTransportLink",
                                       "HelpChooseTransportInfo",
                                       "LabelVexidWelcomeFormat1",
                                       "LabelVexidRemainSignedInFormat1",
                                       "LabelSelectDeviceToPair",
                                       "LabelConnectingToDeviceFormat1",
                                       "LabelAuthenticatingFormat1",
                                       "LabelConnectDeviceToContinue_WarningFormat1",
                                       "LabelConnectWarningForWAN",
                                       "LabelFailedToFindDevice",
                                       "LabelUnlockDevice",
                                       "LabelDeviceLoginText",
                                       "LabelPromptConnect",
                                       "LabelPromptConnectOrSwitch",
                                       "LabelPromptConnectUsb",
                                       "LabelPromptMaximumPasswordAttempts",
                                       "LabelPromptPairDeviceFormat1",
                                       "LabelPromptPairDeviceWait",
                                       "LabelPromptRetryConnect",
                                       "LabelPromptWait",
                                       "LabelPromptWaitLong",
                                       "LabelStatusDeviceLocked",
                                       "LabelStatusAuthenticating",
                                       "LabelStatusConnecting",
                                       "LabelStatusPasswordInvalid",
                                       "LabelStatusMaximumPasswordAttempts",
                                       "LabelStatusPairing",
                                       "LabelStatusPairingWait",
                                       "LabelStatusSearching",
                                       "LabelStatusRetryOne",
                                       "LabelStatusRetryTwo",
                                       "LabelStatusAvailable",
                                       "LabelStatusCurrentDevice",
                                       "LabelStatusDiscovering",
                                       "LabelStatusStartOver",
                                       "LabelStatusTransportUsb",
                                       "LabelStatusVexidAssociated",
                                       "LabelStatusVexidCurrentNotAssociated",
                                       "LabelStatusVexidAnyNotAssocitated",
                                       "LabelStatusP2pDisconnected",
                                       "LabelStatusP2pInitializing",
                                       "LabelStatusP2pInitialized",
                                       "LabelStatusP2pTunnelEstablished",
                                       "LabelStatusP2pConnecting",
                                       "LabelStatusP2pRequestingPeerInfo",
                                       "LabelStatusP2pEstablishingConnection",
                                       "LabelStatusP2pConnected",
                                       "LabelStatusUsbAttached",
                                       "LabelStatusUsbDetached",
                                       "LabelStatusVerifying",
                                       "LabelStatusCellularDisabled",
                                       "NotificationsForVantorLoomDisplayedRemotely",
                                       "Open",
                                       "OpenNotifications",
                                       "Paired",
                                       "PairingAccept",
                                       "PairingReject",
                                       "PasswordLabel",
                                       "PreparingSignInForVantorID",
                                       "EnablingVantorId",
                                       "ProductVersionFormat",
                                       "Reconnect",
                                       "Reconnecting",
                                       "RememberMe",
                                       "SendTo",
                                       "SetupDevicePrompt",
                                       "SetupUsbTitle",
                                       "SetupNetworkTitle",
                                       "SetupHelpInfo",
                                       "SetupUsbAttach",
                                       "SetupNetworkAttach",
                                       "SignIn",
                                       "SignOut",
                                       "SignOutFormat1",
                                       "SkipToRemainSignedInAsFormat1",
                                       "StartOverButton",
                                       "Submit",
                                       "SuccessfullyConnectedToFormat1",
                                       "SwitchDevicesButton",
                                       "SwitchButNoDevicesAvailable",
                                       "ToInternalBeta",
                                       "ToMyDevedaz",
                                       "ToMyself",
                                       "TooltipVexidSignIn",
                                       "TrayIconToolTip",
                                       "Unlock",
                                       "Usb",
                                       "UsernameLabel",
                                       "VersionFormat3",
                                       "TipSipError480",
                                       "TipSipError603",
                                       "TipSipError486",
                                       "TipIceError",
                                       "TroubleshootingLink",
                                       "WarningProblemOccurred",
                                       "AutoUpdateBalloon",
                                       "AutoUpdateMenuItem",
                                       "ProxyCredentialPrompt"};

} // namespace

class TestAllStrings : public QObject
{
    Q_OBJECT
private slots:
    // Pins the properties by name, order, type and access. A property added, removed or moved in
    // AllStrings needs the same change at the same place in kPageProperties, and a new total in
    // the size check below.
    void pagePropertiesAreExactlyTheTable()
    {
        // The meta-object lists properties in the order of their declarations, which is why the
        // table can be compared as a sequence and not just as a set.
        const QMetaObject *meta = AllStrings::instance()->metaObject();
        QStringList names;
        // Starting at propertyOffset() leaves out inherited properties such as QObject's
        // objectName, which would otherwise come first and shift each name.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty p = meta->property(i);
            // The property's name is the failure message, since the loop would otherwise not tell
            // which one is writable.
            QVERIFY2(!p.isWritable(), p.name());
            // A page gets plain text from each property, so a property of another type fails here
            // even when its name is in the table.
            QCOMPARE(p.userType(), int(QMetaType::QString));
            names << QString::fromLatin1(p.name());
        }
        QStringList expected;
        for (const char *name : kPageProperties)
            expected << QString::fromLatin1(name);
        // The number is written out, not taken from the table, so dropping a name from both the
        // class and the table still fails. It comes before the list comparison to report a changed
        // count plainly.
        QCOMPARE(names.size(), 193);
        QCOMPARE(names, expected);
    }

    // Reading by name goes the way a page does. A name unknown to the class gives an invalid
    // QVariant, whose string is empty, so a misspelt table entry fails here as well as a text that
    // did not load.
    void everyTextLoads()
    {
        AllStrings *strings = AllStrings::instance();
        for (const char *name : kPageProperties) {
            const QString text = strings->property(name).toString();
            // This one text is expected to be empty. The check runs both ways: giving it a text
            // breaks the test until this exception is removed.
            if (qstrcmp(name, "LabelStatusPairing") == 0)
                QVERIFY(text.isEmpty());
            else
                QVERIFY2(!text.isEmpty(), name);
        }
        // A non-empty text could still be the source text, so one exact German value shows that
        // the language file itself is in use.
        QCOMPARE(strings->property("LabelStatusConnecting").toString(),
                 QStringLiteral("Verbindung wird hergestellt"));
        // These two are called as static functions and are not in the page table, so the loop
        // above does not reach them.
        QCOMPARE(AllStrings::MinimumOsVersion(), QStringLiteral("10.3.0"));
        // The text brings the dot and the place marker, so callers pass the bare extension: "pdf"
        // gives ".pdf". It is expected in English although German is loaded.
        QCOMPARE(AllStrings::AlwaysForExtensionFormat1().arg("pdf"),
                 QStringLiteral("Always for .pdf"));
    }

    // Guards the texts against scripts that assign to them, going through setProperty() by name.
    void pagesCannotWrite()
    {
        AllStrings *strings = AllStrings::instance();
        const QString before = strings->property("LabelStatusConnecting").toString();
        // setProperty() returns false for a read-only property, but also for a name the class does
        // not declare. The false alone therefore proves little, and the text is read again
        // afterwards.
        QVERIFY(!strings->setProperty("LabelStatusConnecting", QStringLiteral("hacked")));
        QCOMPARE(strings->property("LabelStatusConnecting").toString(), before);
    }

    // The number passed in only selects the grammatical form; the result still contains %1, which
    // the caller has to fill.
    void pluralForms()
    {
        AllStrings::instance(); // German, from the setting main() wrote
        // The compared start runs up to "mit" on purpose: "Gerät" is also the beginning of
        // "Geräte", so a shorter prefix would accept the plural for 1.
        QVERIFY(AllStrings::DevicesSetUpWithVexidFormat1(1).startsWith("Sie haben %1 Gerät mit"));
        // Two is the smallest count that needs the German plural, so a lookup that ignores its
        // argument fails on one of these two lines.
        QVERIFY(AllStrings::DevicesSetUpWithVexidFormat1(2).startsWith("Sie haben %1 Geräte mit"));
    }

    // Each case loads a language into a translator of its own, in front of the
    // instance's German one.
    void translationsSwitchTexts_data()
    {
        // Column names and types must match the QFETCH lines of the test function, which runs once
        // per row.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("connecting");
        // Brazilian and plain Portuguese are both listed because their texts differ: "Conectando"
        // against "A ligar". A loader that cut pt_BR down to pt would fail this row.
        QTest::newRow("pt_BR") << "pt_BR"
                               << "Conectando";
        QTest::newRow("pt") << "pt"
                            << "A ligar";
        QTest::newRow("fr") << "fr"
                            << "Connexion en cours";
    }
    void translationsSwitchTexts()
    {
        QFETCH(QString, language);
        QFETCH(QString, connecting);
        // Local to the row, so no language carries over to the next one. A failed check returns
        // early, and the translator's destructor then takes it out of the application.
        QTranslator translator;
        QVERIFY(AllStrings::loadTranslation(&translator, language));
        // The translator installed last is asked first, so it hides the German one without
        // removing it.
        QVERIFY(QCoreApplication::installTranslator(&translator));
        // The function must look its text up at each call; a value kept from an earlier call would
        // still be German here.
        QCOMPARE(AllStrings::LabelStatusConnecting(), connecting);
        QCoreApplication::removeTranslator(&translator);
        // German returning shows that the instance's translator stayed installed underneath, and
        // that the next row starts from the same state.
        QCOMPARE(AllStrings::LabelStatusConnecting(),
                 QStringLiteral("Verbindung wird hergestellt"));
    }

    // A language without a file of its own falls back on the empty base file
    // (the loader cuts "Loom_de-AT" at its "_"), so its texts are the source texts.
    void unknownLanguageGivesSourceTexts_data()
    {
        QTest::addColumn<QString>("language");
        // The hyphen matters: the only "_" in the name stands before "de", so the cut goes past
        // German and the texts are not those of Loom_de.
        QTest::newRow("region after -") << "de-AT";
        QTest::newRow("no such language") << "xx";
        // Having no language at all must also load and not count as an error.
        QTest::newRow("empty") << "";
    }
    void unknownLanguageGivesSourceTexts()
    {
        QFETCH(QString, language);
        QTranslator translator;
        // Loading succeeds even for a language that does not exist, so callers cannot use this
        // result to detect one; the empty translator is the sign.
        QVERIFY(AllStrings::loadTranslation(&translator, language));
        QVERIFY(translator.isEmpty());
        // The translator is asked directly, without being installed, so that the German one cannot
        // answer in its place. An empty result is what makes tr() fall back on the source text.
        QCOMPARE(translator.translate("QApplication", "Connecting"), QString());
    }

    // The loader hides a missing language behind its fallback, so a file left out of the resources
    // would show only as untranslated texts. This looks for each file by its exact name.
    void everyLanguageHasAFile()
    {
        // Kept by hand: a new language is not checked until its code is added here. Regional codes
        // use "_", as the file names do.
        const QStringList languages =
            QString("af ar ca cs da de el en en_GB es eu fi fr gl he hi hr hu id it ja kl ko ms nb "
                    "nl pl pt pt_BR ro ru sv th tr vi zh_CN zh_TW")
                .split(' ');
        // The language code is the failure message and names the missing file.
        for (const QString &l : languages)
            QVERIFY2(QFile::exists(":/translations/qm/Loom_" + l + ".qm"), qPrintable(l));
        // The base file without a language is what unknown languages fall back on; without it
        // their loading would have nothing to end at.
        QVERIFY(QFile::exists(":/translations/qm/Loom.qm"));
    }
};

// Written out instead of using a QtTest main macro, because the locale has to be stored before the
// first case creates the AllStrings instance.
int main(int argc, char **argv)
{
    // Needed first, as translators are installed into the application object.
    QCoreApplication app(argc, argv);
    // The temporary QSettings is destroyed at the end of this statement and writes its value to
    // the file then, so the setting is on disk before a case runs.
    QSettings(CommonSettings::applicationStorePath(), QSettings::IniFormat)
        .setValue(CommonSettings::kLocaleOverride, QStringLiteral("de"));
    TestAllStrings test;
    // Returns the number of failed cases, so zero means success to whoever started the program.
    // Passing the arguments on allows a single case to be run by its name.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_allstrings.moc"
