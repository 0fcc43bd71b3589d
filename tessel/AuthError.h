#pragma once

#include <QMetaType>
#include <QString>

class Version;

// Why connecting to a phone failed: one number that travels from the device
// authentication machine to the connection flow and its page. A thin value
// type over the integer so that it crosses threads as the metatype "AuthError".
class AuthError
{
public:
    enum Code
    {
        None = 0,
        DiscoveryFailed = 1,
        UsbPairingFailed = 2,
        NotAdvertised = 3,
        PasswordAttemptsExhausted = 4,
        LoginRejected = 5,
        LoginNoAnswer = 6,
        DeviceUnavailable = 7,
        PairingFailed = 9,
        PairingRejected = 10,
        PairingDisabled = 11,
        TunnelNotReady = 13,
        VpnBlocked = 14,
        Ipv6Disabled = 15,
        NoTunnelTraffic = 16,
        NotRegisteredWithSip = 17,
        OsNotSupported = 18,
        InvalidPeerInfo = 19,
        PackageNotInstalled = 20,
        ConnectionsNotAllowed = 21,
        ProxyNoAnswer = 22,
        NotSignedIn = 23,
        DisabledByUser = 24,
        WebServerNoAnswerOldOs = 25,
        FilterDriver = 26,
        TunnelClosed = 27,
        LoomUpgradeRequired = 28,
        DesktopUpgradeRequired = 29,
        WanError1 = 30,
        WanError7 = 36,
        TunnelAdapterMissing = 37,
        WebServerNoAnswer = 38,
        LoomDisabled = 39,
        BlockedByPolicy = 40,
        CorpLiableAdarp = 41,
        LanPairingIssue = 42
    };

    enum Category
    {
        CategoryNone = 0,
        CategoryKnownIssue = 1,
        CategoryExpected = 2,
        CategoryDeprecated = 3,
        CategoryFailure = 4,
        CategoryUnknown = 5
    };

    AuthError(int code = None) : m_code(code) {}
    operator int() const { return m_code; }

    static int category(int code);
    static int component(int code);
    static QString categoryName(int category);
    static QString componentName(int component);
    static bool isWanError(int code) { return component(code) == 5; }
    // A pairing blocked on the phone: 38 for a phone OS of 10.3.1.0 or later
    // (or no version, or a 127.x build), 25 for an older one.
    static int forPhoneVersion(const Version &version);
    // "Error: %1, Category: %2, Component: %3", the component only for failures.
    static QString classification(int code);
    // Writes the classification line on the connection-milestone logger.
    static void logClassification(int code);

private:
    int m_code;
};

// Conditions that do not stop a connection.
class AuthWarning
{
public:
    enum Code
    {
        None = 0,
        UsbIpv6Fallback = 1 // a manual pairing over USB fell back to the device's own IPv6 address
    };

    AuthWarning(int code = None) : m_code(code) {}
    operator int() const { return m_code; }

private:
    int m_code;
};

Q_DECLARE_METATYPE(AuthError)
Q_DECLARE_METATYPE(AuthWarning)

// Registers both metatypes under their own names; safe to call repeatedly.
void registerAuthErrorMetaTypes();
