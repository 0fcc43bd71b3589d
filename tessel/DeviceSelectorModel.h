#pragma once

#include "TesselDevice.h"

#include <QList>
#include <QObject>
#include <QRecursiveMutex>

class TesselDeviceManager;

// The devices the connection flow picks from: a copy of the device manager's
// list by pin and one selected pin, the default device when there is one.
// GUI thread; the mutex guards the map and the selection.
class DeviceSelectorModel : public QObject
{
    Q_OBJECT
public:
    explicit DeviceSelectorModel(TesselDeviceManager *deviceManager, QObject *parent = nullptr);

    // The selected record, or an empty one.
    TesselDevice selectedDevice() const;
    int deviceCount() const;
    // True when a record has exactly this pin; it becomes the selection.
    bool selectDevice(const QString &pin);

public slots:
    void onDeviceListChanged(const QList<TesselDevice> &devices);

private:
    TesselDeviceManager *m_deviceManager;
    PairedDeviceMap m_devices;
    QString m_selectedPin;
    mutable QRecursiveMutex m_mutex;
};
