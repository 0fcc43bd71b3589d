#ifndef LIBCORDLINK_H
#define LIBCORDLINK_H

/* The USB multiplexer client: the phones attached over USB, their
 * properties, arrival and removal, and packet channels to them.
 *
 * Results: 0 for success and 1 for failure unless a function says otherwise;
 * counts are -1 on failure. Every object is an opaque handle made by one
 * function and freed by its Deconstruct function (null is ignored). Texts and
 * byte arrays handed out through a property handle stay valid until that
 * handle is deconstructed; the caller never frees them. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

typedef struct ZelDeviceManager ZelDeviceManager;
typedef struct ZelDevices ZelDevices;
typedef struct ZelDevice ZelDevice;
typedef struct ZelDeviceProperties ZelDeviceProperties;
typedef struct ZelDeviceProperty ZelDeviceProperty;
typedef struct ZelChannel ZelChannel;
typedef struct ZelChannelEvents ZelChannelEvents;

/* Arrival and removal: the device handle is lent for the call only. */
typedef int (*ZelDeviceCallback)(ZelDevice *device);

/* Channel events. The tool-authentication override gets the request's four
 * values, the answer buffer, its capacity and the answer length to write, and
 * returns a result code (negative for failure). */
typedef int (*ZelToolAuthCallback)(unsigned int a1, unsigned int a2, unsigned int a3,
                                   unsigned int a4, unsigned char *answer, unsigned int capacity,
                                   unsigned int *length);
typedef int (*ZelExtendedEventCallback)(unsigned int value);
/* Writes a zero-terminated password of at most 99 bytes into the buffer. */
typedef int (*ZelPasswordCallback)(unsigned int value1, unsigned int value2, char *password);
typedef int (*ZelDataAvailableCallback)(void);
typedef int (*ZelChannelEventCallback)(void);

/* Channels carry packets (boundaries kept) both ways.
 * - ZelWritePacket sends one packet of up to maxPacketSize bytes; it waits
 *   while the phone is that far behind.
 * - ZelReadPacket never waits: 0 with the packet and its length; 1 with length
 *   0 when none waits (or the channel is closed); 1 with the packet's length
 *   when the buffer is too small (the packet stays). A buffer of maxPacketSize
 *   bytes reads fastest.
 * - ZelPacketsAvailable: 1 when a packet waits, else 0.
 * - The data notice (data-available callback, ZelChannelWaitForNewData) comes
 *   when packets wait that nobody read yet: read until ZelReadPacket finds
 *   none before waiting again.
 * - ZelGetWriteQueueInfo: bytes sent but not yet taken by the phone, and the
 *   send buffer's size.
 * The phone's password requests and events are answered through the
 * channel-events handle while the channel is open. The callbacks run on a
 * thread of the library, or on the thread inside ZelReadPacket or
 * ZelChannelWaitForNewData. */

/* What ZelChannelGetParams fills; set size to sizeof(ZelChannelParams) first. */
typedef struct ZelChannelParams
{
    unsigned int size;
    unsigned int maxPacketSize; /* the largest packet the channel carries */
    unsigned int queueLimit;    /* largest packets held for the reader before the phone waits */
} ZelChannelParams;

/* Results of ZelChannelWaitForNewData. */
#define ZEL_WAIT_OBJECT_0 0u
#define ZEL_WAIT_TIMEOUT 258u
#define ZEL_WAIT_FAILED 0xFFFFFFFFu

/* 1 */ ZEL_API void ZelChannelDeconstruct(ZelChannel *channel);
/* 2 */ ZEL_API uintptr_t ZelChannelEventsConstruct(ZelChannelEvents **events,
                                                    ZelToolAuthCallback toolAuth,
                                                    ZelExtendedEventCallback extendedEvent,
                                                    ZelPasswordCallback password,
                                                    ZelDataAvailableCallback dataAvailable,
                                                    ZelChannelEventCallback fourthEvent);
/* 3 */ ZEL_API void ZelChannelEventsDeconstruct(ZelChannelEvents *events);
/* 4 */ ZEL_API int ZelChannelGetParams(ZelChannel *channel, ZelChannelParams *params);
/* 5 */ ZEL_API unsigned int ZelChannelWaitForNewData(ZelChannelEvents *events,
                                                      unsigned int seconds);
