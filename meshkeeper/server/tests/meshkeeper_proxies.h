// Proxies of the Meshkeeper program's objects for the tests that call it over the bus.
#pragma once

#include "MeshkeeperBus.h"
#include "com.vantor.Meshkeeper_proxy.h"
#include "com.vantor.VEXIDManager_proxy.h"
#include "com.vantor.VEXIDPrincipal_proxy.h"

#include <sdbus-c++/sdbus-c++.h>

#include <string>

// Typed client calls for the tests, one class per kind of remote object, each joining the
// generated interface proxies so that one C++ object offers every listed version's methods. Each
// borrows the caller's connection, registers when built and unregisters when destroyed. Interface
// 5 is not among the bases here, so a test reaches its RequestPeerDeviceRefresh by name.
class MeshkeeperProxy
    : public sdbus::ProxyInterfaces<
          com::vantor::Meshkeeper::IMeshkeeper_proxy, com::vantor::Meshkeeper::IMeshkeeper2_proxy,
          com::vantor::Meshkeeper::IMeshkeeper3_proxy, com::vantor::Meshkeeper::IMeshkeeper4_proxy,
          com::vantor::Meshkeeper::IMeshkeeper6_proxy>
{
public:
    explicit MeshkeeperProxy(sdbus::IConnection &connection)
        : ProxyInterfaces(connection, meshkeeper_bus::kServiceName, meshkeeper_bus::kMeshkeeperPath)
    {
        // Done here rather than in a base, since signal handlers are virtual and need the complete
        // object.
        registerProxy();
    }
    ~MeshkeeperProxy() { unregisterProxy(); }
};

// The sign-in manager.
class Accounts : public sdbus::ProxyInterfaces<com::vantor::Meshkeeper::IVEXIDManager_proxy,
                                               com::vantor::Meshkeeper::IVEXIDManager2_proxy,
                                               com::vantor::Meshkeeper::IVEXIDManager3_proxy>
{
public:
    explicit Accounts(sdbus::IConnection &connection)
        : ProxyInterfaces(connection, meshkeeper_bus::kServiceName,
                          meshkeeper_bus::kVexidManagerPath)
    {
        registerProxy();
    }
    // Unregisters before the interface bases are destroyed, so no signal reaches a half-destroyed
    // object.
    ~Accounts() { unregisterProxy(); }
};

// One signed-in account's object.
class Principal : public sdbus::ProxyInterfaces<com::vantor::Meshkeeper::IVEXIDPrincipal_proxy>
{
public:
    // The path comes from the caller, unlike the fixed paths above, because each account has its
    // own object.
    Principal(sdbus::IConnection &connection, const std::string &path)
        : ProxyInterfaces(connection, meshkeeper_bus::kServiceName, path)
    {
        registerProxy();
    }
    ~Principal() { unregisterProxy(); }
};
