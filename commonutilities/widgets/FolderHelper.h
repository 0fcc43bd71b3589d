#pragma once

#include <QString>

class FolderHelper
{
public:
    // Deletes the folder with everything in it, read-only files included. A
    // symbolic link inside is removed as a link; what it points to is left alone.
    static void removeDir(const QString &path);
};
