// phonesim: the simulated phone. Serves the phone's web server over HTTPS with
// client certificates: its web applications, pages, file downloads and
// uploads, and faults on request.

#include "Certificates.h"
#include "Faults.h"
#include "FaultsEndpoint.h"
#include "Log.h"
#include "Options.h"
#include "Router.h"
#include "Server.h"
#include "endpoints/DiscoveryEndpoint.h"
#include "endpoints/EchoEndpoint.h"
#include "endpoints/FilesEndpoint.h"
#include "endpoints/LoginEndpoint.h"
#include "endpoints/ManualPairingEndpoint.h"
#include "endpoints/PagesEndpoint.h"
#include "endpoints/PairingServer.h"
#include "endpoints/PushBrokerEndpoint.h"
#include "endpoints/Recorders.h"
#include "endpoints/RenewalEndpoint.h"
#include "endpoints/SessionTokens.h"
#include "endpoints/WebAppsEndpoint.h"
#include "sip/PhoneSip.h"
#include "tunnel/PhoneTunnel.h"
#include "tunnel/TunnelEndpoint.h"
#include "usb/UsbPhone.h"
#include "wan/WanEnds.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace phonesim;

namespace {

int fail(const std::string &message)
{
    std::cerr << "phonesim: " << message << std::endl;
    return 2;
}

// Phones have names of their own; two phones of one name confuse the trust
// stores that keep certificates by their subject names.
std::string uniqueName()
{
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    return std::string("phonesim-") + suffix;
}

bool loadIdentity(const Options &options, KeyPair &identity, std::string &error)
{
    if (options.certFile.empty()) {
        identity = generateSelfSigned(options.name.empty() ? uniqueName() : options.name);
        if (!identity.valid()) {
            error = "cannot make a certificate";
            return false;
        }
        return true;
    }
    if (!readTextFile(options.certFile, identity.certificatePem) ||
        !readTextFile(options.keyFile, identity.privateKeyPem)) {
        error = "cannot read " + options.certFile + " or " + options.keyFile;
        return false;
    }
    if (!keyMatchesCertificate(identity)) {
        error = "the key does not belong to the certificate";
        return false;
    }
    return true;
}

// The token renewal and its record for tests.
void mountRenewal(Router &router, SessionTokens &sessions, RenewalRecord &record, int lifetime)
{
    router.mount("/tesselcore/auth/broker/renew", {"POST"},
                 std::make_shared<RenewalEndpoint>(sessions, record, lifetime));
    router.mount("/phonesim/renew", {"GET", "POST", "PUT", "DELETE"},
                 std::make_shared<RenewalControlEndpoint>(sessions, record));
}

// The web applications below /tesselcore/, the page log their pages write, and
// the usage-counter uploads; their records for tests.
void mountWebApps(Router &router, const SessionTokens &sessions,
                  const std::shared_ptr<Endpoint> &pages, JsonRecord &pageLog, JsonRecord &counters)
{
    router.mount("/tesselcore", {"GET", "HEAD"},
                 std::make_shared<WebAppsEndpoint>(sessions, pages));
    router.mount("/phonesim/pagelog", {"POST"}, std::make_shared<PageLogEndpoint>(pageLog));
    router.mount("/phonesim/pagelog", {"GET", "DELETE"},
                 std::make_shared<RecordControlEndpoint>(pageLog, "entries"));
    router.mount("/pexa/broker/counters", {"POST"}, std::make_shared<CountersEndpoint>(counters));
    router.mount("/phonesim/counters", {"GET", "DELETE"},
                 std::make_shared<RecordControlEndpoint>(counters, "posts"));
}

// The SIP agent's calls carried by the WAN ends: the desktop's offer answered, the
// phone's own offer and the answer it got, and the end of each call's path at either
// end's hang-up.
PhoneSip::MediaHooks wanMediaHooks(wan::WanEnds &ends)
{
    PhoneSip::MediaHooks hooks;
    hooks.answer = [&ends](const zel::sip::envelope_fields &, const std::string &offer,
                           int &media) {
        std::string error;
        const std::string answer = ends.Answer(offer, media, error);
        if (answer.empty())
            logLine("wan: no answer to the call's offer: " + error);
        return answer;
    };
    hooks.offer = [&ends](int &media) {
        std::string error;
        const std::string offer = ends.Offer(media, error);
        if (offer.empty())
            logLine("wan: no offer for the call: " + error);
        return offer;
    };
    hooks.answered = [&ends](int media, const std::string &answer) {
        std::string error;
        if (!ends.TakeAnswer(media, answer, error))
            logLine("wan: the call's answer is unusable: " + error);
    };
    hooks.ended = [&ends](int media) { ends.HangUp(media); };
    return hooks;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    UsbPhone::blockControlSignals();

    Options options;
    std::string error;
    if (!options.parse(argc, argv, error))
        return fail(error + "\n" + Options::usage());
    if (options.help) {
        std::cout << Options::usage();
        return 0;
    }
    setQuiet(options.quiet);

    KeyPair identity;
    if (!loadIdentity(options, identity, error))
        return fail(error);

    std::string desktopCertificate;
    if (!options.desktopCertFile.empty() &&
        !readTextFile(options.desktopCertFile, desktopCertificate))
        return fail("cannot read " + options.desktopCertFile);

    FaultPlan faults;
    for (const FaultRule &rule : options.faults)
        faults.add(rule);
    if (!options.scriptFile.empty()) {
        std::string script;
        if (!readTextFile(options.scriptFile, script))
            return fail("cannot read " + options.scriptFile);
        if (!faults.addScript(script, error))
            return fail(options.scriptFile + ": " + error);
    }

    PushBroker push;
    if (options.pushPeriodMs > 0)
        push.apply("{\"period\": " + std::to_string(options.pushPeriodMs) + "}", error);
    if (!options.pushScript.empty()) {
        std::string script;
        if (!readTextFile(options.pushScript, script))
            return fail("cannot read " + options.pushScript);
        if (!push.apply(script, error))
            return fail(options.pushScript + ": " + error);
    }

    Router router;
    const auto pages = std::make_shared<PagesEndpoint>(options.pagesRoot);
    router.mount("/", {"GET", "HEAD"}, pages);
    router.mount("/phonesim/echo", {}, std::make_shared<EchoEndpoint>());
    router.mount("/phonesim/faults", {"GET", "POST", "PUT", "DELETE"},
                 std::make_shared<FaultsEndpoint>(faults));
    router.mount("/tesselcore/push/broker/pushi", {"GET"},
                 std::make_shared<PushBrokerEndpoint>(push));
    router.mount("/phonesim/push", {"GET", "POST", "PUT", "DELETE"},
                 std::make_shared<PushControlEndpoint>(push));
    router.mount("/cgi-bin/discovery.cgi", {"GET"}, std::make_shared<DiscoveryEndpoint>());
    SessionTokens sessions;
    RenewalRecord renewals;
    router.mount("/auth/broker/login", {"POST"},
                 std::make_shared<LoginEndpoint>(options.loginPassword, &sessions));
    mountRenewal(router, sessions, renewals, options.tokenLifetime);
    JsonRecord pageLog;
    JsonRecord counters;
    mountWebApps(router, sessions, pages, pageLog, counters);
    if (!options.filesRoot.empty())
        router.mount(options.filesPrefix, {"GET", "PUT", "POST"},
                     std::make_shared<FilesEndpoint>(options.filesPrefix, options.filesRoot));

    std::unique_ptr<tunnel::PhoneTunnel> phoneTunnel;
    if (options.tunnel.enabled) {
        tunnel::TunnelSettings settings = options.tunnel.settings;
        settings.protocolConstant = PHONESIM_TUNNEL_CONSTANT;
        settings.commonName = options.name.empty() ? uniqueName() : options.name;
        if (!readTextFile(options.tunnel.desktopCertFile, settings.deskCertificatePem))
            return fail("cannot read " + options.tunnel.desktopCertFile);
        settings.localAddress = options.address;
        phoneTunnel = std::make_unique<tunnel::PhoneTunnel>(settings, options.tunnel.faults);
        if (!phoneTunnel->Start(error))
            return fail(error);
        if (!options.tunnel.certOut.empty() &&
            !writeTextFile(options.tunnel.certOut, phoneTunnel->CertificatePem(), false))
            return fail("cannot write " + options.tunnel.certOut);
        std::cout << "phonesim tunnel address "
                  << tunnel::FormatAddress(phoneTunnel->TunnelAddress()) << std::endl;
        if (!settings.connect)
            std::cout << "phonesim tunnel on port " << phoneTunnel->ListeningPort() << std::endl;
        router.mount("/phonesim/tunnel", {"GET", "POST", "PUT"},
                     std::make_shared<TunnelEndpoint>(*phoneTunnel));
    }
    // A phone with a tunnel end pairs with its tunnel certificate: the one the desktop's
    // tunnel service must trust, and from which its tunnel address derives. Unless told
    // otherwise, its web server presents it too, as the desktop pins what it paired with.
    if (phoneTunnel && options.certFile.empty())
        identity = phoneTunnel->Identity();
    if (!options.certOut.empty() && !writeTextFile(options.certOut, identity.certificatePem, false))
        return fail("cannot write " + options.certOut);
    const std::string p2pCertificate =
        phoneTunnel ? phoneTunnel->CertificatePem() : identity.certificatePem;
    router.mount("/pairing/sbroker/p2p", {"POST"},
                 std::make_shared<ManualPairingEndpoint>(p2pCertificate));

    // The WAN end: the tunnel's certificates over a UDP path of each call.
    std::unique_ptr<wan::WanEnds> wanEnds;
    if (options.wan.enabled && phoneTunnel) {
        wan::PhoneWanSettings settings;
        settings.stunServer = options.wan.stunServer;
        readTextFile(options.tunnel.desktopCertFile, settings.deskCertificatePem);
        settings.certificatePem = phoneTunnel->CertificatePem();
        settings.privateKeyPem = phoneTunnel->Identity().privateKeyPem;
        settings.ignoreChecks = options.wan.deaf;
        // The calls carry the tunnel's packets: the phone's device takes what the desktop
        // sends, and sends on the live call while there is one.
        settings.onFrame = [tunnel = phoneTunnel.get()](const uint8_t *frame, size_t length) {
            tunnel->DeliverFrame(tunnel::Bytes(frame, frame + length));
        };
        wanEnds = std::make_unique<wan::WanEnds>(settings);
        phoneTunnel->SetFrameSink([ends = wanEnds.get()](const tunnel::Bytes &frame) {
            return ends->SendOnLiveCall(frame);
        });
        router.mount("/phonesim/wan", {"GET", "POST"},
                     std::make_shared<wan::WanEndpoint>(*wanEnds));
    }
    // The tunnel lets go of the WAN ends before they go.
    struct SinkRelease
    {
        tunnel::PhoneTunnel *tunnel;
        ~SinkRelease()
        {
            if (tunnel)
                tunnel->SetFrameSink(nullptr);
        }
    } const sinkRelease{wanEnds ? phoneTunnel.get() : nullptr};

    std::unique_ptr<PhoneSip> sip;
    if (options.sip.enabled) {
        // The phone calls with its tunnel address when it has a tunnel end.
        if (phoneTunnel && options.sip.ipv6.empty())
            options.sip.ipv6 = tunnel::FormatAddress(phoneTunnel->TunnelAddress());
        sip = std::make_unique<PhoneSip>(options.sip, identity);
        // The calls' media: the phone's WAN end of each call.
        if (wanEnds)
            sip->setMediaHooks(wanMediaHooks(*wanEnds));
        if (!sip->start(error))
            return fail(error);
        router.mount("/phonesim/sip", {"GET", "POST"}, std::make_shared<SipEndpoint>(*sip));
    }

    Server server(router, faults);
    Server::Config config;
    config.address = options.address;
    config.port = static_cast<unsigned short>(options.port);
    config.identity = identity;
    config.desktopCertificatePem = desktopCertificate;
    if (!server.listen(config, error))
        return fail(error);

    std::unique_ptr<UsbPhone> usb;
    if (options.usb.enabled) {
        // The phone's USB address is its tunnel address when it has a tunnel end.
        if (phoneTunnel && options.usb.p2pAddress.empty())
            options.usb.p2pAddress = tunnel::FormatAddress(phoneTunnel->TunnelAddress());
        usb = std::make_unique<UsbPhone>(options.usb, server.port());
        // A phone whose tunnel runs over USB takes Wi-Fi once unplugged.
        if (phoneTunnel && options.tunnel.settings.flags == tunnel::kFlagsUsb)
            usb->setAttachWatcher([tunnel = phoneTunnel.get()](bool attached) {
                tunnel->SetPathFlags(attached ? tunnel::kFlagsUsb : tunnel::kFlagsWifi);
            });
        if (!usb->start(error))
            return fail("cannot attach to the USB device manager: " + error);
    }

    // Further listeners on the same address: plain HTTP and HTTPS for any client.
    std::vector<std::unique_ptr<Server>> extra;
    for (const bool plain : {true, false})
        for (int port : plain ? options.httpPorts : options.httpsPorts) {
            auto more = std::make_unique<Server>(router, faults);
            Server::Config moreConfig = config;
            moreConfig.port = static_cast<unsigned short>(port);
            moreConfig.desktopCertificatePem.clear();
            moreConfig.plain = plain;
            if (!more->listen(moreConfig, error))
                return fail(error);
            std::cout << "phonesim " << (plain ? "http" : "https") << " on port " << more->port()
                      << std::endl;
            std::thread([server = more.get()] { server->run(); }).detach();
            extra.push_back(std::move(more));
        }

    std::unique_ptr<PairingServer> pairing;
    if (options.pairingPort >= 0) {
        PairingScript script;
        if (!PairingScript::parse(options.pairingMode, script, error))
            return fail(error);
        pairing = std::make_unique<PairingServer>(identity, script, p2pCertificate);
        if (!pairing->listen(options.address, static_cast<unsigned short>(options.pairingPort),
                             error))
            return fail(error);
        pairing->runInBackground();
        std::cout << "phonesim pairing on port " << pairing->port() << std::endl;
    }

    std::cout << "phonesim listening on " << server.address() << " port " << server.port()
              << std::endl;
    server.run();
    return 0;
}
