// Tessel's "config.json" (the forgotten devices), as it reads it at start.
#include "FuzzHarness.h"
#include "TesselLocalData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

VANTOR_FUZZ_HARNESS(config_json)
{
    QDir().mkpath(QFileInfo(TesselLocalData::path()).path());
    QFile file(TesselLocalData::path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char *>(data), qint64(size));
    file.close();
    TesselLocalData::unload();
    TesselLocalData::keys();
    return 0;
}
