/*
 * Plays one phone towards the USB device manager. The constructor settles pin, address and GUID
 * once; properties() turns them and the options into the list that attach() hands over. After
 * start() a detached thread waits for the two signals and calls detach() or attach(), which share
 * m_attached and m_device under m_mutex. Each channel the device manager opens gets a detached
 * thread of its own, which asks for the password when one is set and then echoes data packets
 * until receiving or sending fails.
 */
#include "UsbPhone.h"

#include "ChannelProtocol.h"
#include "DeviceManagerNames.h"
#include "Log.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace phonesim {

namespace {

// 16 divides the generator's range evenly, so the remainder favours no digit.
std::string randomHex(std::mt19937_64 &random, int digits)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i)
        out += kDigits[random() % 16];
    return out;
}

// The buffer starts at the largest size any digest can have and is cut to the length reported, 20
// bytes for SHA-1.
std::vector<uint8_t> sha1(const std::string &text)
{
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr);
    digest.resize(length);
    return digest;
}

} // namespace

UsbPhone::UsbPhone(UsbOptions options, int httpsPort)
    : m_options(std::move(options)), m_httpsPort(httpsPort)
{
    std::random_device seed;
    // Two draws of the device fill the upper and lower half of the 64-bit seed.
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
    m_pin = m_options.pin;
    if (m_pin.empty()) {
        // Draws again while the first digit is 0: the pin is also sent as a number, where
        // "0012ab34" would lose its zeros and read 12AB34.
        do
            m_pin = randomHex(random, 8);
        while (m_pin[0] == '0');
    }
    // Applies to a given pin too; its numeric value stays the same, as stoul reads either case.
    std::transform(m_pin.begin(), m_pin.end(), m_pin.begin(), ::toupper);
    m_p2pAddress = m_options.p2pAddress;
    // Gives a form such as fd3a:91c0:07be::5d12, the two random digits completing the first group.
    if (m_p2pAddress.empty())
        m_p2pAddress = "fd" + randomHex(random, 2) + ":" + randomHex(random, 4) + ":" +
                       randomHex(random, 4) + "::" + randomHex(random, 4);
    m_guid = m_options.guid;
    if (m_guid.empty())
        m_guid = "{" + randomHex(random, 8) + "-" + randomHex(random, 4) + "-" +
                 randomHex(random, 4) + "-" + randomHex(random, 4) + "-" + randomHex(random, 12) +
                 "}";
}

UsbPhone::~UsbPhone() = default;

void UsbPhone::blockControlSignals()
{
    // Threads inherit the mask of the thread that creates them. Unblocked, either signal would by
    // default end the process; blocked, it stays pending until sigwait takes it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Starts from the built-in properties, then applies the options' replacements and additions, then
// the omissions. The pin has to be hexadecimal, as stoul throws otherwise.
usbdevmgr::PropertyList UsbPhone::properties() const
{
    in_addr ipv4{};
    inet_pton(AF_INET, m_options.ipv4Address.c_str(), &ipv4);
    // The address's bytes in memory are the address in network order.
    uint32_t ipv4Value = 0;
    std::memcpy(&ipv4Value, &ipv4, 4);
    // Only a negative port falls back to the HTTPS port; a given 0 is kept.
    const uint32_t port =
        static_cast<uint32_t>(m_options.p2pPort >= 0 ? m_options.p2pPort : m_httpsPort);

    usbdevmgr::PropertyList list = {
        {"VTPIN", static_cast<uint32_t>(std::stoul(m_pin, nullptr, 16))},
        {"OSVersion", m_options.osVersion},
        {"P2PAddress", m_p2pAddress},
        {"ipv4address", ipv4Value},
        {"P2PPort", port},
        {"GUID", m_guid},
    };
    for (const auto &[name, text] : m_options.properties) {
        usbdevmgr::PropertyValue value;
        std::string error;
        usbdevmgr::parsePropertyValue(text, value, error); // checked with the options
        // Names must match exactly. A replaced entry keeps its place, and of two options with the
        // same name the later one wins.
        auto same = std::find_if(list.begin(), list.end(),
                                 [&name = name](const auto &entry) { return entry.first == name; });
        if (same != list.end())
            same->second = value;
        else
            list.emplace_back(name, value);
    }
    // Runs last, so a name both set and omitted is left out.
    for (const std::string &name : m_options.omitted)
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&name](const auto &entry) { return entry.first == name; }),
                   list.end());
    return list;
}

// The channel and signal threads keep using this object and are never joined, so it has to outlive
// them.
bool UsbPhone::start(std::string &error)
{
    usbdevmgr::PhoneAttachment::Handlers handlers;
    handlers.openChannel = [this](uint64_t, const std::string &name, bool redirectPwd, int fd) {
        return openChannel(name, redirectPwd, fd);
    };
    handlers.reset = [](uint64_t device) {
        logLine("usb: reset of device " + std::to_string(device));
    };
    m_attachment = std::make_unique<usbdevmgr::PhoneAttachment>(handlers);
    // An unplugged phone only connects here and leaves the attaching to the signal thread, which
    // starts after the last step that can fail.
    if (!m_attachment->connect(error) || (!m_options.unplugged && !attach(error)))
        return false;
    std::thread([this] { signalLoop(); }).detach();
    return true;
}

