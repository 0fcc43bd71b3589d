#pragma once

#include <QString>

// The few places in the user's files that Courierd changes for its clients.
namespace UserFiles {

// The folders that a viewer may move files out of: the attachments folder and
// the user's download folder.
QStringList moveSourceFolders();

// Checks a move that a viewer asks for: the source must be a file (not a
// link) inside moveSourceFolders(), the destination's folder must lie inside
// the user's home folder, both judged after resolving every link. On success
// resolvedSource and resolvedDestination hold the paths to use; otherwise
// reason says why the move is refused.
bool checkMove(const QString &source, const QString &destination, QString *resolvedSource,
               QString *resolvedDestination, QString *reason);

// Tessel's start at log-on: an XDG autostart entry "tessel.desktop" under
// $XDG_CONFIG_HOME/autostart that runs program.
QString autostartEntryPath();
bool setAutostart(const QString &program);
bool removeAutostart();

// program as one argument of a desktop entry's Exec key.
QString quoteExecArgument(const QString &program);

} // namespace UserFiles
