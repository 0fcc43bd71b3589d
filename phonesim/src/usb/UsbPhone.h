#pragma once

#include "PhoneAttachment.h"
#include "UsbOptions.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace phonesim {

// The phone's USB presence: attached to the USB device manager with the
// properties a phone has, detached and attached again on SIGUSR1 and
// SIGUSR2, and an echo on every channel a desktop opens, after the password
// when one is set.
class UsbPhone
{
public:
    UsbPhone(UsbOptions options, int httpsPort);
    ~UsbPhone();

    // Call before any thread starts, so that only the phone's own thread
    // takes SIGUSR1 and SIGUSR2.
    static void blockControlSignals();

    // Told each plug-in (true) and unplugging (false) by signal, on the phone's thread.
    void setAttachWatcher(std::function<void(bool)> watcher) { m_watcher = std::move(watcher); }
    bool start(std::string &error);
    bool attach(std::string &error);
    bool detach(std::string &error);

    usbdevmgr::PropertyList properties() const;
    std::string pin() const { return m_pin; }

private:
    bool openChannel(const std::string &name, bool redirectPwd, int fd);
    void serveChannel(int fd, const std::string &name, bool redirectPwd) const;
    // Packets that come before the password's answer wait in `early`.
    bool checkPassword(int fd, bool redirectPwd, std::vector<std::vector<uint8_t>> &early) const;
    void signalLoop();

    const UsbOptions m_options;
    const int m_httpsPort;
    std::string m_pin;
    std::string m_p2pAddress;
    std::string m_guid;
    std::unique_ptr<usbdevmgr::PhoneAttachment> m_attachment;
    std::mutex m_mutex;
    bool m_attached = false;
    std::function<void(bool)> m_watcher;
    uint64_t m_device = 0;
};

} // namespace phonesim
