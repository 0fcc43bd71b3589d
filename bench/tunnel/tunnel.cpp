// tunnel: TCP throughput (iperf3) between two network namespaces joined by veth, all in
// one run: through Burrowd's tunnel to phonesim's tunnel end (a Wi-Fi phone on the DTLS
// path; a USB phone's plain UDP path is printed too), through wireguard-go (a TUN device
// in each namespace) and over the raw veth. Prints each rate, ours/raw (the distance to
// what the link itself carries) and, last, "ratio: <ours / wireguard-go>". The IP
// fragments each side created during our runs (nstat's IpFragCreates and
// Ip6FragCreates) are printed too; the run fails when there were any.
//
//   tunnel [--seconds N]
//
// Needs root: the process moves into a network namespace of its own (the desk, with
// Burrowd and its TAP device) and makes the phone's. Every child is gone before the
// figures are printed.

#include "TunnelAddress.h"
#include "base/Folders.h"
#include "base/Wait.h"
#include "burrowd/ApiClient.h"
#include "burrowd/ProcessSupport.h"
#include "burrowd/TestSupport.h"
#include "zeldnssd/scripted.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace burrowd;
using namespace burrowd::test;
using namespace std::chrono_literals;

namespace {

// The two ends of the veth pair. The raw run uses them directly, while both tunnels send their
// packets between them.
constexpr const char *kDeskIp = "10.79.0.1";
constexpr const char *kPhoneIp = "10.79.0.2";
// phonesim listens on this port and the DNS-SD record names it, so both must use the same
// constant.
constexpr const char *kTunnelPort = "7443";
// Addresses inside the WireGuard tunnel. They lie in a network of their own, so traffic to them
// goes through the WireGuard devices and not straight over the veth.
constexpr const char *kWgDeskIp = "10.80.0.1";
constexpr const char *kWgPhoneIp = "10.80.0.2";

// The receiver's rate of one iperf3 run in Mbit/s, 0 when it failed.
double Iperf(const std::string &host, int seconds, std::string *error = nullptr)
{
    std::string out;
    // "-f m" fixes the unit the parser below looks for. The connect timeout of 3 s lets a probe of
    // a path that is not up yet return soon, so that callers can try again.
    const int code = Command({"/usr/bin/iperf3", "-c", host, "-t", std::to_string(seconds), "-f",
                              "m", "--connect-timeout", "3000"},
                             {}, &out);
    std::istringstream lines(out);
    std::string line;
    while (code == 0 && std::getline(lines, line)) {
        const size_t unit = line.find(" Mbits/sec");
        if (unit == std::string::npos || line.find("receiver") == std::string::npos)
            continue;
        // From "... 9432 Mbits/sec   receiver" this takes the text between the last space before
        // the unit and the unit itself: "9432". Interval lines and the sender's total are passed
        // over above, since they lack the word "receiver".
        const size_t start = line.rfind(' ', unit - 1);
        return std::atof(line.substr(start + 1, unit - start - 1).c_str());
    }
    // Also reached when iperf3 ended with 0 but printed no receiver line. On success the caller's
    // text is left as it was.
    if (error)
        *error = out.empty() ? "iperf3 ended with " + std::to_string(code) : out;
    return 0;
}

// A curve25519 key pair as WireGuard writes keys: base64 of the 32 raw bytes.
bool MakeKeyPair(std::string &privateKey, std::string &publicKey)
{
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    // Stops at the first step that fails; key then stays null, which the free calls below accept.
    const bool made =
        context && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1;
    EVP_PKEY_CTX_free(context);
    unsigned char raw[2][32];
    size_t lengths[2] = {32, 32};
    const bool read = made && EVP_PKEY_get_raw_private_key(key, raw[0], &lengths[0]) == 1 &&
                      EVP_PKEY_get_raw_public_key(key, raw[1], &lengths[1]) == 1;
    EVP_PKEY_free(key);
    if (!read)
        return false;
    // 32 bytes become 44 base64 characters and a closing NUL, 45 bytes in all, so 48 are enough.
    // The NUL is what lets the buffers be assigned as C strings below.
    unsigned char text[2][48];
    EVP_EncodeBlock(text[0], raw[0], 32);
    EVP_EncodeBlock(text[1], raw[1], 32);
    privateKey = reinterpret_cast<char *>(text[0]);
    publicKey = reinterpret_cast<char *>(text[1]);
    return true;
}

// The IPv4 and IPv6 fragments the kernel of this namespace (or the command prefix's) has
// created so far; -1 when nstat gave no count.
long FragmentsCreated(const std::vector<std::string> &prefix = {})
{
    std::vector<std::string> args = prefix;
    // -a asks for absolute values, -s keeps nstat from updating its history, and -z lists counters
    // that are zero. Without -z a run free of fragments would show no counters and be taken for a
    // failed count.
    for (const char *arg : {"/usr/bin/nstat", "-asz", "IpFragCreates", "Ip6FragCreates"})
        args.emplace_back(arg);
    std::string out;
    if (Command(args, {}, &out) != 0)
        return -1;
    std::istringstream lines(out);
    std::string name;
    long value = 0, total = 0;
    int seen = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // Lines without a name followed by a number, such as the heading, drop out here.
        if (fields >> name >> value && (name == "IpFragCreates" || name == "Ip6FragCreates")) {
            total += value;
            ++seen;
        }
    }
    // Both counters must have been found: 3 and 0 give 3, while a single one gives -1, so that
    // half a count never passes for a full one.
    return seen == 2 ? total : -1;
}

