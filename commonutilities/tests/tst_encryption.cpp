/*
 * Checks that EncryptionUtilities turns text into a stored base64 form and back, with a key that
 * depends on the machine identity and on optional settings. The identity comes from a file named
 * by an environment variable, which the first step sets before anything is encrypted. The derived
 * key is kept between calls, so a change of identity or settings shows only after cleanup(). The
 * cases share that key, the identity file and the settings store, so a case that changes one of
 * them has to put it back before it ends.
 */
#include "CommonSettings.h"
#include "auth/EncryptionUtilities.h"

#include <QFile>
#include <QSettings>
#include <QtTest>

#include <thread>
#include <vector>

class TestEncryption : public QObject
{
    Q_OBJECT

    QString m_idFile;

    // Truncates the file first, so a shorter identity leaves no rest of the longer one; an empty
    // array stands for an unreadable identity.
    void setMachineId(const QByteArray &id)
    {
        QFile f(m_idFile);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(id);
        f.close();
        EncryptionUtilities::cleanup(); // the key is derived again on next use
    }

private slots:
    void initTestCase()
    {
        m_idFile = QDir::temp().filePath("machine-id");
        qputenv("VANTOR_MACHINE_ID_FILE", QFile::encodeName(m_idFile));
        setMachineId("0123456789abcdef0123456789abcdef\n");
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("token") << "Authi_P=abc.def-123";
        // 15 bytes, one short of the 16-byte AES block.
        QTest::newRow("exactly one block") << "0123456789abcde";
        QTest::newRow("non-ascii") << QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac");
        QTest::newRow("long") << QString(5000, 'x');
    }
    void roundTrip()
    {
        QFETCH(QString, text);
        const QString stored = EncryptionUtilities::encrypt(text);
        QVERIFY(!stored.isEmpty());
        QVERIFY(stored != text);
        QCOMPARE(EncryptionUtilities::encrypt(text), stored); // same text, same form
        QCOMPARE(EncryptionUtilities::decrypt(stored), text);
    }

