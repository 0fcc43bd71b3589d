#ifndef TETHERKIT_TETHERKIT_H
#define TETHERKIT_TETHERKIT_H

/* The tunnel support library that Burrowd loads by name at run time
 * ("libtetherkit.so"). It holds the desktop's certificate and the users' trust in
 * peer certificates, and sets up WAN channels to phones. It calls back into Burrowd
 * through the TetherkitCallbacks table that InitializeDll receives. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TETHERKIT_EXPORT __attribute__((visibility("default")))
#define TETHERKIT_LIBRARY_NAME "libtetherkit.so"
#define TETHERKIT_CALLBACKS_VERSION 3

typedef uint32_t TkCertificate;  /* certificate handle, 0 = none */
typedef uintptr_t TkUserContext; /* per-user context, 0 = none */
typedef uintptr_t TkWanHandle;   /* WAN channel, 0 = none */

typedef void (*TkGuidCompletion)(const char *guidText, void *argument);
typedef void (*TkWanCompletion)(TkWanHandle wan, void *argument);

/* Burrowd's table of callbacks: a version, then eleven entries in this order. */
typedef struct TetherkitCallbacks
{
    uint32_t version; /* TETHERKIT_CALLBACKS_VERSION */
    void (*notice)(void);
    void (*peerServiceChange)(void *context, const uint8_t peer[16], const char *name, int port,
                              uint8_t found);
    void (*trustPeerCertificate)(TkCertificate certificate, const uint8_t digest[20],
                                 TkUserContext user);
    void (*untrustPeerCertificate)(const uint8_t digest[20], TkUserContext user);
    void (*incomingWanTunnel)(const uint8_t peer[16], TkUserContext user, TkWanHandle wan);
    void (*wanData)(void *buffer, uint32_t length, void *wanContext);
    void (*wanClosed)(void *wanContext);
    void *(*allocate)(size_t size);
    void (*release)(void *pointer);
    void (*wanConnectionProgress)(void *ignored, const uint8_t peer[16], uint32_t value1,
                                  uint32_t value2, uint32_t value3);
    void (*wanThrottleReset)(const uint8_t peer[16]);
} TetherkitCallbacks;

/* 0 = ready; the table may be called from then on. */
TETHERKIT_EXPORT int InitializeDll(uint8_t debug, const TetherkitCallbacks *callbacks);
/* The desktop certificate (non-zero) and its 20-byte SHA-1 digest. */
TETHERKIT_EXPORT TkCertificate GetSelfCertificate(uint8_t digest[20]);
TETHERKIT_EXPORT void SetLocalV6IP(const uint8_t address[16]);
TETHERKIT_EXPORT void VTTunReady(void);
TETHERKIT_EXPORT void LanDeviceFound(const uint8_t peer[16]);
/* The context of the calling thread's (effective) user. */
TETHERKIT_EXPORT TkUserContext InitializeUserContext(uint32_t reserved);
/* 0 = the completion will run (on a thread of the library). */
TETHERKIT_EXPORT int GetUserContextGUID(TkUserContext user, TkGuidCompletion completion,
                                        void *argument);
/* DER bytes owned by the library; none (NULL) for an unknown handle. */
TETHERKIT_EXPORT const uint8_t *GetCertificateData(TkCertificate certificate, uint32_t *length);
TETHERKIT_EXPORT const uint8_t *GetCertificatePrivateKey(TkCertificate certificate,
                                                         uint32_t *length);
/* 0 and a pending handle = the completion will run; any other value is a failure. */
TETHERKIT_EXPORT int ConnectTunnelWan(const uint8_t peer[16], TkUserContext user,
                                      TkWanCompletion completion, void *argument,
                                      TkWanHandle *pending);
TETHERKIT_EXPORT void WanSetContext(TkWanHandle wan, void *context);
TETHERKIT_EXPORT int WanSend(TkWanHandle wan, const void *bytes, uint32_t length);
TETHERKIT_EXPORT void WanClose(TkWanHandle wan);
TETHERKIT_EXPORT void WanThrottleNotification(const uint8_t peer[16], uint32_t intervalSeconds,
                                              uint32_t credits, uint8_t active);
TETHERKIT_EXPORT void IncomingConnectionFailed(void);
TETHERKIT_EXPORT void DebugAddCert(const uint8_t *bytes, uint32_t length);
TETHERKIT_EXPORT const uint8_t *DebugGetRootCert(uint32_t *length);
TETHERKIT_EXPORT void Win32RegisterDll(uint8_t registerFlag, uint8_t serviceFlag);

#ifdef __cplusplus
}
#endif

#endif
