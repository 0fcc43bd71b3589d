#pragma once

#include "Certificates.h"

#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// Runs the simulated phone for a test or benchmark: on loopback, on a port it
// picks, with a certificate it makes, and waits until it accepts connections.
// The process ends with this object.
class PhoneSim : public QObject
{
    Q_OBJECT
public:
    explicit PhoneSim(QObject *parent = nullptr);
    ~PhoneSim() override;

    // Extra arguments, e.g. {"--desktop-cert", file, "--files-root", dir}.
    bool start(const QStringList &arguments = {}, int timeoutMs = 15000);
    void stop();

    quint16 port() const { return m_port; }
    QString address() const { return m_address; }
    // https://ADDRESS:PORT
    QUrl baseUrl() const;
    QString certificatePem() const { return m_certificatePem; }
    QString certificateFile() const;
    QString log() const { return m_log; }
    // What it printed on its standard output until it listened (its tunnel
    // address, its tunnel port).
    QString startOutput() const { return m_startOutput; }
    qint64 processId() const { return m_process.processId(); }
    // A folder that lives as long as this object.
    QString workFolder() const { return m_work.path(); }

    static QString program();
    // A new identity (certificate and key) for a desktop or another host.
    static phonesim::KeyPair makeIdentity(const QString &commonName);
    static bool writeIdentity(const phonesim::KeyPair &pair, const QString &certFile,
                              const QString &keyFile); // the key with mode 0600

private:
    QProcess m_process;
    QTemporaryDir m_work;
    quint16 m_port = 0;
    QString m_address = QStringLiteral("127.0.0.1");
    QString m_certificatePem;
    QString m_log;
    QString m_startOutput;
};
