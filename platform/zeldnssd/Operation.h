#pragma once

// The common part of every DNS-SD operation: a queue of answers and a descriptor that
// is readable while answers (or a failure) wait. Backends queue answers from their own
// threads; DNSServiceProcessResult runs one of them on the caller's thread.

#include "zeldnssd/zeldnssd.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct ZeldnssdOperation
{
    ZeldnssdOperation();
    virtual ~ZeldnssdOperation();
    ZeldnssdOperation(const ZeldnssdOperation &) = delete;
    ZeldnssdOperation &operator=(const ZeldnssdOperation &) = delete;

    // -1 when no descriptor could be made (the operation is then refused).
    int Fd() const { return fd_; }

    // Queues the handler call of one answer. Dropped once the operation is released.
    void Queue(std::function<void()> answer);
    // From now on processing fails with error (the operation is broken).
    void Break(DNSServiceErrorType error);
    // Runs one waiting answer; the error of a broken operation; 0 when nothing waits.
    DNSServiceErrorType Process();
    // Called when the operation is deallocated: no answers are taken any more.
    void Release();
    bool Released();

private:
    int fd_ = -1;
    std::mutex lock_;
    std::deque<std::function<void()>> answers_;
    DNSServiceErrorType broken_ = kDNSServiceErr_NoError;
    bool released_ = false;
};

struct ZeldnssdRecord
{
    virtual ~ZeldnssdRecord() = default;
};

namespace zeldnssd {

// The flags of an answer: found, or removed.
inline DNSServiceFlags AddFlag(bool found)
{
    return found ? static_cast<DNSServiceFlags>(kDNSServiceFlagsAdd) : 0u;
}

using OperationPtr = std::shared_ptr<ZeldnssdOperation>;

// What a backend implements. Every call comes with its arguments checked for presence;
// a start returns the new operation or an error.
class Backend
{
public:
    virtual ~Backend() = default;

    virtual DNSServiceErrorType Browse(OperationPtr &out, uint32_t interfaceIndex,
                                       const std::string &regtype, const std::string &domain,
                                       DNSServiceBrowseReply callback, void *context) = 0;
    virtual DNSServiceErrorType Resolve(OperationPtr &out, uint32_t interfaceIndex,
                                        const std::string &name, const std::string &regtype,
                                        const std::string &domain, DNSServiceResolveReply callback,
                                        void *context) = 0;
    virtual DNSServiceErrorType GetAddrInfo(OperationPtr &out, uint32_t interfaceIndex,
                                            DNSServiceProtocol protocol,
                                            const std::string &hostname,
                                            DNSServiceGetAddrInfoReply callback, void *context) = 0;
    virtual DNSServiceErrorType Register(OperationPtr &out, DNSServiceFlags flags,
                                         uint32_t interfaceIndex, const std::string &name,
                                         const std::string &regtype, const std::string &domain,
                                         const std::string &host, uint16_t port,
                                         const std::string &txt, DNSServiceRegisterReply callback,
                                         void *context) = 0;
    virtual DNSServiceErrorType CreateConnection(OperationPtr &out) = 0;
    virtual DNSServiceErrorType RegisterRecord(ZeldnssdOperation &connection, DNSRecordRef *record,
                                               DNSServiceFlags flags, uint32_t interfaceIndex,
                                               const std::string &fullname, uint16_t rrtype,
                                               uint16_t rrclass, const std::string &rdata,
                                               uint32_t ttl, DNSServiceRegisterRecordReply callback,
                                               void *context) = 0;
    virtual DNSServiceErrorType QueryRecord(OperationPtr &out, uint32_t interfaceIndex,
                                            const std::string &fullname, uint16_t rrtype,
                                            uint16_t rrclass, DNSServiceQueryRecordReply callback,
                                            void *context) = 0;
    virtual DNSServiceErrorType Reconfirm(uint32_t interfaceIndex, const std::string &fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          const std::string &rdata) = 0;
    // Ends what the backend holds for an operation that is being deallocated.
    virtual void Release(ZeldnssdOperation &operation) = 0;
};

Backend *MakeAvahiBackend();
// The backend made at the process's first DNS-SD call in place of avahi's (a test
// backend's); nothing once the first call was made.
void UseBackend(std::function<Backend *()> make);

} // namespace zeldnssd
