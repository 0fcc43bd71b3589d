#pragma once

#include <QObject>
#include <QString>

// What a viewer learns of its launch: the first command-line argument, a
// percent-encoded JSON object written by Courierd.
//
// An argument that is not percent-encoded JSON leaves the members at their
// defaults (base URL "/") and is described by errorString(); a viewer given
// such an argument prints that text and ends with MalformedArgumentsExitCode.
class ViewerArguments : public QObject
{
    Q_OBJECT
public:
    static constexpr int MalformedArgumentsExitCode = 2;

    ViewerArguments(int argc, char **argv, QObject *parent = nullptr);

    // True when the program got at least one argument.
    bool isValid() const { return m_valid; }
    QString baseUrl() const { return m_baseUrl; }
    int proxyClientId() const { return m_proxyClientId; }
    int launchedByProxyClientId() const { return m_launchedByProxyClientId; }
    // "<read descriptor>:<write descriptor>" of the inherited pipe pair.
    QString anonymousClient() const { return m_anonymousClient; }
    bool clearCache() const { return m_clearCache; }

    // Empty when the first argument held a JSON object; else why it did not.
    QString errorString() const { return m_error; }

private:
    QString m_baseUrl;
    int m_proxyClientId = 0;
    int m_launchedByProxyClientId = 0;
    bool m_valid = false;
    QString m_anonymousClient;
    bool m_clearCache = false;
    QString m_error;
};
