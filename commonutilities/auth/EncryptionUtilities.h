#pragma once

#include <QString>

// Encrypts the tokens and credentials the programs keep in their settings. The
// key is derived from the machine identity and fixed material shared by every
// program, so a stored value decrypts only on the machine that wrote it.
// Stored form: base64 of AES-256-CBC (PKCS#7) over the text's UTF-8 bytes and
// one zero byte. Safe to call from several threads.
class EncryptionUtilities
{
public:
    static bool init();
    static QString encrypt(const QString &text);
    // Empty for anything that is not a well-formed stored form of this machine.
    static QString decrypt(const QString &stored);
    static void cleanup();
};
