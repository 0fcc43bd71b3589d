#pragma once

#include <QByteArray>
#include <QString>

// The desktop's certificate and key, where only Glasspane finds them: an NSS
// database of Glasspane's own in the private runtime folder, made for each
// run and removed at its end. The engine looks for client certificates in
// the process's NSS database, and offers them to a server whatever CA list the
// server sends (the profile's in-memory certificate store offers its
// certificates only to servers whose CA list names their issuer, and the
// phone sends none). Opened before the engine starts NSS, this database is the
// one the engine uses, in place of the user's shared NSS database
// ($HOME/.pki/nssdb) that every browser of the user reads. A desktop entry an
// earlier version put into the shared database is taken out.
class NssClientIdentity
{
public:
    // Once, before the engine starts: NSS on the private database, the
    // shared database cleared of the desktop entry. False, with a log line,
    // when NSS cannot start on it (the engine then starts NSS itself, and the
    // pages get no desktop certificate).
    static bool openPrivateDatabase();
    // Removes the private database (at the program's end).
    static void removePrivateDatabase();

    // The private database's folder (empty before it is opened), the user's
    // shared one, and the nickname of the desktop's entry.
    static QString databaseFolder();
    static QString sharedDatabaseFolder();
    static QString nickname();

    // Puts the pair in the private database in place of the one before, at
    // once: a handshake after the call offers it. The same pair again changes
    // nothing. False, with a log line, for an unusable pair.
    bool install(const QByteArray &certificatePem, const QByteArray &privateKeyPem);

private:
    QByteArray m_installedFingerprint;
};
