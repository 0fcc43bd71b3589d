#pragma once

#include <QString>

class QWidget;

// Window and application hooks of the platform, and the machine identity.
class WindowManagement
{
public:
    // The id under which the desktop groups our windows ("Vantor.Tessel"): it
    // becomes the application's desktop file name (the Wayland app id and the
    // X11 window class hint). Call before the application object exists.
    static void setAppUserModelId();
    static QString appUserModelId();

    // Start-up hooks of the application and of its main window; nothing to do here.
    static void initApplication();
    static void initWindow(QWidget *mainWindow);

    static void minimize(QWidget *window);

    // The machine identity that ties stored secrets to this computer: the
    // contents of /etc/machine-id (the file named by VANTOR_MACHINE_ID_FILE when
    // set), empty when it cannot be read.
    static QString uniqueId();
};
