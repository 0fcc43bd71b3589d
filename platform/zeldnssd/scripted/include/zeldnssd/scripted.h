#pragma once

// The scripted DNS-SD world: an in-process stand-in for the network and the daemon,
// for tests (the zeldnssd_scripted library, linked by tests and by the test build of
// Burrowd only). Instances and host addresses are put in by the test; registrations of
// the process appear in it as instances and address records; calls and operations
// fail when the test says so.
//
// A test program selects it with UseScriptedBackend() before its first DNS-SD call; a
// program's test build with UseScriptedBackendFromEnvironment(), which takes it when
// the environment variable ZELDNSSD_SCRIPTED names the path of a control socket (a Unix
// stream socket, mode 0600, served by a thread of the backend).
// ZELDNSSD_SCRIPTED_SETUP may name a file of control lines that run when the backend is
// made, before the first call is answered (faults a program meets at its start).
// The control socket takes one command a line, words "key=value" with values
// percent-encoded, and answers with lines ending in "ok" or "error <reason>":
//
//   add-instance name=N type=_t._tcp host=H port=P [if=I] [txt=HEX] [subtypes=_a,_b]
//                [silent=1]          new or changed: open browses see it found (again)
//   remove-instance name=N type=_t._tcp [if=I]
//   add-address host=H address=A [if=I]       (IPv4 or IPv6 text)
//   remove-address host=H address=A [if=I]
//   fail call=C error=E [count=N]            the next N calls of C fail (N<0: all)
//   break call=C                             open operations of C fail their next processing
//   conflict name=N [on=1|0]                 registrations of that instance or record name
//                                            are answered with a name conflict
//   hold on=1|0                              registrations are left unanswered
//   registrations | records | reconfirmed    list what the process registered / asked
//   reset
//
// C is one of browse, resolve, getaddrinfo, register, createconnection,
// registerrecord, queryrecord, reconfirm.

#include "zeldnssd/zeldnssd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zeldnssd::scripted {

constexpr uint32_t kDefaultInterface = 1;

struct Instance
{
    std::string name;                  // the instance label
    std::string type;                  // "_tunnel._tcp"
    std::vector<std::string> subtypes; // "_Friendly"
    std::string host;                  // target host label: "phone" for phone.local
    uint16_t port = 0;                 // host byte order
    std::string txt;                   // raw TXT data
    uint32_t interfaceIndex = kDefaultInterface;
    bool silent = false; // answers no reconfirmation: reported gone once reconfirmed
};

struct ServiceRegistration
{
    std::string name;
    std::string type;
    std::vector<std::string> subtypes;
    std::string domain;
    std::string host; // empty: the computer's own name
    uint16_t port = 0;
    std::string txt;
    uint32_t interfaceIndex = 0;
    DNSServiceFlags flags = 0;
    bool established = false;
};

struct RecordRegistration
{
    std::string fullname;
    uint16_t rrtype = 0;
    uint16_t rrclass = 0;
    std::string rdata;
    uint32_t interfaceIndex = 0;
    DNSServiceFlags flags = 0;
    bool established = false;
};

enum class Call
{
    Browse,
    Resolve,
    GetAddrInfo,
    Register,
    CreateConnection,
    RegisterRecord,
    QueryRecord,
    Reconfirm
};

bool ParseCall(const std::string &text, Call &call);

// Selects the scripted backend for this process (before its first DNS-SD call).
void UseScriptedBackend();
// The same with the control socket that ZELDNSSD_SCRIPTED names; nothing (false) when
// it is not set or empty.
bool UseScriptedBackendFromEnvironment();

void AddInstance(const Instance &instance);
bool RemoveInstance(const std::string &name, const std::string &type,
                    uint32_t interfaceIndex = kDefaultInterface);
bool AddAddress(const std::string &host, const std::string &address,
                uint32_t interfaceIndex = kDefaultInterface);
bool RemoveAddress(const std::string &host, const std::string &address,
                   uint32_t interfaceIndex = kDefaultInterface);
void FailCalls(Call call, DNSServiceErrorType error, int count);
void BreakOperations(Call call);
void SetConflict(const std::string &name, bool on);
void HoldRegistrations(bool on);
std::vector<ServiceRegistration> Registrations();
std::vector<RecordRegistration> Records();
// Instance names whose pointer records were given to DNSServiceReconfirmRecord.
std::vector<std::string> Reconfirmed();
// Operations of a kind that are open now.
size_t OpenOperations(Call call);
// Empties the world and forgets faults (open operations stay, without answers).
void Reset();

// Runs one control line as the control socket would; returns the answer lines.
std::vector<std::string> Command(const std::string &line);

// A test's end of a control socket.
class ControlClient
{
public:
    explicit ControlClient(const std::string &socketPath);
    ~ControlClient();
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    bool Connected() const { return fd_ >= 0; }
    // Sends one command and returns the answer lines (the last is "ok" or "error ...").
    std::vector<std::string> Send(const std::string &line);
    // Send, true when the last line is "ok".
    bool Ok(const std::string &line);

private:
    int fd_ = -1;
    std::string buffer_;
};

// Percent-encodes a value for a control line.
std::string EncodeValue(const std::string &value);
std::string HexOf(const std::string &bytes);

} // namespace zeldnssd::scripted