// Succeeds without asking the device manager when already attached. m_attached changes only after
// success, so a failed attempt can be repeated.
bool UsbPhone::attach(std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_attached)
        return true;
    if (!m_attachment->attach(properties(), m_options.redirectPwd, m_device, error))
        return false;
    m_attached = true;
    logLine("usb: attached as device " + std::to_string(m_device) + " pin " + m_pin);
    return true;
}

bool UsbPhone::detach(std::string &error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_attached)
        return true;
    // rfind from position 0 tests whether the error begins with the code, whatever text follows.
    // Other errors leave the phone marked as attached, so the next SIGUSR1 tries again.
    if (!m_attachment->detach(m_device, error)) {
        // A device manager that ended and was started again knows no phone
        // of its predecessor's: the phone is unplugged already.
        if (error.rfind(usbdevmgr::kErrorNoSuchDevice, 0) != 0)
            return false;
        logLine("usb: the device manager had forgotten device " + std::to_string(m_device));
    }
    m_attached = false;
    logLine("usb: detached");
    return true;
}

void UsbPhone::signalLoop()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    for (;;) {
        int signal = 0;
        // Signals of one kind do not queue: two SIGUSR1 that arrive before this call takes the
        // first count as one.
        if (sigwait(&set, &signal) != 0)
            continue;
        std::string error;
        // Asking for the state the phone is already in also succeeds, so the watcher may hear the
        // same value twice. It is read without the lock and has to be set before start().
        const bool ok = signal == SIGUSR1 ? detach(error) : attach(error);
        if (!ok)
            logLine("usb: " + error);
        else if (m_watcher)
            m_watcher(signal != SIGUSR1);
    }
}

bool UsbPhone::openChannel(const std::string &name, bool redirectPwd, int fd)
{
    logLine("usb: channel \"" + name + "\" opened" + (redirectPwd ? " (password redirected)" : ""));
    // The thread takes over fd and closes it. The name is copied because the thread can outlast
    // this call.
    std::thread([this, fd, name, redirectPwd] { serveChannel(fd, name, redirectPwd); }).detach();
    return true;
}

bool UsbPhone::checkPassword(int fd, bool redirectPwd,
                             std::vector<std::vector<uint8_t>> &early) const
{
    using namespace usbdevmgr::channel;
    PasswordRequest request;
    request.value1 = 1;
    request.value2 = 2;
    // A redirected password is asked for in plain form whatever the option says: with redirectPwd
    // set, "extended" still gives kPasswordPlain.
    request.form = redirectPwd || m_options.passwordForm == "plain" ? kPasswordPlain
                   : m_options.passwordForm == "extended"           ? kPasswordDigestExtended
                                                                    : kPasswordDigest;
    const std::vector<uint8_t> payload = encode(request);
    if (!sendPacket(fd, kPasswordRequest, payload.data(), payload.size()))
        return false;
    std::vector<uint8_t> buffer(kMaxPayload);
    for (;;) {
        uint8_t kind = 0;
        const long got = receivePacket(fd, kind, buffer.data(), buffer.size());
        if (got < 0)
            return false;
        // Copied out, since the next packet overwrites the buffer.
        if (kind == kData)
            early.emplace_back(buffer.begin(), buffer.begin() + got);
        if (kind != kPasswordAnswer)
            continue;
        Answer answer;
        if (!decode(buffer.data(), static_cast<size_t>(got), answer))
            return false;
        // Both digest forms are compared with the SHA-1 of the password, the plain form with its
        // bytes. A negative result is a refusal even if the bytes match.
        const std::vector<uint8_t> expected =
            request.form == kPasswordPlain
                ? std::vector<uint8_t>(m_options.password.begin(), m_options.password.end())
                : sha1(m_options.password);
        return answer.result >= 0 && answer.bytes == expected;
    }
}

void UsbPhone::serveChannel(int fd, const std::string &name, bool redirectPwd) const
{
    using namespace usbdevmgr::channel;
    std::vector<std::vector<uint8_t>> early;
    if (!m_options.password.empty() && !checkPassword(fd, redirectPwd, early)) {
        logLine("usb: channel \"" + name + "\": wrong password, closed");
        ::close(fd);
        return;
    }
    size_t packets = 0;
    // Echoed before anything new is read, which keeps the desktop's packets in order.
    for (const auto &packet : early)
        if (sendPacket(fd, kData, packet.data(), packet.size()))
            ++packets;
    std::vector<uint8_t> buffer(kMaxPayload);
    for (;;) {
        uint8_t kind = 0;
        const long got = receivePacket(fd, kind, buffer.data(), buffer.size());
        // Only a negative length ends the channel; an empty data packet has length 0 and is echoed
        // like the others.
        if (got < 0)
            break;
        if (kind == kData) {
            if (!sendPacket(fd, kData, buffer.data(), static_cast<size_t>(got)))
                break;
            ++packets;
        }
    }
    logLine("usb: channel \"" + name + "\" closed after " + std::to_string(packets) + " packets");
    ::close(fd);
}

} // namespace phonesim