    // Stored forms written by earlier releases must stay readable after an update, so the
    // key derivation is pinned by known answers worked out apart from this code (SHA-1
    // key derivation, five rounds, AES-256-CBC) for the test machine identity and the
    // built-in key text and salt.
    void knownAnswers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stored");
        // Even empty text takes a whole block: 16 bytes, written as 24 base64 characters. The 40
        // characters further down fill 48 bytes and so give 64 characters.
        QTest::newRow("empty") << QString() << "cQ2b5espkaVnF9LRc6O+pA==";
        QTest::newRow("short") << "Authi_P=abc.def-123"
                               << "l1WcKEOQXaKot85XXgdtHlwWujYncmybYmkbUtENxA8=";
        QTest::newRow("non-ascii") << QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac")
                                   << "uU9hq6spnqPkO+XkO4xZrg==";
        QTest::newRow("40 characters")
            << "0123456789012345678901234567890123456789"
            << "q5H/zwIimTLQOSzF18q4D+PM9H7E/lbHgpOTBsMM9PgMsnR3/YfCnjti2D5MS73k";
    }
    void knownAnswers()
    {
        QFETCH(QString, text);
        QFETCH(QString, stored);
        // Dropping the key before each direction makes encryption and decryption each derive it
        // anew, so neither leans on what the other left behind.
        EncryptionUtilities::cleanup();
        QCOMPARE(EncryptionUtilities::encrypt(text), stored);
        EncryptionUtilities::cleanup();
        QCOMPARE(EncryptionUtilities::decrypt(stored), text);
    }

    void emptyTextIsOneBlock()
    {
        const QString stored = EncryptionUtilities::encrypt(QString());
        QCOMPARE(QByteArray::fromBase64(stored.toLatin1()).size(), 16);
        QCOMPARE(EncryptionUtilities::decrypt(stored), QString());
    }

    void textStopsAtZeroByte()
    {
        // The length is passed explicitly; without it the conversion itself would stop at the zero
        // byte and "def" would never reach encrypt().
        const QString stored = EncryptionUtilities::encrypt(QString::fromLatin1("abc\0def", 7));
        QCOMPARE(EncryptionUtilities::decrypt(stored), QString("abc"));
    }

    void malformedStoredFormsGiveEmpty_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("not base64") << "@@@not base64@@@";
        QTest::newRow("empty") << "";
        // CBC data comes in whole blocks of 16 bytes, so 15 cannot be valid.
        QTest::newRow("not a whole block") << QString::fromLatin1(QByteArray(15, 'a').toBase64());
        // Two whole blocks, which get past a length check and fail only once the padding is
        // examined after decryption. The row therefore depends on the key in force.
        QTest::newRow("wrong padding") << QString::fromLatin1(QByteArray(32, '\x55').toBase64());
    }
    void malformedStoredFormsGiveEmpty()
    {
        QFETCH(QString, stored);
        QCOMPARE(EncryptionUtilities::decrypt(stored), QString());
    }

    void tiedToMachine()
    {
        const QString stored = EncryptionUtilities::encrypt("secret token");
        setMachineId("fedcba9876543210fedcba9876543210\n");
        // Only inequality is asked for, since a wrong key may give either empty text or garbage.
        QVERIFY(EncryptionUtilities::decrypt(stored) != QString("secret token"));
        QVERIFY(EncryptionUtilities::encrypt("secret token") != stored);
        // An unreadable identity still gives a working key.
        setMachineId("");
        // Has to be announced before encrypt(), which derives the key and logs the warning; QtTest
        // fails the case if the message does not come.
        QTest::ignoreMessage(QtWarningMsg, "warning: unable to retrieve machine guid");
        const QString withoutId = EncryptionUtilities::encrypt("secret token");
        QCOMPARE(EncryptionUtilities::decrypt(withoutId), QString("secret token"));
        // Besides proving that the old form becomes readable again, this restores the identity the
        // other cases expect.
        setMachineId("0123456789abcdef0123456789abcdef\n");
        QCOMPARE(EncryptionUtilities::decrypt(stored), QString("secret token"));
    }

    // The fixed key material is a setting; without it the built-in values apply.
    void keyMaterialFromSettings()
    {
        const QString builtIn = EncryptionUtilities::encrypt("x");
        {
            // The inner block matters: QSettings writes its changes out when it is destroyed,
            // before the key is derived from the file.
            QSettings store(CommonSettings::applicationStorePath(), QSettings::IniFormat);
            store.setValue(CommonSettings::kTokenKeyText, "another twenty chars");
        }
        EncryptionUtilities::cleanup();
        const QString other = EncryptionUtilities::encrypt("x");
        QVERIFY(other != builtIn);
        {
            QSettings store(CommonSettings::applicationStorePath(), QSettings::IniFormat);
            // The key text goes back to the built-in one and just a salt value differs, so the
            // next check shows that the salt alone changes the key.
            store.remove(CommonSettings::kTokenKeyText);
            store.setValue(CommonSettings::kTokenKeySaltB, 12345u);
        }
        EncryptionUtilities::cleanup();
        QVERIFY(EncryptionUtilities::encrypt("x") != builtIn);
        {
            QSettings store(CommonSettings::applicationStorePath(), QSettings::IniFormat);
            // Leaving the value in place would change the key for the cases that follow.
            store.remove(CommonSettings::kTokenKeySaltB);
        }
        EncryptionUtilities::cleanup();
        QCOMPARE(EncryptionUtilities::encrypt("x"), builtIn);
    }

    void manyThreadsAtOnce()
    {
        EncryptionUtilities::cleanup();
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t, &wrong] {
                for (int i = 0; i < 300; ++i) {
                    const QString text = QString("thread %1 value %2").arg(t).arg(i);
                    if (EncryptionUtilities::decrypt(EncryptionUtilities::encrypt(text)) != text)
                        ++wrong;
                    // Each thread drops the shared key six times, at 0, 50 and so on up to 250,
                    // while others may be in the middle of using it.
                    if (i % 50 == 0)
                        EncryptionUtilities::cleanup();
                }
            });
        }
        // Joining comes before the check, so the count is final and no thread still refers to the
        // local counter.
        for (auto &th : threads)
            th.join();
        QCOMPARE(wrong.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestEncryption)
#include "tst_encryption.moc"
