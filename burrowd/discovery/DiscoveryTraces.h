#pragma once

// Trace messages of the discovery: the DNS-SD manager and its loop (0x04xx) and the
// discovery core (0x03xx). The first argument of each is the calling thread's id.

#include "Trace.h"

namespace burrowd::traces {

// DNS-SD manager and the DNS-SD loop
inline constexpr TraceDescriptor kBrowse = TraceLargeMessage(0x0400, "vsv");       // type text, if
inline constexpr TraceDescriptor kBrowseFailed = TraceLargeMessage(0x0401, "vsv"); // text, error
inline constexpr TraceDescriptor kBrowseSubtypeCut = TraceLargeMessage(0x0402, "vs");
inline constexpr TraceDescriptor kBrowseAnswerError = TraceMessage(0x0403, 2); // error
inline constexpr TraceDescriptor kBrowseAnswer =
    TraceLargeMessage(0x0404, "vsssvv"); // name, type, protocol, removed, if
inline constexpr TraceDescriptor kResolve = TraceLargeMessage(0x0405, "vsss"); // name, type, domain
inline constexpr TraceDescriptor kResolveFailed = TraceMessage(0x0406, 3);     // error, attempts
inline constexpr TraceDescriptor kResolveStarted = TraceMessage(0x0407, 2);    // attempts
inline constexpr TraceDescriptor kResolveNotWatched = TraceValueMessage(0x0408);
inline constexpr TraceDescriptor kResolveAnswerError = TraceMessage(0x0409, 2); // error
inline constexpr TraceDescriptor kResolveAnswer =
    TraceLargeMessage(0x040a, "vssvv"); // instance, host, port, if
inline constexpr TraceDescriptor kAddressLookup = TraceLargeMessage(0x040b, "vsv"); // name, if
inline constexpr TraceDescriptor kAddressLookupFailed = TraceLargeMessage(0x040c, "vsv");
inline constexpr TraceDescriptor kAddressAnswerError = TraceMessage(0x040d, 2); // error
inline constexpr TraceDescriptor kAddressAnswer =
    TraceLargeMessage(0x040e, "vsvsv"); // host, if, address, removed
inline constexpr TraceDescriptor kRegister = TraceLargeMessage(0x040f, "vsss"); // name, type, host
inline constexpr TraceDescriptor kRegisterFailed = TraceLargeMessage(0x0410, "vsv"); // name, error
inline constexpr TraceDescriptor kRegisterTimedOut = TraceLargeMessage(0x0411, "vsv"); // name, ms
inline constexpr TraceDescriptor kRegisterAnswer = TraceLargeMessage(0x0412, "vsv"); // name, error
inline constexpr TraceDescriptor kRegisterOnDnsSdThread = TraceLargeMessage(0x0413, "vs");
inline constexpr TraceDescriptor kRegistrationRemoved = TraceLargeMessage(0x0414, "vs"); // name
inline constexpr TraceDescriptor kAddressRecord = TraceLargeMessage(0x0415, "vs"); // full name
inline constexpr TraceDescriptor kAddressRecordNameTooLong = TraceLargeMessage(0x0416, "vv");
inline constexpr TraceDescriptor kAddressRecordFailed = TraceMessage(0x0417, 3); // step, error
inline constexpr TraceDescriptor kAddressRecordAnswer = TraceMessage(0x0418, 2); // error
inline constexpr TraceDescriptor kQuery = TraceLargeMessage(0x0419, "vss");      // instance, name
inline constexpr TraceDescriptor kQueryIncomplete = TraceLargeMessage(0x041a, "vsss");
inline constexpr TraceDescriptor kQueryFailed = TraceLargeMessage(0x041b, "vsv"); // name, error
inline constexpr TraceDescriptor kQueryAnswerError = TraceMessage(0x041c, 2);     // error
inline constexpr TraceDescriptor kReconfirm = TraceLargeMessage(0x041d, "vss");   // label, name
inline constexpr TraceDescriptor kReconfirmFailed = TraceMessage(0x041e, 2);      // error
inline constexpr TraceDescriptor kDnsSdThreadStarted = TraceValueMessage(0x041f);
inline constexpr TraceDescriptor kOperationNoSocket = TraceMessage(0x0420, 2);   // handle
inline constexpr TraceDescriptor kOperationParentGone = TraceMessage(0x0421, 3); // op, parent
inline constexpr TraceDescriptor kOperationNotAdded = TraceMessage(0x0422, 2);   // handle
inline constexpr TraceDescriptor kOperationAdded =
    TraceLargeMessage(0x0423, "vvvvs"); // index, handle, socket, label
inline constexpr TraceDescriptor kOperationRemoved = TraceLargeMessage(0x0424, "vvvvs");
inline constexpr TraceDescriptor kOperationUnknown = TraceMessage(0x0425, 2); // op
inline constexpr TraceDescriptor kWakeWithoutPair = TraceValueMessage(0x0426);
inline constexpr TraceDescriptor kOperationError = TraceMessage(0x0427, 2);     // handle
inline constexpr TraceDescriptor kOperationReady = TraceMessage(0x0428, 3);     // handle, index
inline constexpr TraceDescriptor kProcessFailed = TraceMessage(0x0429, 3);      // op, error
inline constexpr TraceDescriptor kOperationLeftReady = TraceMessage(0x042a, 2); // handle
inline constexpr TraceDescriptor kSetInconsistent = TraceMessage(0x042b, 3);    // index, handle
inline constexpr TraceDescriptor kRegistrationDuplicate =
    TraceLargeMessage(0x042c, "vss"); // type, subtype
inline constexpr TraceDescriptor kRegistrationWithdrawnEarly = TraceLargeMessage(0x042d, "vs");
inline constexpr TraceDescriptor kLoopEntry =
    TraceLargeMessage(0x042e, "vvvvs"); // index, handle, object, label
inline constexpr TraceDescriptor kLoopDeadSocket = TraceMessage(0x042f, 2); // handle
inline constexpr TraceDescriptor kLoopGivesUp = TraceValueMessage(0x0430);
inline constexpr TraceDescriptor kLoopSetFull = TraceMessage(0x0431, 2); // count
inline constexpr TraceDescriptor kLoopNoWakeup = TraceValueMessage(0x0432);
inline constexpr TraceDescriptor kLoopPollFailed = TraceLargeMessage(0x0433, "vvs"); // errno, text
inline constexpr TraceDescriptor kLoopTooManyErrors = TraceMessage(0x0434, 2);

// Discovery core
inline constexpr TraceDescriptor kHostNameEmpty = TraceValueMessage(0x0300);
inline constexpr TraceDescriptor kHostAddressIgnored = TraceLargeMessage(0x0301, "vs"); // host
inline constexpr TraceDescriptor kHostAddressChanged =
    TraceLargeMessage(0x0302, "vsvv"); // host, family (6 or 4), if
inline constexpr TraceDescriptor kHostRemoved = TraceLargeMessage(0x0303, "vs");
inline constexpr TraceDescriptor kHostUnknown = TraceLargeMessage(0x0304, "vs");
inline constexpr TraceDescriptor kHostCreated =
    TraceLargeMessage(0x0305, "vsv"); // host, with 6/4/0 address
inline constexpr TraceDescriptor kInstanceRemoved =
    TraceLargeMessage(0x0306, "vsss"); // host, instance, type
inline constexpr TraceDescriptor kInstanceChanged =
    TraceLargeMessage(0x0307, "vsssv"); // host, instance, type, port
inline constexpr TraceDescriptor kInstanceCreated =
    TraceLargeMessage(0x0308, "vsssv"); // host, instance, type, port
inline constexpr TraceDescriptor kObserverAdded = TraceLargeMessage(0x0309, "vssv");
inline constexpr TraceDescriptor kObserverRemoved = TraceLargeMessage(0x030a, "vssv");
inline constexpr TraceDescriptor kPeerNameInvalid = TraceLargeMessage(0x030b, "vs");
inline constexpr TraceDescriptor kPeerAddressCounts =
    TraceLargeMessage(0x030c, "vsvv"); // instance, announcements, references
inline constexpr TraceDescriptor kPeerAddressUnknown = TraceLargeMessage(0x030d, "vs");
inline constexpr TraceDescriptor kPeerRequery = TraceLargeMessage(0x030e, "vs");     // address
inline constexpr TraceDescriptor kPeerRefresh = TraceLargeMessage(0x030f, "vs");     // address
inline constexpr TraceDescriptor kPeerHostUnknown = TraceLargeMessage(0x0310, "vs"); // host
inline constexpr TraceDescriptor kRequeryInstance =
    TraceLargeMessage(0x0311, "vsss"); // instance, type, subtype
inline constexpr TraceDescriptor kPeerTransport =
    TraceLargeMessage(0x0312, "vssvv"); // address, state name, byte 1, byte 2
inline constexpr TraceDescriptor kPeerTransportUnchanged = TraceLargeMessage(0x0313, "vs");
inline constexpr TraceDescriptor kTransportObservers = TraceMessage(0x0314, 2); // count
inline constexpr TraceDescriptor kTransportObserverPresent = TraceValueMessage(0x0315);
inline constexpr TraceDescriptor kTransportObserverRemoved = TraceMessage(0x0316, 2); // found
inline constexpr TraceDescriptor kProgressObservers = TraceMessage(0x0317, 2);        // count
inline constexpr TraceDescriptor kProgressObserverAdded = TraceMessage(0x0318, 2);    // new
inline constexpr TraceDescriptor kProgressObserverRemoved = TraceMessage(0x0319, 2);  // found
inline constexpr TraceDescriptor kRemovalUnknownHost = TraceLargeMessage(0x031a, "vs");

} // namespace burrowd::traces
