#pragma once

// Names shared by Meshkeeper's session-bus service and its clients, the
// translation of component result codes (HRESULT) to D-Bus error names, and
// (through MeshkeeperEnums.h, made from the interface definitions) the
// enumerations MeshkeeperEvent, VexidLogoutReason, eServiceFlag and
// eTunnelTransport.

#include "MeshkeeperEnums.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace meshkeeper_bus {

constexpr const char *kServiceName = "com.vantor.Meshkeeper";
// Clients read the service's bus name from this variable when it is set (a
// test points them at a stand-in); otherwise they use kServiceName.
constexpr const char *kServiceNameVariable = "VANTOR_MESHKEEPER_BUS_NAME";

constexpr const char *kMeshkeeperPath = "/com/vantor/Meshkeeper";
constexpr const char *kVexidManagerPath = "/com/vantor/VEXIDManager";
constexpr const char *kPeerDevicePathPrefix = "/com/vantor/Meshkeeper/PeerDevice/";
constexpr const char *kPrincipalPathPrefix = "/com/vantor/VEXIDManager/Principal/";
constexpr const char *kWorkstationServicePathPrefix = "/com/vantor/Meshkeeper/WorkstationService/";

// A failed call answers with the error "com.vantor.Meshkeeper.Error.HRESULT_"
// followed by the code as eight upper-case hexadecimal digits.
constexpr const char *kErrorPrefix = "com.vantor.Meshkeeper.Error.HRESULT_";

constexpr uint32_t kSOk = 0x00000000u;
constexpr uint32_t kEFail = 0x80004005u;
constexpr uint32_t kENotImpl = 0x80004001u;
constexpr uint32_t kEPointer = 0x80004003u;
constexpr uint32_t kEOutOfMemory = 0x8007000Eu;
constexpr uint32_t kEInvalidArg = 0x80070057u;
constexpr uint32_t E_MESHKEEPER_ACCOUNTLOCKED = 0x80043000u;
constexpr uint32_t E_MESHKEEPER_LOGIN_SESSION_TIMEOUT = 0x80043001u;

// VARIANT_BOOL travels as int16: only -1 is true.
constexpr int16_t kVariantTrue = -1;
constexpr int16_t kVariantFalse = 0;

inline std::string serviceName()
{
    const char *name = std::getenv(kServiceNameVariable);
    return (name && *name) ? std::string(name) : std::string(kServiceName);
}

inline std::string errorName(uint32_t hresult)
{
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(hresult));
    return std::string(kErrorPrefix) + digits;
}

// The code carried by an error name; E_FAIL for any other error (the bus's
// own errors, a vanished service).
inline uint32_t hresultOf(const std::string &error)
{
    const std::string prefix(kErrorPrefix);
    if (error.size() != prefix.size() + 8 || error.compare(0, prefix.size(), prefix) != 0)
        return kEFail;
    uint32_t value = 0;
    for (size_t i = prefix.size(); i < error.size(); ++i) {
        const char c = error[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = uint32_t(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = uint32_t(c - 'A' + 10);
        else
            return kEFail;
        value = value * 16 + digit;
    }
    return value;
}

// An object path element for a device id, principal hash or service uid:
// letters and digits stay, every other byte becomes _XX (hexadecimal).
inline std::string pathElement(const std::string &id)
{
    std::string out;
    if (id.empty())
        return "_";
    for (unsigned char c : id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace meshkeeper_bus
