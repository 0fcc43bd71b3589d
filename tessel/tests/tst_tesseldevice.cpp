// Device records: their small operations, the OS version check, the allowed
// extensions and the connection status texts.
#include "AppSettings.h"
#include "TesselDevice.h"

#include <QtTest>

// Checks TesselDevice and ConnectionStatusArgs as plain values, without a GUI or a network. Most
// checks fill in a few fields and compare the derived answer. The extension test is different, as
// it goes through the AppSettings store, where a device's pin is the group name.
class TestTesselDevice : public QObject
{
    Q_OBJECT
private slots:
    void operations();
    void osVersionSupport_data();
    void osVersionSupport();
    void addExtension();
    void connectionStatusText();
};

void TestTesselDevice::operations()
{
    TesselDevice device;
    QVERIFY(!device.hasValidIpv6());
    // The unspecified address parses as IPv6 but cannot be connected to, so it counts as invalid
    // just like an empty field.
    device.ipv6Address = QStringLiteral("::");
    QVERIFY(!device.hasValidIpv6());
    device.ipv6Address = QStringLiteral("fd00::1");
    QVERIFY(device.hasValidIpv6());

    device.pin = QStringLiteral("ab12");
    TesselDevice other;
    other.pin = QStringLiteral("AB12");
    other.name = QStringLiteral("different");
    // Equality goes by the pin without regard to case, and differing names do not matter.
    QVERIFY(device == other);
    // Without a name the pin is shown, in the case in which it was set.
    QCOMPARE(device.displayName(), QStringLiteral("ab12"));
    QCOMPARE(other.displayName(), QStringLiteral("different"));

    QVERIFY(!device.hasToken() && !device.requiresPassword());
    // With autoRenew set and no ltoken a password is needed. Setting ltoken lifts that, even while
    // token is still empty.
    device.autoRenew = true;
    QVERIFY(device.requiresPassword());
    device.ltoken = QStringLiteral("long");
    QVERIFY(!device.requiresPassword());
    device.token = QStringLiteral("Authi_P=x");
    QVERIFY(device.hasToken());

    QVERIFY(QMetaType::type("DisconnectedReason") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("TesselDevice") != QMetaType::UnknownType);
}

void TestTesselDevice::osVersionSupport_data()
{
    QTest::addColumn<QString>("version");
    // The rows give 0 for a version below 10.3.0, 2 for 10.3.0 and above, and 1 for text that is
    // not three numbers.
    QTest::addColumn<int>("support");
    QTest::newRow("10.3.0") << "10.3.0" << 2;
    QTest::newRow("10.2.9") << "10.2.9" << 0;
    QTest::newRow("127.0.0") << "127.0.0" << 2;
    QTest::newRow("10.3") << "10.3" << 1;
    QTest::newRow("x.3.0") << "x.3.0" << 1;
    QTest::newRow("11.0.0") << "11.0.0" << 2;
    QTest::newRow("10.4.0") << "10.4.0" << 2;
    // Shows that the parts are compared as numbers: as text, "9.9.9" would sort after "10.3.0" and
    // count as supported.
    QTest::newRow("9.9.9") << "9.9.9" << 0;
    QTest::newRow("empty") << "" << 1;
}

void TestTesselDevice::osVersionSupport()
{
    QFETCH(QString, version);
    QFETCH(int, support);
    TesselDevice device;
    device.osVersion = version;
    QCOMPARE(device.osVersionSupport(), support);
}

void TestTesselDevice::addExtension()
{
    TesselDevice device;
    device.pin = QStringLiteral("2A5B");
    device.addExtension(QStringLiteral("pdf"));
    // Adding the same extension twice must leave one entry in the stored list.
    device.addExtension(QStringLiteral("pdf"));
    QCOMPARE(TesselDevice::extensionsFor(device.pin), QStringList{QStringLiteral("pdf")});
    QVERIFY(device.extensions.isEmpty()); // the field stays as it was

    // The list is stored as one comma-separated string. Starting from "doc", adding "pdf" has to
    // append and give "doc,pdf", not replace what was there.
    AppSettings::instance().setStringValue(QStringLiteral("77"), QStringLiteral("ext"),
                                           QStringLiteral("doc"));
    TesselDevice second;
    second.pin = QStringLiteral("77");
    second.addExtension(QStringLiteral("pdf"));
    QCOMPARE(AppSettings::instance().stringValue(QStringLiteral("77"), QStringLiteral("ext"), {}),
             QStringLiteral("doc,pdf"));
}

void TestTesselDevice::connectionStatusText()
{
    QCOMPARE(ConnectionStatusArgs(QStringLiteral("1"), 2, 0, 0).text, QStringLiteral("Attached"));
    QCOMPARE(ConnectionStatusArgs(QStringLiteral("1"), 7, 0, 0).text,
             QStringLiteral("Verifying secure connection"));
    // With a second argument of 0, the third one picks the text: 1 and 2 give different messages
    // here.
    QCOMPARE(ConnectionStatusArgs(QStringLiteral("1"), 0, 1, 2).text,
             QStringLiteral("Establishing a secure connection"));
    QCOMPARE(ConnectionStatusArgs(QStringLiteral("1"), 0, 2, 2).text,
             QStringLiteral("Requesting peer information"));
    // Combinations without a text give an empty string, whether the second argument is a value
    // like 3 or 9.
    QCOMPARE(ConnectionStatusArgs(QStringLiteral("1"), 3, 1, 0).text, QString());
    QCOMPARE(ConnectionStatusArgs(QStringLiteral("1"), 9, 0, 0).text, QString());
}

QTEST_GUILESS_MAIN(TestTesselDevice)
#include "tst_tesseldevice.moc"
