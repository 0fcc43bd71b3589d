/*
 * Keeps a device map and a selected pin in step with the device manager. The constructor seeds
 * both with the default device, and each list change then rebuilds them from scratch. A choice
 * made through selectDevice() therefore lasts only until the next change.
 */
#include "DeviceSelectorModel.h"

#include "TesselDeviceManager.h"

#include <QMutexLocker>

DeviceSelectorModel::DeviceSelectorModel(TesselDeviceManager *deviceManager, QObject *parent)
    : QObject(parent), m_deviceManager(deviceManager)
{
    const TesselDevice preferred = m_deviceManager->defaultDevice();
    if (preferred.hasPin()) {
        m_devices.insert(preferred.pin, preferred);
        m_selectedPin = preferred.pin;
    }
    connect(m_deviceManager, &TesselDeviceManager::signal_deviceListChange, this,
            &DeviceSelectorModel::onDeviceListChanged);
}

TesselDevice DeviceSelectorModel::selectedDevice() const
{
    QMutexLocker lock(&m_mutex);
    return m_selectedPin.isEmpty() ? TesselDevice() : m_devices.value(m_selectedPin);
}

int DeviceSelectorModel::deviceCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_devices.size();
}

bool DeviceSelectorModel::selectDevice(const QString &pin)
{
    QMutexLocker lock(&m_mutex);
    // An unknown pin leaves the current selection as it was.
    if (!m_devices.contains(pin))
        return false;
    m_selectedPin = pin;
    return true;
}

void DeviceSelectorModel::onDeviceListChanged(const QList<TesselDevice> &devices)
{
    QMutexLocker lock(&m_mutex);
    const TesselDevice preferred = m_deviceManager->defaultDevice();
    m_devices.clear();
    m_selectedPin.clear();
    for (const TesselDevice &device : devices) {
        m_devices.insert(device.pin, device);
        if (preferred.hasPin() && device == preferred)
            m_selectedPin = device.pin;
    }
    // The order of choice is the listed default, then the default added by hand, then the first
    // pin in map order. With no default and pins "A2" and "A1", "A1" is selected; an empty list
    // leaves no selection.
    if (m_selectedPin.isEmpty()) {
        if (preferred.hasPin()) {
            // Selectable even when no source lists it.
            m_devices.insert(preferred.pin, preferred);
            m_selectedPin = preferred.pin;
        } else if (!m_devices.isEmpty()) {
            m_selectedPin = m_devices.firstKey();
        }
    }
    qDebug("[%s] selected pin: %s", "DeviceSelectorModel::onDeviceListChanged",
           qUtf8Printable(m_selectedPin));
}
