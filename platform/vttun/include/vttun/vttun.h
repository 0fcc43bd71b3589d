#ifndef VTTUN_VTTUN_H
#define VTTUN_VTTUN_H

/* The tunnel service's client library ("libvttun.so"): Burrowd's local client API
 * behind plain calls. ZelInitialize finds Burrowd through its rendezvous file, greets
 * it and starts a reader thread that delivers the pushes to the callbacks.
 *
 * Results: 0 success, otherwise one of the VTTUN_E_* codes below.
 *
 * Packed transport state (ZelGetCurrentTransport), built from Burrowd's latest
 * transport push for the phone (path kind, WAN flag):
 *   bits 0-7  transport code: 1 unknown, 2 USB, 3 Wi-Fi, 4 WAN
 *   bit 8     (0x100) the tunnel to the phone is connected
 *   bit 9     (0x200) the tunnel runs over the local network
 *
 *   kind             WAN flag   packed
 *   none seen / 0    any        0x001  (unknown, not connected)
 *   1 unknown        0          0x101
 *   2 USB            0          0x102
 *   3 Wi-Fi          0          0x303
 *   4 cellular       0          0x104
 *   above 4          0          0x101
 *   1..255           1          0x104  (a WAN tunnel, whatever path carries it)
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTTUN_EXPORT __attribute__((visibility("default")))

#define VTTUN_E_NOT_INITIALIZED (-32768)  /* no link to Burrowd */
#define VTTUN_E_LINK (-32767)             /* the link failed or Burrowd did not answer */
#define VTTUN_E_NOT_FOUND (-32766)        /* no such service at that address */
#define VTTUN_E_BUFFER_TOO_SMALL (-32765) /* the length is set to the size needed */
#define VTTUN_E_REFUSED (-32764)          /* Burrowd answered with failure */
#define VTTUN_E_INVALID_ARGUMENT (-32763)
#define VTTUN_E_NO_SERVICE (-32762) /* no usable rendezvous, or Burrowd refused the greeting */

#define VTTUN_TRANSPORT_CONNECTED 0x100
#define VTTUN_TRANSPORT_LAN 0x200

/* A phone: its tunnel IPv6 address and a scope id. */
typedef struct ZelAddress
{
    uint8_t address[16];
    uint32_t scope_id;
} ZelAddress;

typedef void (*ZelServiceCallback)(const ZelAddress *address, const char *service);
typedef void (*ZelTransportCallback)(const ZelAddress *address);
/* path (1 LAN/USB, 2 WAN), state and two values, as Burrowd reports them. */
typedef void (*ZelProgressCallback)(const ZelAddress *address, int32_t path, int32_t state,
                                    int32_t value1, int32_t value2);
/* level: 1 error, 2 warning, 3 information. */
typedef void (*ZelLogCallback)(int32_t level, const char *text);

typedef struct ZelCallbacks
{
    uint32_t version; /* 1 */
    ZelServiceCallback service_found;
    ZelServiceCallback service_lost;
    ZelTransportCallback transport_changed;
} ZelCallbacks;

/* Connects to Burrowd. Callbacks run on the library's reader thread; the getters may be
 * called from them. */
VTTUN_EXPORT int32_t ZelInitialize(uint32_t version, const ZelCallbacks *callbacks);
/* Closes the link. No callback starts after it returns; it does not wait for one that is
 * running (that callback may be waiting for a lock its caller holds). */
VTTUN_EXPORT void ZelUninitialize(void);
/* 1 while the link is up; a link that failed (Burrowd gone, a bad frame) reads 0. */
VTTUN_EXPORT int32_t ZelIsInitialized(void);

/* The desktop's friendly-name TXT text: "key=value" lines. */
VTTUN_EXPORT int32_t ZelSetDeviceInfo(const char *text);
/* port in network byte order. */
VTTUN_EXPORT int32_t ZelGetServicePort(const ZelAddress *address, const char *service,
                                       uint16_t *port);
/* protocol 1 TCP, 2 UDP. */
VTTUN_EXPORT int32_t ZelGetServiceProtocol(const ZelAddress *address, const char *service,
                                           int32_t *protocol);
/* length: the buffer's size in; the bytes written, or needed, out. */
VTTUN_EXPORT int32_t ZelGetServiceTxtRecord(const ZelAddress *address, const char *service,
                                            uint8_t *buffer, uint32_t *length);
VTTUN_EXPORT void ZelBrowseForService(const char *service);
VTTUN_EXPORT void ZelStopBrowseForService(const char *service);
VTTUN_EXPORT int32_t ZelGetCurrentTransport(const ZelAddress *address);
VTTUN_EXPORT int32_t ZelRegisterServicePassthroughWithTxt(const char *instance_key,
                                                          const char *service, int32_t udp,
                                                          uint16_t port, const uint8_t *txt,
                                                          uint16_t txt_length);
VTTUN_EXPORT int32_t ZelUnregisterService(const char *service);
/* state 0 unblocked, 1 blocked (a VPN route is present). */
VTTUN_EXPORT int32_t ZelQueryVpnStatus(int32_t *state);
VTTUN_EXPORT int32_t ZelQueryPacketCounter(uint32_t *count);
VTTUN_EXPORT void ZelRegisterConnectionProgressCallback(ZelProgressCallback callback);
/* A static text for a result code. */
VTTUN_EXPORT const char *ZelTextError(int32_t code, int32_t flags);
VTTUN_EXPORT void ZelRegisterLogCallback(ZelLogCallback callback);
VTTUN_EXPORT void ZelClearLogCallback(void);

#ifdef __cplusplus
}
#endif

#endif
