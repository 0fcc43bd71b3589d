// The DNS-SD layer on its scripted world: answers arrive through the operation's
// descriptor and run on the processing thread; faults, conflicts and reconfirmation
// behave as the world is told; the control socket drives the same world.

#include "Names.h"

#include "zeldnssd/scripted.h"
#include "zeldnssd/zeldnssd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zeldnssd::scripted {
// scripted.h leaves this function out, so the test declares it itself. The parameter type has to
// match the definition, or the program doesn't link.
void StartControlServer(const std::string &path);
}

using namespace zeldnssd;
namespace sc = zeldnssd::scripted;

namespace {

// Processes answers of ref until done() holds or 10 s pass.
bool PumpUntil(DNSServiceRef ref, const std::function<bool()> &done)
{
    // The steady clock keeps the limit at 10 s even if the system time is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the first poll, so one that already holds returns at once and
    // leaves waiting answers unprocessed.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Polling in slices of 100 ms brings the loop back to the deadline check when no answer
        // comes. DNSServiceProcessResult can block on a quiet descriptor, so it is called only
        // once poll reports one.
        pollfd fd{DNSServiceRefSockFD(ref), POLLIN, 0};
        // When processing fails the loop ends, but callbacks may have run before the failure, so
        // the condition decides the result once more.
        if (poll(&fd, 1, 100) == 1 && DNSServiceProcessResult(ref) != kDNSServiceErr_NoError)
            return done();
    }
    return true;
}

// A timeout of 0 makes this a pure look: it neither waits nor takes an answer off the descriptor.
bool Readable(DNSServiceRef ref)
{
    pollfd fd{DNSServiceRefSockFD(ref), POLLIN, 0};
    return poll(&fd, 1, 0) == 1;
}

// One browse answer. The strings are copies, so a test can read them after the callback has
// returned.
struct BrowseEvent
{
    bool found;
    uint32_t interfaceIndex;
    std::string name, regtype, domain;
};

// The context must be a vector of BrowseEvent that outlives the operation. A failed ASSERT leaves
// only this callback, so the test itself goes on and then usually fails in PumpUntil because the
// event is absent.
void OnBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t index, DNSServiceErrorType error,
              const char *name, const char *regtype, const char *domain, void *context)
{
    ASSERT_EQ(error, kDNSServiceErr_NoError);
    // The Add flag alone tells an instance that appeared from one that went away; both come
    // through this callback.
    static_cast<std::vector<BrowseEvent> *>(context)->push_back(
        {(flags & kDNSServiceFlagsAdd) != 0, index, name, regtype, domain});
}

struct ResolveEvent
{
    std::string fullname, target, txt;
    // Held in host byte order; OnResolve converts it from the network order that DNS-SD delivers.
    uint16_t port;
};

void OnResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
               const char *fullname, const char *target, uint16_t port, uint16_t txtLen,
               const unsigned char *txt, void *context)
{
    ASSERT_EQ(error, kDNSServiceErr_NoError);
    // TXT data is a run of length-prefixed strings without a terminator and may contain zero
    // bytes, so the copy goes by txtLen.
    static_cast<std::vector<ResolveEvent> *>(context)->push_back(
        {fullname, target, std::string(reinterpret_cast<const char *>(txt), txtLen), ntohs(port)});
}

struct AddressEvent
{
    bool found;
    std::string host, address;
};

// Turns each address into text so tests can compare it with a literal. The address is read for
// removals as well as additions, so both must carry one.
void OnAddress(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
               const char *host, const sockaddr *address, uint32_t, void *context)
{
    ASSERT_EQ(error, kDNSServiceErr_NoError);
    // INET6_ADDRSTRLEN has room for either family, and the zero fill leaves an empty string if the
    // conversion fails.
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text,
                  sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text,
                  sizeof text);
    static_cast<std::vector<AddressEvent> *>(context)->push_back(
        {(flags & kDNSServiceFlagsAdd) != 0, host, text});
}

struct RegisterEvent
{
    // DNS-SD error codes are zero or negative, so 1 can stand for "not answered yet", which is
    // what the tests wait on.
    DNSServiceErrorType error = 1;
    std::string name;
};