// -1 is kept apart from 0 because main accepts only 0: a run that could not be counted fails just
// like one with fragments.
struct Fragments
{
    long desk = -1, phone = -1; // created during the run, -1: not counted
};

// Rates in Mbit/s. Measure fills them in order, and 0 means that a step failed or was never
// reached.
struct Figures
{
    double raw = 0, dtls = 0, udp = 0, wireguard = 0;
    Fragments dtlsFragments, udpFragments;
};

// Both namespaces, Burrowd and the iperf3 server; each measurement adds what it needs.
class Bench
{
public:
    explicit Bench(int seconds) : seconds_(seconds) {}
    // Stops everything before it deletes anything. All kept children get SIGTERM first and are
    // waited for afterwards, so they shut down side by side.
    ~Bench()
    {
        phone_.reset();
        for (auto &child : children_)
            child->Signal(SIGTERM);
        for (auto &child : children_) {
            int code = 0;
            // A child that does not end within ten seconds is killed, and the second wait then
            // collects it.
            if (!child->Wait(code, 10s)) {
                child->Signal(SIGKILL);
                child->Wait(code);
            }
        }
        client_.reset();
        children_.clear();
        // The phone's namespace is let go only after the processes that ran in it have ended.
        phoneSide_.holder.reset();
        Command({"/bin/rm", "-rf", home_});
        Command({"/bin/rm", "-rf", sockets_});
        if (const char *data = std::getenv("VANTOR_PROGRAMDATA"))
            Command({"/bin/rm", "-rf", data});
    }

