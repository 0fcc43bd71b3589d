// cloudsim: the simulated cloud. Plays the account services the connection
// manager talks to, one HTTPS listener per service on loopback, with a
// "localhost" certificate from a test CA it makes at start: the account
// service's OAuth endpoints and OpenID provider, and the registration service bridge;
// on the address phones reach, the SIP registrar, the STUN server and a TURN relay.

#include "AccountStore.h"
#include "Certificates.h"
#include "Exchange.h"
#include "Faults.h"
#include "FaultsEndpoint.h"
#include "Log.h"
#include "Options.h"
#include "Record.h"
#include "Relay.h"
#include "Router.h"
#include "Server.h"
#include "StunServer.h"
#include "endpoints/OAuthEndpoint.h"
#include "endpoints/OpenIDEndpoint.h"
#include "endpoints/RegistrationBridgeEndpoint.h"
#include "endpoints/StateEndpoint.h"
#include "sip/SipRegistrar.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <thread>

using namespace cloudsim;

namespace {

// Prints the reason and answers 2, which main returns as its exit status; a help request ends with
// 0 instead.
int fail(const std::string &message)
{
    std::cerr << "cloudsim: " << message << std::endl;
    return 2;
}

// The routes every service answers besides its own: the state and the faults.
void mountControl(phonesim::Router &router, AccountStore &accounts, Record &record,
                  phonesim::FaultPlan &faults)
{
    // Called for both routers with the same store, record and fault plan, so these routes can be
    // used on the port of either service.
    router.mount("/cloudsim/state", {"GET", "DELETE"},
                 std::make_shared<StateEndpoint>(accounts, record));
    router.mount("/cloudsim/faults", {"GET", "POST", "PUT", "DELETE"},
                 std::make_shared<phonesim::FaultsEndpoint>(faults));
    router.mount("/cloudsim/accounts", {"POST"},
                 std::make_shared<AccountControlEndpoint>(accounts));
}

// Records each request of a service, the control routes left out.
phonesim::Server::Observer recorder(Record &record, const std::string &service)
{
    // The record is captured by reference and has to outlive the server that holds the observer.
    // The service name is copied, because the caller's temporary string is gone by the time a
    // request arrives.
    return [&record, service](const phonesim::Exchange &exchange) {
        if (!phonesim::Router::underPrefix(exchange.path(), "/cloudsim"))
            record.add(service, exchange);
    };
}

} // namespace

