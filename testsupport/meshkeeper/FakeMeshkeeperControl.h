/*
 * Drives a fake bus service from a test over a private session-bus connection. One proxy reaches
 * the fake's control object, which triggers events and reports the calls it received; the other
 * reaches the bus daemon, which knows whether the fake's name is owned and by which process. Each
 * method is one blocking round trip and keeps no copy of the answer, so repeated queries see the
 * fake's present state. A failed call surfaces as an sdbus::Error exception.
 */
#pragma once

// Test side of the fake Meshkeeper: writes its script before it is activated
// and drives it over its control interface on a connection of its own.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

class FakeMeshkeeperControl
{
public:
    // The constructor, running() and pid() all resolve the name here, so the variable must not
    // change while an object lives, or the control proxy and the bus queries would speak of
    // different names.
    static std::string busName()
    {
        const char *name = std::getenv("VANTOR_MESHKEEPER_BUS_NAME");
        return name ? name : "com.vantor.Meshkeeper.Fake";
    }

    // The fake reads the script when it starts.
    static void writeScript(const std::string &json)
    {
        const char *home = std::getenv("VANTOR_TEST_HOME");
        // The temporary stream closes at the end of this statement, so the script is completely
        // written before the caller goes on to start the fake. An earlier script is overwritten.
        std::ofstream(std::string(home ? home : ".") + "/fake-meshkeeper.json") << json;
    }

    FakeMeshkeeperControl()
        : m_connection(sdbus::createSessionBusConnection()),
          m_control(
              sdbus::createProxy(*m_connection, busName(), "/com/vantor/test/FakeMeshkeeper")),
          m_bus(sdbus::createProxy(*m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus"))
    {
    }

    // Asks the bus daemon, not the fake, because a call to the fake's own name could activate it.
    bool running()
    {
        bool has = false;
        m_bus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(busName())
            .storeResultsTo(has);
        return has;
    }

    // The daemon answers with an error when nobody owns the name, so check running() first.
    uint32_t pid()
    {
        uint32_t pid = 0;
        m_bus->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(busName())
            .storeResultsTo(pid);
        return pid;
    }

    std::vector<std::string> calls()
    {
        std::vector<std::string> result;
        m_control->callMethod("Calls").onInterface(kInterface).storeResultsTo(result);
        return result;
    }

    // Compares whole lines; use calledWithPrefix() when the arguments are not known.
    bool called(const std::string &line)
    {
        for (const auto &call : calls())
            if (call == line)
                return true;
        return false;
    }

    // Finds the first match in the order calls() returns; without a match, *line stays untouched.
    bool calledWithPrefix(const std::string &prefix, std::string *line = nullptr)
    {
        for (const auto &call : calls())
            if (call.compare(0, prefix.size(), prefix) == 0) {
                if (line)
                    *line = call;
                return true;
            }
        return false;
    }

    void fireUpdate(int32_t evt)
    {
        m_control->callMethod("FireUpdate").onInterface(kInterface).withArguments(evt);
    }
    void fireLogin(const std::string &hash)
    {
        m_control->callMethod("FireLogin").onInterface(kInterface).withArguments(hash);
    }
    void fireLogout(const std::string &hash, int32_t reason)
    {
        m_control->callMethod("FireLogout").onInterface(kInterface).withArguments(hash, reason);
    }
    void fireStatus(const std::string &pin, int32_t type, int32_t status, int32_t error,
                    int32_t detail)
    {
        m_control->callMethod("FireStatus")
            .onInterface(kInterface)
            .withArguments(pin, type, status, error, detail);
    }
    // The named method answers with this D-Bus error name until cleared with "".
    void failWith(const std::string &method, const std::string &errorName)
    {
        m_control->callMethod("FailWith").onInterface(kInterface).withArguments(method, errorName);
    }

    // The argument types make up the D-Bus signature, here "ssni", which the fake's method must
    // match. The port is a signed 16-bit number, so 50000 travels as -15536.
    void announce(const std::string &service, const std::string &pin, int16_t port, int32_t flags)
    {
        m_control->callMethod("Announce")
            .onInterface(kInterface)
            .withArguments(service, pin, port, flags);
    }

private:
    static constexpr const char *kInterface = "com.vantor.test.FakeMeshkeeper";
    // Declared before the proxies, which refer to it: members are destroyed in reverse order, so
    // the connection outlives both.
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IProxy> m_control;
    std::unique_ptr<sdbus::IProxy> m_bus;
};