// Stores the error instead of asserting on it, because a name conflict is an expected answer in
// one test. A later answer overwrites an earlier one.
void OnRegister(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char *name,
                const char *, const char *, void *context)
{
    *static_cast<RegisterEvent *>(context) = {error, name};
}

// The context is a plain error code that the caller sets to 1 beforehand, with the same meaning as
// in RegisterEvent.
void OnRecord(DNSServiceRef, DNSRecordRef, DNSServiceFlags, DNSServiceErrorType error,
              void *context)
{
    *static_cast<DNSServiceErrorType *>(context) = error;
}

struct QueryEvent
{
    // The name a PTR record points to, kept as separate labels so that WireName can rebuild the
    // record data without any escaping.
    std::vector<std::string> labels;
    uint32_t interfaceIndex;
};

// Serves PTR queries only: the record data is parsed as a wire-form name, which data of another
// record type would generally not be.
void OnQuery(DNSServiceRef, DNSServiceFlags, uint32_t index, DNSServiceErrorType error,
             const char *, uint16_t, uint16_t, uint16_t rdlen, const void *rdata, uint32_t,
             void *context)
{
    ASSERT_EQ(error, kDNSServiceErr_NoError);
    QueryEvent event{{}, index};
    ASSERT_TRUE(ParseWireName(static_cast<const uint8_t *>(rdata), rdlen, event.labels));
    static_cast<std::vector<QueryEvent> *>(context)->push_back(event);
}

// Builds an instance that differs from others only by name and port; type, subtype, host, TXT and
// interface are the same for all of them.
sc::Instance Phone(const std::string &name, uint16_t port = 4242)
{
    sc::Instance instance;
    instance.name = name;
    instance.type = "_kp2p._tcp";
    instance.subtypes = {"_Friendly"};
    instance.host = "phone";
    instance.port = port;
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the f of
    // fname would join the 07. The explicit size 8 is the length byte plus the seven characters of
    // "fname=A".
    instance.txt = std::string("\x07"
                               "fname=A",
                               8);
    return instance;
}

// The world is shared by the whole process, so it is emptied before each test. The backend is
// chosen once per suite, since that must precede the first DNS-SD call.
class ScriptedWorld : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { sc::UseScriptedBackend(); }
    void SetUp() override { sc::Reset(); }
};

} // namespace

// Needs no scripted world, as it exercises only the name helpers, hence TEST without the fixture.
TEST(Names, RegTypesFullNamesAndWireForm)
{
    ServiceType type;
    ASSERT_TRUE(ParseRegType("_kp2p._tcp,_Friendly", type));
    EXPECT_EQ(type.base, "_kp2p._tcp");
    EXPECT_EQ(type.subtypes, std::vector<std::string>{"_Friendly"});
    ASSERT_TRUE(ParseRegType("_tunnel._tcp.", type));
    EXPECT_EQ(type.base, "_tunnel._tcp");
    // In turn: empty text, a service label without underscore, an unaccepted protocol, a missing
    // protocol, and a subtype without underscore.
    for (const char *bad : {"", "tunnel._tcp", "_tunnel._sctp", "_tunnel", "_kp2p._tcp,Friendly"})
        EXPECT_FALSE(ParseRegType(bad, type)) << bad;

    // Dots and backslashes inside the instance label are escaped so that SplitName can tell them
    // from label separators: a.b\c becomes a\.b\\c and comes back as one label.
    const std::string full = FullServiceName("a.b\\c", "_kp2p._tcp", "local.");
    EXPECT_EQ(full, "a\\.b\\\\c._kp2p._tcp.local.");
    std::vector<std::string> labels;
    ASSERT_TRUE(SplitName(full, labels));
    EXPECT_EQ(labels, (std::vector<std::string>{"a.b\\c", "_kp2p", "_tcp", "local"}));
    // Wire form puts a length byte before each label and a zero byte at the end, so no escaping is
    // needed. Labels of 5, 5, 4 and 5 bytes make 19 + 4 + 1 = 24 bytes.
    const std::string wire = WireName(labels);
    std::vector<std::string> back;
    ASSERT_TRUE(ParseWireName(reinterpret_cast<const uint8_t *>(wire.data()), wire.size(), back));
    EXPECT_EQ(back, labels);
    // Cut short, or a length byte pointing past the end.
    EXPECT_FALSE(
        ParseWireName(reinterpret_cast<const uint8_t *>(wire.data()), wire.size() - 1, back));
    // The first byte announces a label of nine bytes where only two follow.
    const uint8_t overlong[] = {9, 'a', 0};
    EXPECT_FALSE(ParseWireName(overlong, sizeof overlong, back));
    EXPECT_EQ(HostLabelOf("phone.local."), "phone");
    EXPECT_EQ(HostLabelOf("local."), "local");
}

