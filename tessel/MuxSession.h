#pragma once

#include "TesselDevice.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QRecursiveMutex>

struct ZelDevice;
struct ZelDeviceManager;

// The phones attached over USB, as device records: listed at start, added on
// arrival, dropped on removal, announced as signals. Lives on the GUI thread;
// the multiplexer's callbacks reach it on the multiplexer's own thread, and
// its signals reach receivers by queued delivery.
class MuxSession : public QObject
{
    Q_OBJECT
public:
    static MuxSession *instance();
    ~MuxSession() override;

    bool start();
    void stop();
    // The listed devices by upper-cased pin.
    QMap<QString, TesselDevice> devices() const;
    // Checks the multiplexer and restarts it when needed; false when it
    // cannot be used. GUI thread only.
    bool verifyStatus();

signals:
    void deviceConnected(TesselDevice device);
    void deviceDisconnected(TesselDevice device);

public slots:
    void onDeviceConnected(ZelDevice *device);
    void onDeviceDisconnected();

private:
    MuxSession();
    void refreshDevices();
    bool readDeviceProperties(ZelDevice *device, TesselDevice &record);

    ZelDeviceManager *m_manager = nullptr;
    bool m_started = false;
    QList<TesselDevice> m_devices;
    // Guards the list, and the manager handle against a stop during a refresh.
    mutable QRecursiveMutex m_mutex;
};
