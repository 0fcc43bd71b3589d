// Tessel's settings and local data against real stores in the test's own folders.

#include "AppSettings.h"
#include "CommonSettings.h"
#include "StandardPaths.h"
#include "TesselDevice.h"
#include "TesselLocalData.h"
#include "auth/EncryptionUtilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QtTest>

// Exercises AppSettings and TesselLocalData against real files and often checks each result twice:
// through the class itself and by reading the file directly. That second look catches a value
// which is right in memory but was never written, or was written under another key. init() deletes
// both files and unloads the local data before each test, so a test starts from defaults and must
// store what it needs.
class TestTesselSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Must come before the first encrypt() or decrypt(), which the round trip below uses for
        // its token.
        QVERIFY(EncryptionUtilities::init());
        QVERIFY(QDir().mkpath(StandardPaths::appDataPath()));
    }
    void init()
    {
        QFile::remove(CommonSettings::applicationStorePath());
        QFile::remove(TesselLocalData::path());
        // Deleting the file is not enough, since TesselLocalData keeps its keys in memory and
        // would carry them into the next test.
        TesselLocalData::unload();
    }

    void deviceGroupsRoundTrip()
    {
        AppSettings &settings = AppSettings::instance();
        const QString token = QStringLiteral("long-lived-token-123");
        // The caller encrypts: AppSettings stores the string it is given, and reading it back
        // takes a matching decrypt().
        settings.setStringValue(QStringLiteral("2A5B"), QStringLiteral("token2"),
                                EncryptionUtilities::encrypt(token));
        settings.setIntValue(QStringLiteral("2A5B"), QStringLiteral("paired"), 1);
        settings.setStringValue(QStringLiteral("2A5B"), QStringLiteral("dIpv4"),
                                QStringLiteral("169.254.10.2"));
        settings.setIntValue(QStringLiteral("2A5B"), QStringLiteral("timeout"), 600);
        settings.setStringValue(QStringLiteral("2A5B"), QStringLiteral("name"),
                                QStringLiteral("Work phone"));
        settings.setStringValue(QStringLiteral("2A5B"), QStringLiteral("ext"),
                                QStringLiteral("doc,pdf"));
        settings.setStringValue(QStringLiteral("77FF"), QStringLiteral("name"),
                                QStringLiteral("Spare"));

        const QString stored =
            settings.stringValue(QStringLiteral("2A5B"), QStringLiteral("token2"), QString());
        QVERIFY(!stored.isEmpty());
        // The stored text must not contain the plain token, yet has to decrypt to it.
        QVERIFY(!stored.contains(token));
        QCOMPARE(EncryptionUtilities::decrypt(stored), token);
        QCOMPARE(settings.intValue(QStringLiteral("2A5B"), QStringLiteral("paired"), 0), 1);
        QCOMPARE(settings.stringValue(QStringLiteral("2A5B"), QStringLiteral("dIpv4"), QString()),
                 QStringLiteral("169.254.10.2"));
        QCOMPARE(settings.intValue(QStringLiteral("2A5B"), QStringLiteral("timeout"), 0), 600);
        QCOMPARE(settings.stringValue(QStringLiteral("2A5B"), QStringLiteral("name"), QString()),
                 QStringLiteral("Work phone"));
        // The stored string "doc,pdf" comes back split at the comma and in the same order.
        QCOMPARE(TesselDevice::extensionsFor(QStringLiteral("2A5B")), QStringList({"doc", "pdf"}));

        // The store as another process reads it, and its mode: it holds tokens.
        QSettings raw(CommonSettings::applicationStorePath(), QSettings::IniFormat);
        QCOMPARE(raw.value(QStringLiteral("2A5B/paired")).toInt(), 1);
        // The mask picks the read and write bits of group and others, and the result must be
        // empty. The owner's bits are left out of the check.
        QCOMPARE(QFileInfo(CommonSettings::applicationStorePath()).permissions() &
                     (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());

        // An empty group name must remove nothing. In QSettings, removing an empty key clears
        // everything in the current group, which at the top level would be the whole store.
        settings.removeGroup(QString());
        QCOMPARE(settings.stringValue(QStringLiteral("77FF"), QStringLiteral("name"), QString()),
                 QStringLiteral("Spare"));
        settings.removeGroup(QStringLiteral("2A5B"));
        QCOMPARE(settings.stringValue(QStringLiteral("2A5B"), QStringLiteral("token2"),
                                      QStringLiteral("none")),
                 QStringLiteral("none"));
        // The other device's group has to survive the removal of its neighbour.
        QCOMPARE(settings.stringValue(QStringLiteral("77FF"), QStringLiteral("name"), QString()),
                 QStringLiteral("Spare"));
    }

    void groupsAndDefaults()
    {
        AppSettings &settings = AppSettings::instance();
        // init() has removed the store, so these are the built-in defaults.
        QCOMPARE(settings.launchOnConnect(), false);
        QCOMPARE(settings.proxySupportEnabled(), true);
        QCOMPARE(settings.proxyQueryTimeoutSec(), 8u);
        QCOMPARE(settings.intValue(QStringLiteral("2A5B"), QStringLiteral("timeout"), 0), 0);
        QCOMPARE(settings.flag(QStringLiteral("anything")), true);

        settings.setLaunchOnConnect(true);
        // A fresh QSettings shows that the setter reached the file, as 1 in the alldevices group
        // and not as a top-level key.
        QCOMPARE(QSettings(CommonSettings::applicationStorePath(), QSettings::IniFormat)
                     .value(QStringLiteral("alldevices/launchOnConnect"))
                     .toInt(),
                 1);
        QCOMPARE(settings.launchOnConnect(), true);
        QCOMPARE(settings.intValue(QString(), QStringLiteral("launchOnConnect"), 0),
                 1); // readers use alldevices

        // A writer given no group writes a top-level key that grouped readers never see.
        settings.setStringValue(QString(), QStringLiteral("orphan"), QStringLiteral("x"));
        QCOMPARE(
            settings.stringValue(QString(), QStringLiteral("orphan"), QStringLiteral("default")),
            QStringLiteral("default"));

        // The host is stored as given and put in upper case on reading, so "2a5b" stays in the
        // file while the getter returns "2A5B".
        settings.setDefaultHost(QStringLiteral("2a5b"));
        QCOMPARE(settings.defaultHost(), QStringLiteral("2A5B"));
        QCOMPARE(QSettings(CommonSettings::applicationStorePath(), QSettings::IniFormat)
                     .value(QStringLiteral("defaultHost"))
                     .toString(),
                 QStringLiteral("2a5b"));
    }

    // The connection page's two addresses: web addresses from the settings,
    // anything else leaves the built-in ones.
    void pageAddresses_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("help");
        QTest::newRow("none") << QString() << QString(TESSEL_HELP_URL);
        QTest::newRow("https") << "https://support.example/tessel?lang=de"
                               << "https://support.example/tessel?lang=de";
        // Blanks around the address are trimmed before it is used, and plain http is accepted
        // besides https.
        QTest::newRow("http, blanks") << " http://intranet.example/help "
                                      << "http://intranet.example/help";
        // This row and the next have a scheme other than http or https, so the built-in address is
        // returned instead.
        QTest::newRow("javascript") << "javascript:alert(1)" << QString(TESSEL_HELP_URL);
        QTest::newRow("file") << "file:///etc/passwd" << QString(TESSEL_HELP_URL);
        // The scheme is fine but there is no host between the slashes, so this falls back as well.
        QTest::newRow("no host") << "https:///x" << QString(TESSEL_HELP_URL);
    }
    void pageAddresses()
    {
        QFETCH(QString, stored);
        QFETCH(QString, help);
        QSettings store(CommonSettings::applicationStorePath(), QSettings::IniFormat);
        store.setValue("helpUrl", stored);
        store.setValue("troubleshootingUrl", "https://support.example/troubleshooting");
        // Writes the values to the file at once, so that AppSettings finds them while this
        // QSettings object is still alive.
        store.sync();
        QCOMPARE(AppSettings::instance().helpUrl(), help);
        QCOMPARE(AppSettings::instance().troubleshootingUrl(),
                 QString("https://support.example/troubleshooting"));
        store.remove("helpUrl");
        store.remove("troubleshootingUrl");
        store.sync();
        // With the key gone altogether the built-in address has to come back, so an earlier answer
        // may not be kept.
        QCOMPARE(AppSettings::instance().troubleshootingUrl(), QString(TESSEL_TROUBLESHOOTING_URL));
    }

    void localDataWithoutFile()
    {
        QVERIFY(TesselLocalData::keys().isEmpty());
        // The pin is added twice on purpose: the list holds it once. The result is sorted, so 11AA
        // comes first although it was added last.
        TesselLocalData::add(QStringLiteral("2A5B"));
        TesselLocalData::add(QStringLiteral("2A5B"));
        TesselLocalData::add(QStringLiteral("11AA"));
        QCOMPARE(TesselLocalData::keys(), QStringList({"11AA", "2A5B"}));
        QCOMPARE(readBlacklist(), QJsonArray({"11AA", "2A5B"}));

        // Only the file goes; the keys stay in memory. Removing a pin that is not in the list must
        // still write the full list back, which restores both entries.
        QFile::remove(TesselLocalData::path());
        TesselLocalData::remove(QStringLiteral("FFFF"));
        QVERIFY2(QFile::exists(TesselLocalData::path()),
                 "removing an absent pin still writes the file");
        QCOMPARE(readBlacklist(), QJsonArray({"11AA", "2A5B"}));
    }

    void localDataReading_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("mixed entries")
            << QByteArray(R"({"blacklist": [12, "", "2A5B", null, {"x": 1}], "other": 1})")
            << QStringList({"2A5B"});
        // The array and the object are never closed, so parsing fails as a whole and the pin that
        // could be read is not used.
        QTest::newRow("malformed") << QByteArray(R"({"blacklist": ["2A5B")") << QStringList();
        QTest::newRow("not an object") << QByteArray(R"(["2A5B"])") << QStringList();
        QTest::newRow("not an array") << QByteArray(R"({"blacklist": "2A5B"})") << QStringList();
        // The length is given because the data contains a zero byte. Without it QByteArray would
        // stop there and hold two bytes instead of four.
        QTest::newRow("binary") << QByteArray("\xff\xfe\x00\x01", 4) << QStringList();
    }
    void localDataReading()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, keys);
        QFile out(TesselLocalData::path());
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
        out.close();
        QCOMPARE(TesselLocalData::keys(), keys);
        // A change rewrites the file from what was understood.
        TesselLocalData::add(QStringLiteral("AB12"));
        // The expected list is sorted like the written one. For the mixed row, 2A5B and AB12 must
        // both be there; for the unreadable ones, AB12 alone.
        QStringList expected = keys;
        expected << QStringLiteral("AB12");
        expected.sort();
        QJsonArray array;
        for (const QString &key : expected)
            array.append(key);
        QCOMPARE(readBlacklist(), array);
    }

    void localDataWriteFailureKeepsTheChange()
    {
        const QString folder = StandardPaths::appDataPath();
        // Without its folder the file cannot be created, so the write inside add() fails.
        QVERIFY(QDir(folder).removeRecursively());
        TesselLocalData::add(QStringLiteral("2A5B"));
        // The change must hold in memory even though nothing was written.
        QCOMPARE(TesselLocalData::keys(), QStringList({"2A5B"}));
        QVERIFY(!QFile::exists(TesselLocalData::path()));
        // Puts the folder back for whatever runs next in this process.
        QVERIFY(QDir().mkpath(folder));
    }

private:
    static QJsonArray readBlacklist()
    {
        QFile file(TesselLocalData::path());
        // A file that cannot be opened reads as an empty array, so comparing with a filled list
        // also fails when the file is missing. Reading goes past TesselLocalData on purpose, to
        // see what is on disk and not what is in memory.
        if (!file.open(QIODevice::ReadOnly))
            return QJsonArray();
        return QJsonDocument::fromJson(file.readAll())
            .object()
            .value(QStringLiteral("blacklist"))
            .toArray();
    }
};

QTEST_GUILESS_MAIN(TestTesselSettings)
#include "tst_tesselsettings.moc"