TEST_F(ScriptedWorld, BrowseSeesInstancesOfItsTypeAndSubtype)
{
    sc::AddInstance(Phone("one"));
    sc::Instance plain = Phone("plain");
    // Without the subtype this instance must show up in the browse by type but not in the one by
    // subtype.
    plain.subtypes.clear();
    sc::AddInstance(plain);

    std::vector<BrowseEvent> friendly, all;
    DNSServiceRef bySubtype = nullptr, byType = nullptr;
    ASSERT_EQ(
        DNSServiceBrowse(&bySubtype, 0, 0, "_kp2p._tcp,_Friendly", nullptr, OnBrowse, &friendly),
        kDNSServiceErr_NoError);
    ASSERT_EQ(DNSServiceBrowse(&byType, 0, 0, "_kp2p._tcp", nullptr, OnBrowse, &all), 0);
    // Each reference has its own descriptor and its own answers, so the two browses are pumped
    // separately.
    ASSERT_TRUE(PumpUntil(bySubtype, [&] { return friendly.size() == 1; }));
    ASSERT_TRUE(PumpUntil(byType, [&] { return all.size() == 2; }));
    EXPECT_TRUE(friendly[0].found);
    EXPECT_EQ(friendly[0].name, "one");
    EXPECT_EQ(friendly[0].regtype, "_kp2p._tcp.");
    EXPECT_EQ(friendly[0].domain, "local.");
    EXPECT_EQ(friendly[0].interfaceIndex, sc::kDefaultInterface);

    // Answers wait until processed, and processing runs on this thread.
    ASSERT_TRUE(sc::RemoveInstance("one", "_kp2p._tcp"));
    EXPECT_TRUE(Readable(bySubtype));
    ASSERT_TRUE(PumpUntil(bySubtype, [&] { return friendly.size() == 2; }));
    EXPECT_FALSE(friendly[1].found);
    // Processing the removal used up the only pending answer, so the descriptor has to be quiet
    // again.
    EXPECT_FALSE(Readable(bySubtype));
    DNSServiceRefDeallocate(bySubtype);
    DNSServiceRefDeallocate(byType);
    // Reset does not close operations, so this count would also show a browse left open by an
    // earlier test in the same process.
    EXPECT_EQ(sc::OpenOperations(sc::Call::Browse), 0u);
}

