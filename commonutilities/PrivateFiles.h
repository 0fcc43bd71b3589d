#pragma once

#include <QString>

// Files that hold a secret (a token, a pass phrase, a key, a settings store):
// only their owner may read them, in folders only the owner may enter.
namespace PrivateFiles {

// Creates the folder (with missing parents) and makes it mode 0700.
bool makeFolder(const QString &folder);

// Before a secret is written to the file: its folder made private, the file
// created empty when missing and made mode 0600 (an existing one is
// tightened). Writers that replace the file keep its mode (QSaveFile,
// QSettings). A symbolic link in its place is refused.
bool prepare(const QString &filePath);

} // namespace PrivateFiles
