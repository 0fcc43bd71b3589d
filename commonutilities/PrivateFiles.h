#pragma once

#include <QFileDevice>
#include <QString>

#include <sys/types.h>

// What a program writes for its user (logs, crash dumps, settings, state,
// caches) only its owner may read: files mode 0600 in folders of mode 0700.
// A user's own documents (a download, a received file) follow the user's
// umask instead.
namespace PrivateFiles {

// The environment variable that hands the user's umask down to the programs
// below (octal).
constexpr char kUserUmaskVariable[] = "VANTOR_USER_UMASK";

// Called first in main: from here on every file and folder the program (and
// any library in it) makes is private (umask 077). Remembers the user's umask
// (the one the program was started with, unless a program of ours above it
// handed the user's down in VANTOR_USER_UMASK), for the user's documents and
// for the programs it starts on the user's behalf, and hands it down.
void restrictNewFiles();
// The user's umask (the current one before restrictNewFiles).
mode_t userUmask();

// Creates the folder (with missing parents, each new one private) and makes it
// mode 0700.
bool makeFolder(const QString &folder);

// Before a secret is written to the file: its folder made private, the file
// created empty when missing and made mode 0600 (an existing one is
// tightened). Writers that replace the file keep its mode (QSaveFile,
// QSettings). A symbolic link in its place is refused.
bool prepare(const QString &filePath);

// Existing files below folder (the folder included) made private: group and
// others lose their access (a folder becomes 0700, a file 0600, as far as the
// owner had them). Links are neither followed nor changed. For what an
// earlier version left readable.
void tightenTree(const QString &folder);

// The permissions of a document stored for the user: readable and, unless
// readOnly, writable as the user's umask lets files be.
QFileDevice::Permissions userDocumentPermissions(bool readOnly);

} // namespace PrivateFiles