// Sets up the parts in the order they depend on each other: relay, certificates, accounts, faults,
// routers, then the listeners. Both HTTPS ports, the SIP port and the STUN port are opened before
// the HTTPS services run, so a port that cannot be opened ends the program with a message and
// status 2.
int main(int argc, char **argv)
{
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    Options options;
    std::string error;
    if (!options.parse(argc, argv, error))
        return fail(error + "\n" + Options::usage());
    if (options.help) {
        std::cout << Options::usage();
        return 0;
    }
    phonesim::setProgramName("cloudsim");
    phonesim::setQuiet(options.quiet);
    // The relay, the SIP registrar and the STUN server use this address, while the HTTPS services
    // stay on options.address. Without a WAN address they all share the one.
    const std::string wanAddress =
        options.wanAddress.empty() ? options.address : options.wanAddress;

    // The relay first, while no other thread runs; SIGTERM and SIGINT then go to one
    // thread, which ends the relay with the program.
    Relay relay;
    // A negative port turns the relay off, and then SIGTERM and SIGINT are left as they were. The
    // same test decides further down whether the endpoints are given the relay.
    if (options.relayPort >= 0) {
        if (!relay.start(wanAddress, static_cast<uint16_t>(options.relayPort), options.sipRealm,
                         error))
            return fail(error);
        sigset_t ending;
        sigemptyset(&ending);
        sigaddset(&ending, SIGTERM);
        sigaddset(&ending, SIGINT);
        // A new thread inherits this mask, so the threads started below keep both signals blocked
        // and they stay pending for sigwait. A thread with them unblocked could take the signal
        // and end the process without relay.stop().
        pthread_sigmask(SIG_BLOCK, &ending, nullptr);
        std::thread([ending, &relay] {
            int signal = 0;
            sigwait(&ending, &signal);
            relay.stop();
            // _Exit runs no destructors, so main's objects stay whole for threads that may still
            // be using them.
            std::_Exit(0);
        }).detach();
    }

    const phonesim::KeyPair authority = phonesim::generateCertificateAuthority("cloudsim test CA");
    const phonesim::KeyPair identity =
        phonesim::generateSignedBy(authority, "localhost", {"localhost"});
    if (!authority.valid() || !identity.valid())
        return fail("cannot make the test certificates");
    // Only the authority's certificate is written; its key stays in memory and signs the SIP
    // certificate below. The authority is new at each start, so clients have to read the file
    // again after a restart.
    if (!options.caOut.empty() &&
        !phonesim::writeTextFile(options.caOut, authority.certificatePem, false))
        return fail("cannot write " + options.caOut);

    // Without a seed file the store starts with no accounts; a file that cannot be read or loaded
    // ends the start.
    AccountStore accounts;
    if (!options.seedFile.empty()) {
        std::string seed;
        if (!phonesim::readTextFile(options.seedFile, seed))
            return fail("cannot read " + options.seedFile);
        if (!accounts.loadSeed(seed, error))
            return fail(options.seedFile + ": " + error);
    }

    // Rules from the options go into the plan first, those of the script file after them.
    phonesim::FaultPlan faults;
    for (const phonesim::FaultRule &rule : options.faults)
        faults.add(rule);
    if (!options.scriptFile.empty()) {
        std::string script;
        if (!phonesim::readTextFile(options.scriptFile, script))
            return fail("cannot read " + options.scriptFile);
        if (!faults.addScript(script, error))
            return fail(options.scriptFile + ": " + error);
    }
    Record record;

    phonesim::Router oauthRouter;
    OAuthEndpoint::Settings oauthSettings;
    oauthSettings.credential = options.credential;
    oauthSettings.userInfoLifetime = std::chrono::seconds(options.userInfoLifetime);
    oauthSettings.accessLifetime = std::chrono::seconds(options.accessLifetime);
    if (options.relayPort >= 0)
        oauthSettings.relay = &relay;
    oauthSettings.relayLifetime = std::chrono::seconds(options.relayLifetime);
    const auto oauth = std::make_shared<OAuthEndpoint>(accounts, record, oauthSettings);
    // One endpoint object answers all four paths, so whatever it keeps is shared among them.
    for (const char *path : {"/authorize", "/refreshToken", "/userInfo", "/token"})
        oauthRouter.mount(path, {"POST"}, oauth);
    mountControl(oauthRouter, accounts, record, faults);
    OpenIDEndpoint::Settings openidSettings;
    openidSettings.accessLifetime = std::chrono::seconds(options.accessLifetime);
    const auto openid = std::make_shared<OpenIDEndpoint>(accounts, openidSettings);
    oauthRouter.mount("/openid", {"GET", "POST"}, openid);
    // Works on the very object mounted at /openid, so what a test sets here reaches the provider.
    oauthRouter.mount("/cloudsim/openid", {"POST"},
                      std::make_shared<OpenIDControlEndpoint>(*openid));

    phonesim::Router bridgeRouter;
    // The prefix goes to the endpoint and to the mount below; change both together.
    const auto bridge = std::make_shared<RegistrationBridgeEndpoint>(accounts, "/korv-bridge");
    bridgeRouter.mount("/korv-bridge", {}, bridge);
    mountControl(bridgeRouter, accounts, record, faults);
    const auto bridgeControl = std::make_shared<BridgeControlEndpoint>(*bridge, accounts);
    for (phonesim::Router *router : {&oauthRouter, &bridgeRouter})
        router->mount("/cloudsim/bridge", {"POST"}, bridgeControl);
    // Mounted even when the relay is off; the null pointer tells the endpoint so.
    const auto relayControl = std::make_shared<RelayControlEndpoint>(
        options.relayPort >= 0 ? &relay : nullptr, std::chrono::seconds(options.relayLifetime));
    for (phonesim::Router *router : {&oauthRouter, &bridgeRouter})
        router->mount("/cloudsim/relay", {"POST"}, relayControl);

    // One config serves both servers in turn: address and identity stay, and only the port is set
    // anew before each listen.
    phonesim::Server::Config config;
    config.address = options.address;
    config.identity = identity;

    phonesim::Server oauthServer(oauthRouter, faults);
    oauthServer.setObserver(recorder(record, "oauth"));
    config.port = static_cast<unsigned short>(options.oauthPort);
    if (!oauthServer.listen(config, error))
        return fail(error);

    phonesim::Server bridgeServer(bridgeRouter, faults);
    bridgeServer.setObserver(recorder(record, "bridge"));
    config.port = static_cast<unsigned short>(options.bridgePort);
    if (!bridgeServer.listen(config, error))
        return fail(error);

    // The SIP registrar: its certificate as the options ask, to test the client's checks.
    std::unique_ptr<SipRegistrar> sipRegistrar;
    // A negative port leaves out both the registrar and its control route.
    if (options.sipPort >= 0) {
        SipRegistrar::Settings sip;
        sip.address = wanAddress;
        sip.port = static_cast<unsigned short>(options.sipPort);
        sip.realm = options.sipRealm;
        // The certificate carries both names, so a client may connect by either and still find a
        // match.
        const std::vector<std::string> names = {"localhost", wanAddress};
        // With "unknown-ca" the signer is a second authority that is never written to caOut, so a
        // client that knows only the test CA cannot build the chain. With "other-name" the chain
        // holds but the host name does not match. With "expired" the last argument is -1 instead
        // of 365; other values give the ordinary certificate.
        if (options.sipCertificate == "unknown-ca")
            sip.identity = phonesim::generateSignedBy(
                phonesim::generateCertificateAuthority("unknown test CA"), "localhost", names);
        else if (options.sipCertificate == "other-name")
            sip.identity =
                phonesim::generateSignedBy(authority, "elsewhere.test", {"elsewhere.test"});
        else
            sip.identity = phonesim::generateSignedBy(
                authority, "localhost", names, options.sipCertificate == "expired" ? -1 : 365);
        sipRegistrar = std::make_unique<SipRegistrar>(accounts, record, sip);
        if (!sipRegistrar->listen(error))
            return fail(error);
        const auto control = std::make_shared<SipControlEndpoint>(*sipRegistrar);
        // These routes are added after the listeners open but before either run() call below.
        for (phonesim::Router *router : {&oauthRouter, &bridgeRouter})
            router->mount("/cloudsim/sip", {"GET", "POST", "DELETE"}, control);
        sipRegistrar->start();
        std::cout << "cloudsim sip listening on " << wanAddress << " port " << sipRegistrar->port()
                  << std::endl;
    }

    // The STUN server, always there: the desktop and the phone learn their reflexive
    // addresses from it.
    StunServer stunServer;
    // STUN requests are no HTTP exchanges, so the entry is filled in by hand to stand in the same
    // record: the target holds the sender and the status is fixed at 200. The observer is set
    // before start() so that no early request is missed.
    stunServer.setObserver([&record](const std::string &sender) {
        Record::Entry entry;
        entry.service = "stun";
        entry.method = "Binding";
        entry.target = sender;
        entry.status = 200;
        record.addEntry(std::move(entry));
    });
    if (!stunServer.listen(wanAddress, static_cast<uint16_t>(options.stunPort), error))
        return fail(error);
    stunServer.start();
    std::cout << "cloudsim stun listening on " << wanAddress << " port " << stunServer.port()
              << std::endl;

    if (options.relayPort >= 0)
        std::cout << "cloudsim relay listening on " << wanAddress << " port " << relay.port()
                  << std::endl;
    // Both HTTPS ports are already open when these lines appear, so a script may wait for them
    // before it connects. The pairs hold pointers, so no server is copied.
    for (const auto &service :
         {std::make_pair("oauth", &oauthServer), std::make_pair("bridge", &bridgeServer)})
        std::cout << "cloudsim " << service.first << " listening on " << service.second->address()
                  << " port " << service.second->port() << std::endl;

    // One service gets its own thread and the other keeps main's. While main stays in
    // bridgeServer.run(), the objects on its stack remain alive for the detached threads.
    std::thread([&oauthServer] { oauthServer.run(); }).detach();
    bridgeServer.run();
    return 0;
}
