// The DNSService entry points: argument checks, the table of open operations and the
// choice of backend.

#include "Names.h"
#include "Operation.h"

#include <mutex>
#include <unordered_map>

namespace zeldnssd {

namespace {

// Guards g_backend and g_maker, so that two threads making their first call share one backend. In
// this file it is never held together with g_tableLock.
std::mutex g_choiceLock;
Backend *g_backend = nullptr;
std::function<Backend *()> *g_maker = nullptr; // a test's backend, when one was put in

// The open operations. Never destroyed: a loop may still watch their descriptors
// while the process exits.
std::mutex g_tableLock;
// Maps the raw pointer handed out as a DNSServiceRef to the shared pointer that owns the
// operation. Erasing an entry gives up only the table's share; a call in progress holds its own.
auto &g_operations = *new std::unordered_map<ZeldnssdOperation *, OperationPtr>;

// The backend is made by the first call that needs one and then kept: nothing resets or deletes
// g_backend, so the returned reference stays valid after the lock is released.
Backend &ActiveBackend()
{
    std::lock_guard<std::mutex> guard(g_choiceLock);
    if (!g_backend)
        g_backend = g_maker ? (*g_maker)() : MakeAvahiBackend();
    return *g_backend;
}

// Enters a started operation in the table and hands out its address as the ref. An operation
// without a descriptor is refused, since a caller learns of answers by watching it. On any error
// *ref is left untouched.
DNSServiceErrorType Adopt(DNSServiceErrorType error, const OperationPtr &operation,
                          DNSServiceRef *ref)
{
    if (error != kDNSServiceErr_NoError)
        return error;
    if (!operation || operation->Fd() < 0)
        return kDNSServiceErr_NoMemory;
    std::lock_guard<std::mutex> guard(g_tableLock);
    g_operations.emplace(operation.get(), operation);
    *ref = operation.get();
    return kDNSServiceErr_NoError;
}

// The ref is only compared as a key and never followed, so a null pointer or one that is not in
// the table gives null instead of a crash. The returned copy keeps the operation alive after the
// lock is gone.
OperationPtr Find(DNSServiceRef ref)
{
    std::lock_guard<std::mutex> guard(g_tableLock);
    const auto found = g_operations.find(ref);
    return found == g_operations.end() ? nullptr : found->second;
}

// A std::string cannot be built from a null pointer, so optional arguments pass through here;
// backends see an empty string for both null and "".
std::string Text(const char *text)
{
    return text ? std::string(text) : std::string();
}

} // namespace

// Works only until the first ActiveBackend call; after that the request is ignored. The function
// is merely stored here and runs when a backend is first needed.
void UseBackend(std::function<Backend *()> make)
{
    std::lock_guard<std::mutex> guard(g_choiceLock);
    if (!g_backend)
        g_maker = new std::function<Backend *()>(std::move(make));
}

} // namespace zeldnssd

using namespace zeldnssd;

extern "C" {

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *ref, DNSServiceFlags, uint32_t interfaceIndex,
                                     const char *regtype, const char *domain,
                                     DNSServiceBrowseReply callback, void *context)
{
    if (!ref || !regtype || !callback)
        return kDNSServiceErr_BadParam;
    OperationPtr operation;
    // Adopt takes the operation by reference, so it reads what Browse stored there, whichever
    // argument is evaluated first. Taken by value, it could be copied while still null.
    return Adopt(
        ActiveBackend().Browse(operation, interfaceIndex, regtype, Text(domain), callback, context),
        operation, ref);
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef *ref, DNSServiceFlags, uint32_t interfaceIndex,
                                      const char *name, const char *regtype, const char *domain,
                                      DNSServiceResolveReply callback, void *context)
{
    if (!ref || !name || !regtype || !callback)
        return kDNSServiceErr_BadParam;
    OperationPtr operation;
    return Adopt(ActiveBackend().Resolve(operation, interfaceIndex, name, regtype, Text(domain),
                                         callback, context),
                 operation, ref);
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef *ref, DNSServiceFlags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char *hostname, DNSServiceGetAddrInfoReply callback,
                                          void *context)
{
    if (!ref || !hostname || !*hostname || !callback)
        return kDNSServiceErr_BadParam;
    // Zero means the caller leaves the choice open; both families are asked for, so a backend can
    // test the bits alone.
    if (protocol == 0)
        protocol = kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6;
    OperationPtr operation;
    return Adopt(ActiveBackend().GetAddrInfo(operation, interfaceIndex, protocol, hostname,
                                             callback, context),
                 operation, ref);
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef *ref, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char *name,
                                       const char *regtype, const char *domain, const char *host,
                                       uint16_t port, uint16_t txtLen, const void *txtRecord,
                                       DNSServiceRegisterReply callback, void *context)
{
    // A null TXT pointer is accepted only with a length of zero.
    if (!ref || !name || !*name || !regtype || !callback || (txtLen && !txtRecord))
        return kDNSServiceErr_BadParam;
    // The length is forced to zero for a null record, so no byte is read through it.
    const std::string txt(static_cast<const char *>(txtRecord), txtRecord ? txtLen : 0);
    OperationPtr operation;
    return Adopt(ActiveBackend().Register(operation, flags, interfaceIndex, name, regtype,
                                          Text(domain), Text(host), port, txt, callback, context),
                 operation, ref);
}

DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef *connection)
{
    if (!connection)
        return kDNSServiceErr_BadParam;
    OperationPtr operation;
    return Adopt(ActiveBackend().CreateConnection(operation), operation, connection);
}

DNSServiceErrorType DNSServiceRegisterRecord(DNSServiceRef connection, DNSRecordRef *record,
                                             DNSServiceFlags flags, uint32_t interfaceIndex,
                                             const char *fullname, uint16_t rrtype,
                                             uint16_t rrclass, uint16_t rdlen, const void *rdata,
                                             uint32_t ttl, DNSServiceRegisterRecordReply callback,
                                             void *context)
{
    if (!record || !fullname || !*fullname || !callback || (rdlen && !rdata))
        return kDNSServiceErr_BadParam;
    // Holding the owner as a shared pointer keeps the connection alive through the backend call,
    // even if another thread deallocates it meanwhile.
    const OperationPtr owner = Find(connection);
    if (!owner)
        return kDNSServiceErr_BadReference;
    const std::string bytes(static_cast<const char *>(rdata), rdata ? rdlen : 0);
    return ActiveBackend().RegisterRecord(*owner, record, flags, interfaceIndex, fullname, rrtype,
                                          rrclass, bytes, ttl, callback, context);
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef *ref, DNSServiceFlags,
                                          uint32_t interfaceIndex, const char *fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callback, void *context)
{
    if (!ref || !fullname || !*fullname || !callback)
        return kDNSServiceErr_BadParam;
    OperationPtr operation;
    return Adopt(ActiveBackend().QueryRecord(operation, interfaceIndex, fullname, rrtype, rrclass,
                                             callback, context),
                 operation, ref);
}

// Makes no operation and fills in no ref: the result says only whether the request was accepted.
// What comes of it shows up on other operations. Unlike a registration, it insists on non-empty
// data.
DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags, uint32_t interfaceIndex,
                                              const char *fullname, uint16_t rrtype,
                                              uint16_t rrclass, uint16_t rdlen, const void *rdata)
{
    if (!fullname || !rdata || rdlen == 0)
        return kDNSServiceErr_BadParam;
    const std::string bytes(static_cast<const char *>(rdata), rdlen);
    return ActiveBackend().Reconfirm(interfaceIndex, fullname, rrtype, rrclass, bytes);
}

// Gives -1 for an unknown ref. The descriptor belongs to the operation, so callers must not close
// it.
int DNSServiceRefSockFD(DNSServiceRef ref)
{
    const OperationPtr operation = Find(ref);
    return operation ? operation->Fd() : -1;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref)
{
    // The table's reference keeps the operation alive while its handler runs, also when
    // the handler or another thread deallocates it meanwhile.
    const OperationPtr operation = Find(ref);
    if (!operation)
        return kDNSServiceErr_BadReference;
    return operation->Process();
}

void DNSServiceRefDeallocate(DNSServiceRef ref)
{
    // Declared outside the block so that the operation outlives its table entry and the lock.
    OperationPtr operation;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        const auto found = g_operations.find(ref);
        if (found == g_operations.end())
            return;
        operation = std::move(found->second);
        g_operations.erase(found);
    }
    // Both calls run without g_tableLock, so waiting for the backend's own lock does not stall
    // other refs. The local pointer keeps the operation alive until the backend has dropped its
    // raw pointer to it.
    operation->Release();
    ActiveBackend().Release(*operation);
}

} // extern "C"
