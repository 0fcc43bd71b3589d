// Power events: logind's PrepareForSleep on a private system bus becomes Burrowd's
// suspend and resume; the same signal from anyone but logind's name owner is ignored.

#include "ServiceShell.h"
#include "ServiceTraces.h"
#include "TraceLogger.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <fstream>

using namespace burrowd;
using namespace burrowd::test;

namespace {

// Checks the power watcher against a throwaway message bus. The test starts its own dbus-daemon,
// points the system bus address at it, and only then calls WatchPowerEvents. Two plain client
// connections send the same signal, one of them after taking logind's name. The watcher runs in
// the test's own process, so its reactions are read back by flushing and decoding this process's
// trace.
sd_bus *Connect(const std::string &address)
{
    sd_bus *bus = nullptr;
    EXPECT_GE(sd_bus_new(&bus), 0);
    EXPECT_GE(sd_bus_set_address(bus, address.c_str()), 0);
    EXPECT_GE(sd_bus_set_bus_client(bus, 1), 0);
    EXPECT_GE(sd_bus_start(bus), 0);
    return bus;
}

void EmitPrepareForSleep(sd_bus *bus, bool sleeping)
{
    EXPECT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", static_cast<int>(sleeping)),
              0);
    sd_bus_flush(bus);
}

// Decodes the whole file on every call, so records add up over the test and a later call returns
// the earlier ones too.
std::vector<DecodedTraceRecord> OwnTrace()
{
    TraceLogger::Instance().Flush();
    return DecodeTraceFile(TraceLogger::Instance().FilePath()).records;
}

} // namespace

TEST(PowerEvents, LogindsSleepAndResumeAreTracedAndOthersIgnored)
{
    const std::string home = MakeTempFolder("bus");
    std::ofstream(home + "/system.conf") << kPrivateSystemBusConfig;
    ChildProcess daemon({"/usr/bin/dbus-daemon", "--config-file=" + home + "/system.conf",
                         "--nofork", "--print-address=1"});
    std::string address;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::string output = daemon.Output();
        const size_t newline = output.find('\n');
        // The address is taken only once its line is complete; half a line would give a truncated
        // address.
        if (newline != std::string::npos)
            address = output.substr(0, newline);
        return !address.empty();
    }));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    ASSERT_TRUE(WatchPowerEvents());

    sd_bus *impostor = Connect(address);
    sd_bus *logind = Connect(address);
    ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);
    // This is a resume, so if it were accepted, the list of types below would hold an extra
    // kPowerResumeAutomatic.
    EmitPrepareForSleep(impostor, false);
    ASSERT_TRUE(testsupport::waitUntil(
        [] { return !RecordsOf(OwnTrace(), traces::kPowerSignalIgnored).empty(); }));
    EmitPrepareForSleep(logind, true);
    EmitPrepareForSleep(logind, false);
    // The resume is sent last on the same connection, so the suspend was delivered before it.
    ASSERT_TRUE(testsupport::waitUntil(
        [] { return !RecordsOf(OwnTrace(), traces::kResumeNoTunnel).empty(); }));

    std::vector<uint32_t> types;
    for (const auto &record : RecordsOf(OwnTrace(), traces::kPowerEvent))
        types.push_back(static_cast<uint32_t>(std::stoul(LongArguments(record, "vvs").at(1))));
    EXPECT_EQ(types, (std::vector<uint32_t>{kPowerSuspend, kPowerResumeAutomatic}));
    sd_bus_flush_close_unref(impostor);
    sd_bus_flush_close_unref(logind);
}