    bool Start(std::string &error)
    {
        // Turns off duplicate address detection, which would hold back new IPv6 addresses for a
        // moment. The process is already in its own network namespace, so the host's settings stay
        // untouched. "default" counts for devices made later, so this comes before the veth pair.
        std::ofstream("/proc/sys/net/ipv6/conf/all/accept_dad") << "0";
        std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0";
        if (!phoneSide_.Create(kDeskIp, kPhoneIp)) {
            error = "the phone's namespace did not come up";
            return false;
        }
        // One server for all measurements: bound to "::" it takes the IPv4 connections of the raw
        // and WireGuard runs as well as the IPv6 ones through our tunnel. --forceflush makes its
        // "listening" line reach the pipe at once for the wait below.
        ChildProcess &server =
            Keep(phoneSide_.In({"/usr/bin/iperf3", "-s", "--forceflush", "-B", "::"}));
        if (!testsupport::waitUntil(
                [&] { return server.Output().find("listening") != std::string::npos; })) {
            error = "iperf3 did not listen in the phone's namespace";
            return false;
        }
        // Creates the setup file empty; the phones are announced later through the control socket.
        std::ofstream(home_ + "/dnssd.setup");
        mkdir((home_ + "/run").c_str(), 0755);
        // Burrowd keeps its data and run folders inside the temporary folder, and both D-Bus
        // addresses name a socket nobody creates, so it cannot reach the machine's own buses.
        ChildProcess &burrowd = Keep({BURROWD},
                                     {{"VANTOR_PROGRAMDATA", ProgramData()},
                                      {"VANTOR_RUNDIR", home_ + "/run"},
                                      {"ZELDNSSD_SCRIPTED", Control()},
                                      {"ZELDNSSD_SCRIPTED_SETUP", home_ + "/dnssd.setup"},
                                      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home_ + "/none"},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_ + "/none"},
                                      {"NOTIFY_SOCKET", ""}},
                                     home_);
        const std::string rendezvous = home_ + "/run/burrowd/_zel_vtlib";
        struct stat st;
        // The wait also ends when Burrowd dies, so a crash at startup is reported at once and not
        // after the timeout. That is why it has to be asked once more whether it still runs.
        if (!testsupport::waitUntil(
                [&] { return stat(rendezvous.c_str(), &st) == 0 || !burrowd.Running(); }) ||
            !burrowd.Running()) {
            error = "Burrowd did not start (see " + home_ + "/err.txt)";
            return false;
        }
        // A client of root's: root's context and its trusted folder exist from now on.
        client_ = std::make_unique<ApiClient>();
        if (!client_->ConnectByRendezvous(rendezvous) || !client_->Greeting()) {
            error = "Burrowd's local API did not answer";
            return false;
        }
        return true;
    }

    double Raw(std::string &error) { return Iperf(kPhoneIp, seconds_, &error); }

    // A phone of that path announced by DNS-SD at its veth address, trusted by root;
    // measured once a short run gets through.
    double Ours(const std::string &path, Fragments &fragments, std::string &error)
    {
        // The phone of the previous path must be gone first, because the new one uses the same
        // address and ports.
        phone_.reset();
        // Gives each phone its own certificate file, host name and device: the first is phone1
        // with ps1, the second phone2 with ps2.
        const std::string number = std::to_string(++phones_);
        const std::string certificate = home_ + "/phone" + number + ".pem";
        // Each side needs the other's certificate: phonesim reads Burrowd's self-cert.pem here and
        // writes its own to the file that is copied into the trusted folder below.
        phone_ = std::make_unique<ChildProcess>(
            phoneSide_.In({PHONESIM, "--address", kPhoneIp, "--port", "0", "--http-port", "8081",
                           "--tunnel-listen", kTunnelPort, "--tunnel-path", path,
                           "--tunnel-desktop-cert", Tetherkit() + "/self-cert.pem",
                           "--tunnel-cert-out", certificate, "--tunnel-device", "ps" + number}));
        std::string out;
        if (!testsupport::waitUntil([&] {
                out = phone_->Output();
                return out.find("phonesim listening") != std::string::npos || !phone_->Running();
            }) ||
            !phone_->Running()) {
            error = "phonesim did not start: " + out;
            return 0;
        }
        const std::string label = "phonesim tunnel address ";
        // From a line "phonesim tunnel address fd00::2" this cuts out "fd00::2", up to the end of
        // the line or of the output. If the label is missing the address stays empty, and
        // inet_pton turns it down.
        const size_t at = out.find(label);
        const std::string address =
            at == std::string::npos
                ? std::string()
                : out.substr(at + label.size(), out.find('\n', at) - at - label.size());
        Ipv6Address bytes{};
        if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
            error = "phonesim named no tunnel address";
            return 0;
        }
        // The stream is a temporary and closes at the end of the statement, so the certificate is
        // complete on disk before the phone is announced. Folder 0 is that of root's user id.
        std::ofstream(Tetherkit() + "/users/0/trusted/phone" + number + ".pem")
            << ReadWholeFile(certificate);
        zeldnssd::scripted::ControlClient control(Control());
        // The host gets its address before the service instance that refers to it is added.
        if (!control.Ok("add-address host=phone" + number + " address=" + kPhoneIp) ||
            !control.Ok("add-instance name=" + MakeTunnelHostName(bytes) +
                        " type=_tunnel._tcp host=phone" + number + " port=" + kTunnelPort)) {
            error = "the scripted DNS-SD world refused the phone";
            return 0;
        }
        // Repeats runs of one second for up to a minute until the tunnel is up. These probes come
        // before the counters are read, so neither connecting nor probing counts toward the rate
        // or the fragments.
        if (!testsupport::waitUntil([&] { return Iperf(address, 1) > 0; }, 60s)) {
            error = "nothing got through the tunnel to " + address;
            return 0;
        }
        // The counters only ever grow, so each side is read right before and right after the timed
        // run and the difference is kept. An empty command given to In() yields just the prefix
        // that enters the phone's namespace.
        const long deskBefore = FragmentsCreated();
        const long phoneBefore = FragmentsCreated(phoneSide_.In({}));
        const double rate = Iperf(address, seconds_, &error);
        const long deskAfter = FragmentsCreated();
        const long phoneAfter = FragmentsCreated(phoneSide_.In({}));
        // Both readings must have worked; otherwise the count stays at -1.
        if (deskBefore >= 0 && deskAfter >= 0)
            fragments.desk = deskAfter - deskBefore;
        if (phoneBefore >= 0 && phoneAfter >= 0)
            fragments.phone = phoneAfter - phoneBefore;
        return rate;
    }

    // wireguard-go in each namespace, each with a TUN device and the other as its peer.
    double WireGuard(std::string &error)
    {
        std::string deskPrivate, deskPublic, phonePrivate, phonePublic;
        if (!MakeKeyPair(deskPrivate, deskPublic) || !MakeKeyPair(phonePrivate, phonePublic)) {
            error = "no curve25519 keys";
            return 0;
        }
        // Keeps wireguard-go in the foreground, so that the child we hold is the running program
        // itself and the destructor's signals reach it.
        const std::map<std::string, std::string> env{{"WG_PROCESS_FOREGROUND", "1"}};
        Keep({"/usr/bin/wireguard-go", "-f", "wgdesk"}, env);
        Keep(phoneSide_.In({"/usr/bin/wireguard-go", "-f", "wgphone"}), env);
        // The two rows mirror each other: each end has its own private key and the public key of
        // the other, and one end's port is the other's peerPort. A change in one row needs its
        // counterpart in the other.
        const struct
        {
            std::string device, privateKey, port, peer, peerIp, peerPort, ip;
            bool phone;
        } ends[] = {
            {"wgdesk", deskPrivate, "51820", phonePublic, kPhoneIp, "51821", kWgDeskIp, false},
            {"wgphone", phonePrivate, "51821", deskPublic, kDeskIp, "51820", kWgPhoneIp, true},
        };
        for (const auto &end : ends) {
            // Runs a command in the namespace this end lives in: the phone's through the prefix,
            // the desk's as it is.
            const auto in = [&](std::vector<std::string> args) {
                return end.phone ? phoneSide_.In(args) : args;
            };
            // wg show succeeds only once wireguard-go has created the device; setting it up
            // earlier would fail.
            if (!testsupport::waitUntil([&] {
                    return Command(in({"/usr/bin/wg", "show", end.device})) == 0;
                })) {
                error = "wireguard-go made no " + end.device;
                return 0;
            }
            // wg takes the private key from a file and not as an argument. The inner block closes
            // the file before wg reads it.
            const std::string keyFile = home_ + "/" + end.device + ".key";
            {
                std::ofstream(keyFile) << end.privateKey << "\n";
            }
            chmod(keyFile.c_str(), 0600);
            const std::string otherIp = end.phone ? kWgDeskIp : kWgPhoneIp;
            if (Command(in({"/usr/bin/wg", "set", end.device, "listen-port", end.port,
                            "private-key", keyFile, "peer", end.peer, "allowed-ips",
                            otherIp + "/32", "endpoint", end.peerIp + ":" + end.peerPort})) != 0 ||
                Command(in({"/sbin/ip", "addr", "add", end.ip + "/24", "dev", end.device})) != 0 ||
                Command(in({"/sbin/ip", "link", "set", end.device, "up"})) != 0) {
                error = "setting up " + end.device + " failed";
                return 0;
            }
        }
        if (!testsupport::waitUntil([&] { return Iperf(kWgPhoneIp, 1) > 0; }, 60s)) {
            error = "nothing got through wireguard-go";
            return 0;
        }
        return Iperf(kWgPhoneIp, seconds_, &error);
    }