TEST_F(ScriptedWorld, ResolveAndAddressLookupAnswerWhatTheWorldHolds)
{
    std::vector<ResolveEvent> resolved;
    DNSServiceRef resolve = nullptr;
    ASSERT_EQ(
        DNSServiceResolve(&resolve, 0, 0, "one", "_kp2p._tcp.", "local.", OnResolve, &resolved), 0);
    // Nothing known yet: the resolve waits for the instance.
    EXPECT_FALSE(Readable(resolve));
    // The instance is added while the resolve is already open, so the answer comes from the change
    // and not from a lookup at call time.
    sc::AddInstance(Phone("one", 8080));
    ASSERT_TRUE(PumpUntil(resolve, [&] { return resolved.size() == 1; }));
    EXPECT_EQ(resolved[0].fullname, "one._kp2p._tcp.local.");
    EXPECT_EQ(resolved[0].target, "phone.local.");
    EXPECT_EQ(resolved[0].port, 8080);
    EXPECT_EQ(resolved[0].txt, Phone("x").txt);
    DNSServiceRefDeallocate(resolve);

    std::vector<AddressEvent> addresses;
    ASSERT_TRUE(sc::AddAddress("phone", "192.0.2.7"));
    DNSServiceRef lookup = nullptr;
    ASSERT_EQ(DNSServiceGetAddrInfo(&lookup, 0, 0,
                                    kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6,
                                    "phone.local.", OnAddress, &addresses),
              0);
    // This address and the removal below happen before the lookup is pumped for the first time.
    // Three events are expected, found, found and gone, so pending answers must keep their order
    // and must not cancel out.
    ASSERT_TRUE(sc::AddAddress("phone", "2001:db8::7"));
    ASSERT_TRUE(sc::RemoveAddress("phone", "192.0.2.7"));
    ASSERT_TRUE(PumpUntil(lookup, [&] { return addresses.size() == 3; }));
    EXPECT_TRUE(addresses[0].found);
    EXPECT_EQ(addresses[0].address, "192.0.2.7");
    // The world was given the bare label "phone"; the callback reports the full name with its
    // trailing dot.
    EXPECT_EQ(addresses[0].host, "phone.local.");
    EXPECT_EQ(addresses[1].address, "2001:db8::7");
    EXPECT_FALSE(addresses[2].found);
    DNSServiceRefDeallocate(lookup);
}

TEST_F(ScriptedWorld, RegistrationsAppearInTheWorldAndConflictsFailThem)
{
    std::vector<BrowseEvent> seen;
    DNSServiceRef browse = nullptr;
    // Opened while the world is still empty, so the events it collects come from the registration
    // below and its withdrawal.
    ASSERT_EQ(DNSServiceBrowse(&browse, 0, 0, "_kp2p._tcp,_Friendly", nullptr, OnBrowse, &seen), 0);

    RegisterEvent reply;
    DNSServiceRef service = nullptr;
    // The array holds five bytes with its terminator; only the four of TXT data, the length byte 3
    // and "k=v", are passed on.
    const char txt[] = "\x03k=v";
    ASSERT_EQ(DNSServiceRegister(&service, kDNSServiceFlagsNoAutoRename, 0, "mine",
                                 "_kp2p._tcp,_Friendly", "local", "host1.local", htons(10000), 4,
                                 txt, OnRegister, &reply),
              0);
    ASSERT_TRUE(PumpUntil(service, [&] { return reply.error != 1; }));
    EXPECT_EQ(reply.error, kDNSServiceErr_NoError);
    ASSERT_TRUE(PumpUntil(browse, [&] { return seen.size() == 1; }));
    const auto registrations = sc::Registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].subtypes, std::vector<std::string>{"_Friendly"});
    EXPECT_EQ(registrations[0].host, "host1.local");
    // The port went in through htons and is listed in host byte order, so 10000 is expected here
    // unconverted.
    EXPECT_EQ(registrations[0].port, 10000);
    EXPECT_EQ(registrations[0].txt, std::string(txt, 4));

    // Withdrawing it is seen by the browse.
    DNSServiceRefDeallocate(service);
    ASSERT_TRUE(PumpUntil(browse, [&] { return seen.size() == 2; }));
    EXPECT_FALSE(seen[1].found);
    DNSServiceRefDeallocate(browse);

    // The conflict is set before registering. The call itself still succeeds, and the conflict
    // arrives through the callback; with NoAutoRename it is reported instead of being settled by
    // another name.
    sc::SetConflict("taken", true);
    RegisterEvent conflict;
    ASSERT_EQ(DNSServiceRegister(&service, kDNSServiceFlagsNoAutoRename, 0, "taken", "_tunnel._tcp",
                                 "local", nullptr, htons(1), 0, nullptr, OnRegister, &conflict),
              0);
    ASSERT_TRUE(PumpUntil(service, [&] { return conflict.error != 1; }));
    EXPECT_EQ(conflict.error, kDNSServiceErr_NameConflict);
    DNSServiceRefDeallocate(service);

    // An address record feeds the world's address table until its connection ends.
    DNSServiceRef connection = nullptr;
    ASSERT_EQ(DNSServiceCreateConnection(&connection), 0);
    DNSRecordRef record = nullptr;
    DNSServiceErrorType recordError = 1;
    // The remaining 14 bytes are zero, so the address reads fd01:: in the check below.
    uint8_t address[16] = {0xfd, 1};
    ASSERT_EQ(DNSServiceRegisterRecord(connection, &record, kDNSServiceFlagsUnique, 0, "own.local",
                                       kDNSServiceType_AAAA, kDNSServiceClass_IN, 16, address, 0,
                                       OnRecord, &recordError),
              0);
    ASSERT_TRUE(PumpUntil(connection, [&] { return recordError != 1; }));
    EXPECT_EQ(recordError, 0);
    std::vector<AddressEvent> addresses;
    DNSServiceRef lookup = nullptr;
    ASSERT_EQ(DNSServiceGetAddrInfo(&lookup, 0, 0, 0, "own.local.", OnAddress, &addresses), 0);
    ASSERT_TRUE(PumpUntil(lookup, [&] { return addresses.size() == 1; }));
    EXPECT_EQ(addresses[0].address, "fd01::");
    // Closing the connection withdraws the records registered on it, so record needs no removal of
    // its own and is invalid from here on.
    DNSServiceRefDeallocate(connection);
    ASSERT_TRUE(PumpUntil(lookup, [&] { return addresses.size() == 2; }));
    EXPECT_FALSE(addresses[1].found);
    DNSServiceRefDeallocate(lookup);
}

