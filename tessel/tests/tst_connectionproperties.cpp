// What the connection page reads: stored values, composed texts and signals.
#include "AllStrings.h"
#include "ConnectionProperties.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Records the names of the signals it is connected to, in order.
class SignalRecorder : public QObject
{
    Q_OBJECT
public:
    // Filled synchronously: recorder and object live in one thread, so connections are direct and
    // a writer's signals are listed before it returns, with no event loop needed.
    QStringList order;

    // Connects every signal declared by the object's own class. Starting at methodOffset() leaves
    // out inherited ones such as destroyed() and objectNameChanged(), which would otherwise mix
    // into the order.
    void listenTo(QObject *object)
    {
        const QMetaObject *meta = object->metaObject();
        // Looked up by its exact signature, so record() has to stay a slot without arguments;
        // having none, it accepts signals with any parameters.
        const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("record()"));
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                connect(object, meta->method(i), this, slot);
        }
    }

public slots:
    void record()
    {
        // sender() and senderSignalIndex() are valid only while a signal is calling this slot; on
        // a direct call sender() is null.
        order << QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name());
    }
};

} // namespace

// Each test builds its own ConnectionProperties, so no value carries over from one test to the
// next.
class TestConnectionProperties : public QObject
{
    Q_OBJECT
private slots:
    // Every property starts empty, false or 0; the composed texts read their
    // format with the empty values, the two addresses come from the settings.
    void startsEmpty()
    {
        ConnectionProperties p;
        const QMetaObject *meta = p.metaObject();
        const QStringList composed{"vexidEmailString",  "connectedString",   "pairingPromptString",
                                   "chooseDeviceTitle", "editDeviceTitle",   "productVersionInfo",
                                   "helpUrl",           "troubleshootingUrl"};
        // Counts only properties the class itself declares. A new one fails here until the number
        // is raised, and it must then start at its type's default or be named in the list above.
        QCOMPARE(meta->propertyCount() - meta->propertyOffset(), 31);
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            if (composed.contains(property.name()))
                continue;
            const QVariant value = property.read(&p);
            // A QVariant built from a type alone holds that type's default, so one comparison
            // serves strings, flags and numbers.
            QVERIFY2(value == QVariant(value.type()), property.name());
        }
        QCOMPARE(p.productVersionInfo(), AllStrings::ProductVersionFormat().arg("1.2.0.50"));
        QCOMPARE(p.warningCode(), 0);
    }

    // Writers emit their signal every time, also for an unchanged value.
    void writersEmitEachTime()
    {
        ConnectionProperties p;
        QSignalSpy state(&p, &ConnectionProperties::signal_StateChanged);
        p.setState("choose-device");
        p.setState("choose-device");
        QCOMPARE(state.count(), 2);
        QCOMPARE(p.state(), QString("choose-device"));

        // Writing through the meta-object (as state assignments do) goes the same way.
        QSignalSpy back(&p, &ConnectionProperties::signal_BackActionCodeChanged);
        QVERIFY(p.setProperty("backActionCode", 3));
        QVERIFY(p.setProperty("backActionCode", 3));
        QCOMPARE(back.count(), 2);
        QCOMPARE(p.backActionCode(), 3);
        // setProperty() returns false for a property without a WRITE accessor. The device list
        // changes through setAvailableDevices(), which takes the text and its count together.
        QVERIFY(!p.setProperty("availableDevices", "[]"));
        QVERIFY(!p.setProperty("warningCode", 1));
        QCOMPARE(p.warningCode(), 0);
    }

    // The writers with more or fewer signals, in the order the page sees them.
    void signalOrder()
    {
        ConnectionProperties p;
        SignalRecorder recorder;
        recorder.listenTo(&p);
        QStringList &order = recorder.order;
        // One write gives three signals because the connected text and the pairing prompt are both
        // built from the name.
        p.setDeviceFriendlyName("Phone");
        QCOMPARE(order,
                 (QStringList{"signal_DeviceFriendlyNameChanged", "signal_ConnectedStringChanged",
                              "signal_PairingPromptStringChanged"}));
        order.clear();
        p.setAvailableDevices("[{},{},{}]", 3);
        QCOMPARE(order,
                 (QStringList{"signal_AvailableDevicesChanged", "signal_ChooseDeviceTitleChanged",
                              "signal_EditDeviceTitleChanged"}));
        order.clear();
        // Three writes but two expected entries: setErrorString() stores its text without emitting
        // a signal.
        p.setErrorString("bad");
        p.setVexidEmail("me@example.org");
        p.setVexidErrorMessage("oops");
        QCOMPARE(order,
                 (QStringList{"signal_VexidEmailChanged", "signal_VexidErrorMessageChanged"}));
        QCOMPARE(p.errorString(), QString("bad"));
        QCOMPARE(p.vexidErrorMessage(), QString("oops"));
    }

    void composedTexts()
    {
        ConnectionProperties p;
        p.setDeviceFriendlyName("Phone");
        QCOMPARE(p.connectedString(), AllStrings::SuccessfullyConnectedToFormat1().arg("Phone"));
        QCOMPARE(p.pairingPromptString(), AllStrings::LabelPromptPairDeviceFormat1().arg("Phone"));
        p.setVexidEmail("me@example.org");
        QCOMPARE(p.vexidEmailString(),
                 AllStrings::LabelVexidRemainSignedInFormat1().arg("me@example.org"));
        p.setAvailableDevices("[{},{},{}]", 3);
        QCOMPARE(p.chooseDeviceTitle(), AllStrings::DevicesSetUpWithVexidFormat1(3).arg(3));
        // The comparison above uses the same format on both sides, so it would hold for any
        // wording; this literal pins the number's place in the text.
        QVERIFY(p.chooseDeviceTitle().contains("3 device(s)"));
        QCOMPARE(p.editDeviceTitle(), AllStrings::VexidAssociatedDevicesFormat1(3).arg(3));
        QCOMPARE(p.availableDevices(), QString("[{},{},{}]"));
        QCOMPARE(p.deviceCount(), 3);
    }

    // The pairing prompt is markup of ours; the phone's name in it is text.
    void pairingPromptEscapesTheName()
    {
        ConnectionProperties p;
        p.setDeviceFriendlyName("<img src=x onerror=alert(1)>");
        // Only the angle brackets change here; the equals sign and parentheses stay as they are.
        QCOMPARE(p.pairingPromptString(), AllStrings::LabelPromptPairDeviceFormat1().arg(
                                              "&lt;img src=x onerror=alert(1)&gt;"));
        // Escaping happens while the prompt is composed, so the stored name and the connected text
        // keep the raw characters.
        QCOMPARE(p.deviceFriendlyName(), QString("<img src=x onerror=alert(1)>"));
        QCOMPARE(p.connectedString(),
                 AllStrings::SuccessfullyConnectedToFormat1().arg("<img src=x onerror=alert(1)>"));
    }
};

// Q_OBJECT classes defined in a .cpp file need their generated .moc included after them, or their
// meta-object code is missing at link time.
QTEST_MAIN(TestConnectionProperties)
#include "tst_connectionproperties.moc"