private:
    // The reference stays valid when more children are added: a growing vector moves the pointers,
    // not the processes they own.
    ChildProcess &Keep(const std::vector<std::string> &args,
                       const std::map<std::string, std::string> &env = {},
                       const std::string &folder = std::string())
    {
        children_.push_back(std::make_unique<ChildProcess>(args, env, folder));
        return *children_.back();
    }
    std::string ProgramData() const { return home_ + "/programdata"; }
    std::string Control() const { return sockets_ + "/dnssd.sock"; }
    // Must match the place where Burrowd keeps its certificates below its data folder, since Ours
    // both reads and writes there.
    std::string Tetherkit() const { return ProgramData() + "/Zelwerk/Tunnel Manager/tetherkit"; }

    int seconds_;
    std::string home_ = MakeTempFolder("tunnel-bench");
    std::string sockets_ = testsupport::MakeSocketFolder("tunnel-bench");
    PhoneNamespace phoneSide_;
    std::vector<std::unique_ptr<ChildProcess>> children_;
    // Kept apart from children_ because Ours replaces it between measurements, while the others
    // run until the end.
    std::unique_ptr<ChildProcess> phone_;
    std::unique_ptr<ApiClient> client_;
    int phones_ = 0;
};

// Each step runs only if the one before gave a rate, so error tells of the first failure and later
// figures stay 0. The bench is a local, so its destructor has ended every child before main
// prints.
bool Measure(int seconds, Figures &figures, std::string &error)
{
    Bench bench(seconds);
    if (!bench.Start(error))
        return false;
    figures.raw = bench.Raw(error);
    if (figures.raw > 0)
        figures.dtls = bench.Ours("wifi", figures.dtlsFragments, error);
    if (figures.dtls > 0)
        figures.udp = bench.Ours("usb", figures.udpFragments, error);
    if (figures.udp > 0)
        figures.wireguard = bench.WireGuard(error);
    return figures.wireguard > 0;
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: tunnel [--seconds N]\n");
            return 2;
        }
    }
    // A value that is no number becomes 0 in atoi and is turned down here too.
    if (seconds < 1 || seconds > 20) {
        std::fprintf(stderr, "--seconds takes 1 to 20\n");
        return 2;
    }
    // Has to come before any setup: every device, address and setting made from here on belongs to
    // the new namespace and vanishes with it.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "tunnel: needs root for its network namespaces\n");
        return 1;
    }
    for (const char *tool : {"/usr/bin/iperf3", "/usr/bin/wireguard-go", "/usr/bin/wg"})
        if (access(tool, X_OK) != 0) {
            std::fprintf(stderr, "tunnel: %s is missing (scripts/install-deps installs it)\n",
                         tool);
            return 1;
        }
    // A new network namespace starts with its loopback device down.
    Command({"/sbin/ip", "link", "set", "lo", "up"});

    Figures figures;
    std::string error;
    // The figures are printed even after a failure; steps that were not reached show 0 and their
    // fragment counts -1.
    const bool measured = Measure(seconds, figures, error);
    if (!measured)
        std::fprintf(stderr, "tunnel: %s\n", error.c_str());
    std::printf("iperf3 TCP, %d s each, Mbit/s at the receiver\n", seconds);
    std::printf("%-34s %10.0f\n", "raw veth", figures.raw);
    std::printf("%-34s %10.0f\n", "ours, DTLS path (Wi-Fi phone)", figures.dtls);
    std::printf("%-34s %10.0f\n", "ours, plain UDP path (USB phone)", figures.udp);
    std::printf("%-34s %10.0f\n", "wireguard-go", figures.wireguard);
    std::printf("IP fragments created (desk, phone): DTLS path %ld, %ld; plain UDP path %ld, %ld\n",
                figures.dtlsFragments.desk, figures.dtlsFragments.phone,
                figures.udpFragments.desk, figures.udpFragments.phone);
    bool fragmentFree = true;
    // All four counts must be exactly 0, so an uncounted side fails the run as well.
    for (const Fragments &f : {figures.dtlsFragments, figures.udpFragments})
        fragmentFree = fragmentFree && f.desk == 0 && f.phone == 0;
    if (measured && !fragmentFree)
        std::fprintf(stderr, "tunnel: the tunnel's packets were fragmented (or not counted)\n");
    // Both ratios use the DTLS path; the plain UDP rate is only printed. 5000 of 20000 Mbit/s
    // gives 0.250, and a missing divisor gives 0 instead of a division by zero.
    std::printf("ours/raw: %.3f\n", figures.raw > 0 ? figures.dtls / figures.raw : 0.0);
    std::printf("ratio: %.3f\n", figures.wireguard > 0 ? figures.dtls / figures.wireguard : 0.0);
    return measured && fragmentFree ? 0 : 1;
}