TEST_F(ScriptedWorld, FailedCallsBrokenOperationsAndHeldRegistrations)
{
    std::vector<BrowseEvent> seen;
    DNSServiceRef browse = nullptr;
    // The count of 2 covers the two attempts in the loop; the third call, after it, has to
    // succeed.
    sc::FailCalls(sc::Call::Resolve, kDNSServiceErr_BadParam, 2);
    DNSServiceRef resolve = nullptr;
    std::vector<ResolveEvent> resolved;
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(
            DNSServiceResolve(&resolve, 0, 0, "x", "_tunnel._tcp", "local", OnResolve, &resolved),
            kDNSServiceErr_BadParam);
    ASSERT_EQ(DNSServiceResolve(&resolve, 0, 0, "x", "_tunnel._tcp", "local", OnResolve, &resolved),
              0);
    DNSServiceRefDeallocate(resolve);

    ASSERT_EQ(DNSServiceBrowse(&browse, 0, 0, "_tunnel._tcp", nullptr, OnBrowse, &seen), 0);
    sc::BreakOperations(sc::Call::Browse);
    // A broken operation becomes readable, so a program that waits on the descriptor wakes up and
    // meets the error when it processes.
    ASSERT_TRUE(Readable(browse));
    EXPECT_EQ(DNSServiceProcessResult(browse), kDNSServiceErr_ServiceNotRunning);
    DNSServiceRefDeallocate(browse);
    EXPECT_EQ(DNSServiceProcessResult(browse), kDNSServiceErr_BadReference);

    sc::HoldRegistrations(true);
    RegisterEvent reply;
    DNSServiceRef service = nullptr;
    ASSERT_EQ(DNSServiceRegister(&service, 0, 0, "held", "_tunnel._tcp", nullptr, nullptr, 0, 0,
                                 nullptr, OnRegister, &reply),
              0);
    // The registration call succeeds but no answer is queued. A single look is enough here, where
    // PumpUntil would wait out its full 10 s.
    EXPECT_FALSE(Readable(service));
    DNSServiceRefDeallocate(service);
}

