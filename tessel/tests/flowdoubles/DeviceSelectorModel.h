#pragma once

// Test double of the device selector model for the connection-flow tests: it
// mirrors the device manager's list and selects the first device unless told.

#include "TesselDevice.h"
#include "TesselDeviceManager.h"

#include <QObject>

class DeviceSelectorModel : public QObject
{
    Q_OBJECT
public:
    explicit DeviceSelectorModel(TesselDeviceManager *manager)
    {
        connect(manager, &TesselDeviceManager::signal_deviceListChange, this,
                &DeviceSelectorModel::onDeviceListChanged);
    }

    TesselDevice selectedDevice() const { return m_devices.value(m_selected); }
    int deviceCount() const { return m_devices.size(); }
    bool selectDevice(const QString &pin)
    {
        if (!m_devices.contains(pin))
            return false;
        m_selected = pin;
        return true;
    }

public slots:
    void onDeviceListChanged(const QList<TesselDevice> &devices)
    {
        m_devices.clear();
        for (const TesselDevice &device : devices)
            m_devices.insert(device.pin, device);
        if (!m_devices.contains(m_selected))
            m_selected = m_devices.isEmpty() ? QString() : m_devices.firstKey();
    }

private:
    PairedDeviceMap m_devices;
    QString m_selected;
};