/* 6 */ ZEL_API void ZelDeviceDeconstruct(ZelDevice *device);
/* 7 */ ZEL_API bool ZelDeviceEquals(ZelDevice *device, ZelDevice *other);
/* 8 */ ZEL_API int ZelDeviceManagerAdvise(ZelDeviceManager *manager, ZelDeviceCallback arrived,
                                           ZelDeviceCallback removed, uint32_t *cookie);
/* 9 */ ZEL_API int ZelDeviceManagerConstruct(ZelDeviceManager **manager);
/* Waits for an arrival or removal callback still running on another thread:
 * call it without holding a lock that the callbacks take. */
/* 10 */ ZEL_API void ZelDeviceManagerDeconstruct(ZelDeviceManager *manager);
/* 11 */ ZEL_API int ZelDeviceManagerUnadvise(ZelDeviceManager *manager, uint32_t cookie);
/* 12 */ ZEL_API void ZelDevicePropertiesDeconstruct(ZelDeviceProperties *properties);
/* 13 */ ZEL_API int ZelDevicePropertiesGetCount(ZelDeviceProperties *properties);
/* 14 */ ZEL_API int ZelDevicePropertiesGetItem(ZelDeviceProperty **property,
                                                ZelDeviceProperties *properties, int index);
/* 15 */ ZEL_API void ZelDevicePropertyDeconstruct(ZelDeviceProperty *property);
/* 16 */ ZEL_API int ZelDevicePropertyGetName(char **name, ZelDeviceProperty *property);
/* 17 */ ZEL_API int ZelDevicePropertyGetValueAsArray(unsigned char **bytes, int *length,
                                                      ZelDeviceProperty *property);
/* 18 */ ZEL_API int ZelDevicePropertyGetValueAsSignedInteger(int32_t *value,
                                                              ZelDeviceProperty *property);
/* 19 */ ZEL_API int ZelDevicePropertyGetValueAsString(char **text, ZelDeviceProperty *property);
/* 20 */ ZEL_API int ZelDevicePropertyGetValueAsUnsignedInteger(uint32_t *value,
                                                                ZelDeviceProperty *property);
/* 21 */ ZEL_API int ZelDevicePropertyGetValueAsUnsignedInteger64(uint64_t *value,
                                                                  ZelDeviceProperty *property);
/* 22 */ ZEL_API int ZelDeviceReset(ZelDevice *device);
/* 23 */ ZEL_API void ZelDevicesDeconstruct(ZelDevices *devices);
/* 24 */ ZEL_API int ZelDevicesGetCount(ZelDevices *devices);
/* 25 */ ZEL_API int ZelDevicesGetItem(ZelDevice **device, ZelDevices *devices, int index);
/* 26 */ ZEL_API int ZelGetDeviceProperties(ZelDeviceProperties **properties, ZelDevice *device);
/* 27 */ ZEL_API int ZelGetDevices(ZelDevices **devices, ZelDeviceManager *manager);
/* 28 */ ZEL_API int ZelGetWriteQueueInfo(ZelChannel *channel, unsigned int *queuedBytes,
                                          unsigned int *capacityBytes);
/* 29 */ ZEL_API int ZelInitializeLibCordlink(void);
/* 30 */ ZEL_API int ZelOpenChannel(ZelChannel **channel, ZelDevice *device, const char *name,
                                    ZelChannelEvents *events);
/* 31 */ ZEL_API int ZelOpenChannelRedirectPwd(ZelChannel **channel, ZelDevice *device,
                                               const char *name, ZelChannelEvents *events);
/* 32 */ ZEL_API int ZelPacketsAvailable(ZelChannel *channel, unsigned int *count);
/* 33 */ ZEL_API int ZelReadPacket(ZelChannel *channel, void *buffer, unsigned int capacity,
                                   unsigned int *length);
/* 34 */ ZEL_API void ZelUninitializeLibCordlink(void);
/* 35 */ ZEL_API int ZelWritePacket(ZelChannel *channel, const void *buffer, unsigned int length);

#ifdef __cplusplus
}
#endif

#endif
