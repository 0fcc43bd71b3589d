#pragma once

// tetherkit, loaded by name at run time: first from the program's own folder, then
// through the dynamic loader's search path. The program's start loads it and hands the
// entry points to the parts that call them; tests hand in entries of their own.

#include <tetherkit/tetherkit.h>

#include <string>

namespace burrowd {

class Tetherkit
{
public:
    // Loads the library from path, or by its name when path is empty; false (traced)
    // when it cannot be loaded or lacks an entry point.
    bool Load(const std::string &path = std::string());
    bool IsLoaded() const { return handle_ != nullptr; }
    const std::string &LoadError() const { return error_; }

    decltype(&::InitializeDll) InitializeDll = nullptr;
    decltype(&::GetSelfCertificate) GetSelfCertificate = nullptr;
    decltype(&::SetLocalV6IP) SetLocalV6IP = nullptr;
    decltype(&::VTTunReady) VTTunReady = nullptr;
    decltype(&::LanDeviceFound) LanDeviceFound = nullptr;
    decltype(&::InitializeUserContext) InitializeUserContext = nullptr;
    decltype(&::GetUserContextGUID) GetUserContextGUID = nullptr;
    decltype(&::GetCertificateData) GetCertificateData = nullptr;
    decltype(&::GetCertificatePrivateKey) GetCertificatePrivateKey = nullptr;
    decltype(&::ConnectTunnelWan) ConnectTunnelWan = nullptr;
    decltype(&::WanSetContext) WanSetContext = nullptr;
    decltype(&::WanSend) WanSend = nullptr;
    decltype(&::WanClose) WanClose = nullptr;
    decltype(&::WanThrottleNotification) WanThrottleNotification = nullptr;
    decltype(&::IncomingConnectionFailed) IncomingConnectionFailed = nullptr;
    decltype(&::DebugAddCert) DebugAddCert = nullptr;
    decltype(&::DebugGetRootCert) DebugGetRootCert = nullptr;
    decltype(&::Win32RegisterDll) Win32RegisterDll = nullptr;

private:
    bool Resolve();
    void *handle_ = nullptr;
    std::string error_;
};

// The folder of the running program.
std::string ProgramFolder();

} // namespace burrowd
