#pragma once

#include <QString>

class WindowManagement
{
public:
    // The machine identity that ties stored secrets to this computer: the
    // contents of /etc/machine-id (the file named by VANTOR_MACHINE_ID_FILE when
    // set), empty when it cannot be read.
    static QString uniqueId();
};
