#ifndef ZELDNSSD_ZELDNSSD_H
#define ZELDNSSD_ZELDNSSD_H

/* zeldnssd: the DNS-SD client interface Burrowd uses (browse, resolve, address
 * look-ups, service and record registration, record queries and reconfirmation).
 *
 * Every operation has a descriptor (DNSServiceRefSockFD) that becomes readable
 * while answers wait; DNSServiceProcessResult then runs the handler of one answer on
 * the calling thread. Operations end with DNSServiceRefDeallocate, which may be called
 * from any thread, also from the operation's own handler.
 *
 * avahi-client serves it (the daemon is reached on the system bus). Tests put a
 * scripted in-process world in its place: the zeldnssd_scripted library, which no
 * program links (zeldnssd/scripted.h). */

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZeldnssdOperation *DNSServiceRef;
typedef struct ZeldnssdRecord *DNSRecordRef;
typedef uint32_t DNSServiceFlags;
typedef uint32_t DNSServiceProtocol;
typedef int32_t DNSServiceErrorType;

enum
{
    kDNSServiceFlagsMoreComing = 0x1,
    kDNSServiceFlagsAdd = 0x2,          /* in answers: found; absent: removed */
    kDNSServiceFlagsNoAutoRename = 0x8, /* a name conflict fails the registration */
    kDNSServiceFlagsShared = 0x10,
    kDNSServiceFlagsUnique = 0x20
};

enum
{
    kDNSServiceProtocol_IPv4 = 0x1,
    kDNSServiceProtocol_IPv6 = 0x2
};

enum
{
    kDNSServiceErr_NoError = 0,
    kDNSServiceErr_Unknown = -65537,
    kDNSServiceErr_NoSuchName = -65538,
    kDNSServiceErr_NoMemory = -65539,
    kDNSServiceErr_BadParam = -65540,
    kDNSServiceErr_BadReference = -65541,
    kDNSServiceErr_BadState = -65542,
    kDNSServiceErr_Unsupported = -65544,
    kDNSServiceErr_NameConflict = -65548,
    kDNSServiceErr_ServiceNotRunning = -65563,
    kDNSServiceErr_Timeout = -65568
};

enum
{
    kDNSServiceType_PTR = 12,
    kDNSServiceType_SRV = 33,
    kDNSServiceType_AAAA = 28,
    kDNSServiceType_A = 1,
    kDNSServiceClass_IN = 1
};

/* Ports in answers and requests are in network byte order. Names in answers are full
 * domain names ending in "."; a full service name escapes "." and "\" of the instance
 * label with a backslash. */

typedef void (*DNSServiceBrowseReply)(DNSServiceRef ref, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, DNSServiceErrorType error,
                                      const char *serviceName, const char *regtype,
                                      const char *replyDomain, void *context);

typedef void (*DNSServiceResolveReply)(DNSServiceRef ref, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, DNSServiceErrorType error,
                                       const char *fullname, const char *hosttarget, uint16_t port,
                                       uint16_t txtLen, const unsigned char *txtRecord,
                                       void *context);

typedef void (*DNSServiceGetAddrInfoReply)(DNSServiceRef ref, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType error,
                                           const char *hostname, const struct sockaddr *address,
                                           uint32_t ttl, void *context);

typedef void (*DNSServiceRegisterReply)(DNSServiceRef ref, DNSServiceFlags flags,
                                        DNSServiceErrorType error, const char *name,
                                        const char *regtype, const char *domain, void *context);

typedef void (*DNSServiceRegisterRecordReply)(DNSServiceRef connection, DNSRecordRef record,
                                              DNSServiceFlags flags, DNSServiceErrorType error,
                                              void *context);

typedef void (*DNSServiceQueryRecordReply)(DNSServiceRef ref, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType error,
                                           const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                           uint16_t rdlen, const void *rdata, uint32_t ttl,
                                           void *context);

/* regtype: "_type._tcp" (or "_udp"), optionally followed by ",_subtype" entries. A
 * browse of "_type._tcp,_sub" finds the instances registered with that subtype. */
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *ref, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char *regtype,
                                     const char *domain, DNSServiceBrowseReply callback,
                                     void *context);

/* One answer per resolve is all Burrowd waits for; the operation stays open until
 * deallocated. */
DNSServiceErrorType DNSServiceResolve(DNSServiceRef *ref, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char *name,
                                      const char *regtype, const char *domain,
                                      DNSServiceResolveReply callback, void *context);

/* Follows the addresses of a host name: found and removed answers until deallocated. */
DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef *ref, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char *hostname, DNSServiceGetAddrInfoReply callback,
                                          void *context);

/* host: the target host name, or NULL for this computer's own name. txtRecord: raw TXT
 * data (length-prefixed strings). The reply tells whether the registration holds. */
DNSServiceErrorType DNSServiceRegister(DNSServiceRef *ref, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char *name,
                                       const char *regtype, const char *domain, const char *host,
                                       uint16_t port, uint16_t txtLen, const void *txtRecord,
                                       DNSServiceRegisterReply callback, void *context);

/* A connection that carries records; deallocating it withdraws them. */
DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef *connection);

DNSServiceErrorType DNSServiceRegisterRecord(DNSServiceRef connection, DNSRecordRef *record,
                                             DNSServiceFlags flags, uint32_t interfaceIndex,
                                             const char *fullname, uint16_t rrtype,
                                             uint16_t rrclass, uint16_t rdlen, const void *rdata,
                                             uint32_t ttl, DNSServiceRegisterRecordReply callback,
                                             void *context);

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef *ref, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char *fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callback, void *context);

/* Asks whether a record someone announced still holds. Only pointer records of
 * services (type 12, the rdata naming one instance) are checked: the instance is asked
 * for again without the cache, and when nothing answers it is reported gone on the
 * browses of this process. */
DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags flags, uint32_t interfaceIndex,
                                              const char *fullname, uint16_t rrtype,
                                              uint16_t rrclass, uint16_t rdlen, const void *rdata);

int DNSServiceRefSockFD(DNSServiceRef ref);
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref);
void DNSServiceRefDeallocate(DNSServiceRef ref);

#ifdef __cplusplus
}
#endif

#endif
