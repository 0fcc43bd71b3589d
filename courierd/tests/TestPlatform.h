#pragma once
// The connection manager as Courierd's tests play it, without the service
// library.
#include "Certificates.h"
#include "meshkeeper/PlatformIntegration.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>

#include <memory>
#include <vector>

// A connection manager that knows the certificates of the phones the test
// names, counts the refresh requests, makes the TLS link's key material and
// takes registrations without advertising them. The service library is
// never initialised.
class TestPlatform : public Courierd::PlatformIntegration
{
public:
    bool generateKeyMaterial(QByteArray &certificatePem, QByteArray &keyPem) override
    {
        static const phonesim::KeyPair pair = phonesim::generateSelfSignedEc("Invoke");
        certificatePem.append(pair.certificatePem.c_str());
        keyPem.append(pair.privateKeyPem.c_str());
        return pair.valid();
    }
    Registration *registerService(const QString &name, quint16 port) override
    {
        registered << qMakePair(name, port);
        m_registrations.push_back(std::make_unique<Registration>(Registration{name, port}));
        return m_registrations.back().get();
    }
    void unregisterService(Registration *) override {}
    bool deviceCertificateForAddress(const QHostAddress &address, QByteArray &pem) override
    {
        lookups << address;
        if (!certificates.contains(address.toString()))
            return false;
        pem = certificates.value(address.toString());
        return true;
    }
    void refreshPeerDevices() override { ++refreshes; }
    QHostAddress localUlaAddress() const override { return QHostAddress("fd00::99"); }

    QMap<QString, QByteArray> certificates;
    QList<QHostAddress> lookups;
    QList<QPair<QString, quint16>> registered;
    int refreshes = 0;

private:
    std::vector<std::unique_ptr<Registration>> m_registrations;
};