TEST_F(ScriptedWorld, ReconfirmingASilentInstanceReportsItGone)
{
    sc::Instance quiet = Phone("quiet");
    // Only this instance ignores reconfirmation; "talker" answers and has to stay in the world.
    quiet.silent = true;
    sc::AddInstance(quiet);
    sc::AddInstance(Phone("talker"));

    std::vector<BrowseEvent> seen;
    DNSServiceRef browse = nullptr;
    ASSERT_EQ(DNSServiceBrowse(&browse, 0, 0, "_kp2p._tcp", nullptr, OnBrowse, &seen), 0);
    ASSERT_TRUE(PumpUntil(browse, [&] { return seen.size() == 2; }));

    std::vector<QueryEvent> pointers;
    DNSServiceRef query = nullptr;
    // Asks for the pointer records of the subtype, one for each instance that carries it, which
    // gives the two events awaited below.
    ASSERT_EQ(DNSServiceQueryRecord(&query, 0, 0, "_Friendly._sub._kp2p._tcp.local",
                                    kDNSServiceType_PTR, kDNSServiceClass_IN, OnQuery, &pointers),
              0);
    ASSERT_TRUE(PumpUntil(query, [&] { return pointers.size() == 2; }));
    for (const QueryEvent &pointer : pointers) {
        // Reconfirming needs the exact data of the record, so the parsed labels are turned back
        // into wire form. The interface index comes from the same answer, since instances belong
        // to an interface.
        const std::string rdata = WireName(pointer.labels);
        ASSERT_EQ(DNSServiceReconfirmRecord(0, pointer.interfaceIndex,
                                            "_Friendly._sub._kp2p._tcp.local", kDNSServiceType_PTR,
                                            kDNSServiceClass_IN,
                                            static_cast<uint16_t>(rdata.size()), rdata.data()),
                  0);
    }
    ASSERT_TRUE(PumpUntil(browse, [&] { return seen.size() == 3; }));
    EXPECT_FALSE(seen[2].found);
    EXPECT_EQ(seen[2].name, "quiet");
    // Both requests are recorded, including the one for "talker" that led to no removal.
    EXPECT_EQ(sc::Reconfirmed().size(), 2u);
    DNSServiceRefDeallocate(query);
    DNSServiceRefDeallocate(browse);
}

TEST_F(ScriptedWorld, ControlLinesDriveTheWorld)
{
    using Lines = std::vector<std::string>;
    // The name decodes to "a b", and the hex TXT is the two bytes 01 61: length 1, then the letter
    // a.
    EXPECT_EQ(sc::Command("add-instance name=a%20b type=_tunnel._tcp host=p port=9 txt=0161"),
              Lines{"ok"});
    EXPECT_EQ(sc::Command("add-instance name=a type=_tunnel._tcp host=p port=x"),
              Lines{"error add-instance needs name, type, host, port and hex txt"});
    EXPECT_EQ(sc::Command("fail call=nothing error=-1"), Lines{"error unknown call"});
    EXPECT_EQ(sc::Command("bogus"), Lines{"error unknown command bogus"});
    // The same line is run twice: the first removes the instance, the second finds nothing and
    // must say so.
    EXPECT_EQ(sc::Command("remove-instance name=a%20b type=_tunnel._tcp"), Lines{"ok"});
    EXPECT_EQ(sc::Command("remove-instance name=a%20b type=_tunnel._tcp"),
              Lines{"error no such instance"});
    EXPECT_EQ(sc::Command("add-address host=p address=nonsense"),
              Lines{"error no such host address"});

    // The same over a control socket.
    const char *home = std::getenv("VANTOR_TEST_HOME");
    // The process id keeps test programs running at the same time off each other's socket. The
    // directory has to be short, as Unix socket paths are limited to about a hundred bytes.
    const std::string path =
        std::string(home ? home : "/tmp") + "/zeldnssd-control." + std::to_string(getpid());
    sc::StartControlServer(path);
    sc::ControlClient client(path);
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(client.Ok("conflict name=x"));
    // An empty list still answers with its closing "ok" line, so the client can tell where the
    // answer ends.
    EXPECT_EQ(client.Send("registrations"), Lines{"ok"});
    EXPECT_EQ(client.Send("fail call=register"), Lines{"error bad error or count"});
    // Removes only the name in the file system; the client's open connection is not affected.
    unlink(path.c_str());
}
