/*
 * Turns text into its encrypted stored form and back with one process-wide key and IV. The first
 * call of init(), encrypt() or decrypt() derives them, and later calls reuse them until cleanup().
 * runCipher() serves both directions. gMutex is held for the whole of each public call, so the key
 * cannot be dropped while in use.
 */
#include "EncryptionUtilities.h"

#include "CommonSettings.h"
#include "platformintegration/WindowManagement.h"

#include <QByteArray>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/evp.h>

#include <memory>

namespace {

struct KeyMaterial
{
    bool ready = false;
    unsigned char key[32];
    unsigned char iv[16];
};

QMutex gMutex;
KeyMaterial gKey;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void appendLittleEndian(QByteArray &out, quint32 v)
{
    // Lowest byte first whatever the machine's byte order: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Must be called with gMutex held.
bool initLocked()
{
    if (gKey.ready)
        return true;
    const QByteArray passphrase =
        QStringLiteral("%1-%2")
            .arg(WindowManagement::uniqueId(), CommonSettings::tokenKeyText())
            .toUtf8();
    QByteArray salt;
    appendLittleEndian(salt, CommonSettings::tokenKeySaltA());
    appendLittleEndian(salt, CommonSettings::tokenKeySaltB());

    // Cipher, digest, salt, passphrase and the count of 5 all shape the result. Changing one gives
    // another key, and values stored earlier no longer decrypt.
    const int keyLength = EVP_BytesToKey(
        EVP_aes_256_cbc(), EVP_sha1(), reinterpret_cast<const unsigned char *>(salt.constData()),
        reinterpret_cast<const unsigned char *>(passphrase.constData()), passphrase.size(), 5,
        gKey.key, gKey.iv);
    // ready stays false here, so the next call tries again.
    if (keyLength != 32) {
        qWarning("[%s] failed to initialize cipher", "EncryptionUtilities::init");
        return false;
    }
    gKey.ready = true;
    return true;
}

// One run of the cipher over the whole input; false when any step fails.
bool runCipher(bool encrypt, const QByteArray &in, QByteArray &out)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, gKey.key, gKey.iv,
                          encrypt ? 1 : 0) != 1)
        return false;
    // Padding adds 1 to 16 bytes, so 16 extra are enough. Encrypting 20 bytes reserves 36, yields
    // 32 and is trimmed below.
    out.resize(in.size() + 16);
    int len = 0;
    int total = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                         reinterpret_cast<const unsigned char *>(in.constData()), in.size()) != 1)
        return false;
    total = len;
    // When decrypting, this step checks the padding, so damaged input or a wrong key usually fails
    // here.
    if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total,
                           &len) != 1)
        return false;
    total += len;
    out.resize(total);
    return true;
}

} // namespace

bool EncryptionUtilities::init()
{
    QMutexLocker lock(&gMutex);
    return initLocked();
}

QString EncryptionUtilities::encrypt(const QString &text)
{
    QMutexLocker lock(&gMutex);
    if (!initLocked())
        return QString();
    QByteArray plain = text.toUtf8();
    // decrypt() stops at the first zero byte, so the text is cut there before the closing zero is
    // added.
    const int zero = plain.indexOf('\0');
    if (zero >= 0)
        plain.truncate(zero);
    plain.append('\0');
    QByteArray cipher;
    if (!runCipher(true, plain, cipher))
        return QString();
    return QString::fromLatin1(cipher.toBase64());
}

QString EncryptionUtilities::decrypt(const QString &stored)
{
    QMutexLocker lock(&gMutex);
    if (!initLocked())
        return QString();
    // Characters outside the base64 alphabet are an error here rather than being skipped.
    const auto decoded =
        QByteArray::fromBase64Encoding(stored.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return QString();
    QByteArray plain;
    if (!runCipher(false, decoded.decoded, plain))
        return QString();
    const int zero = plain.indexOf('\0');
    // A stored form of ours always ends its text with a zero byte.
    if (zero < 0)
        return QString();
    return QString::fromUtf8(plain.constData(), zero);
}

void EncryptionUtilities::cleanup()
{
    QMutexLocker lock(&gMutex);
    // Clears ready too, so a later encrypt() or decrypt() derives the key afresh.
    gKey = KeyMaterial();
}
