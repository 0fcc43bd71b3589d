#pragma once

// The Wi-Fi monitor: traces the state of the host's wireless interfaces as
// NetworkManager tells it on the system bus. Once started it reports every Wi-Fi
// device once, then each device whose connection completes (state "activated") or
// ends (state "disconnected"), with its interface, its product description, its state
// and, when connected, the access point's SSID and signal strength; and the type of
// the primary connection whenever it changes. Signals from anyone but the owner of
// NetworkManager's name are ignored. Without a system bus or without NetworkManager on
// it the monitor traces that once and reports nothing. It only traces.

#include <cstdint>
#include <memory>
#include <string>

namespace burrowd {

// The state of a wireless interface, in the numbering the traces use:
// 0 "Not ready", 1 "Connected", 2 "First node in a ad hoc network", 3 "Disconnecting",
// 4 "Not connected", 5 "Attempting to associate with a network", 6 "Auto configuration
// is discovering settings for the network", 7 "In process of authenticating".
// From a NetworkManager device state and the wireless mode (1: ad hoc).
uint32_t WifiStateOf(uint32_t deviceState, uint32_t mode);
// The text of a state index; "Unknown state" for any other number.
const char *WifiStateText(uint32_t state);

class WifiMonitor
{
public:
    WifiMonitor();
    ~WifiMonitor(); // stops the monitor's thread
    WifiMonitor(const WifiMonitor &) = delete;
    WifiMonitor &operator=(const WifiMonitor &) = delete;

    // Connects to the system bus and starts the monitor's thread ("Wifi Monitor
    // Thread"), which looks for NetworkManager and reports. False (traced) when there
    // is no system bus or no thread.
    bool Start();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The monitor of the tunnel engine, running until the process ends.
void StartWifiMonitor();

} // namespace burrowd
