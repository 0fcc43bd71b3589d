#ifndef ZEL_P2P_H
#define ZEL_P2P_H

/*
 * ZelP2PServiceHelper: the client library of the connection manager
 * (Meshkeeper) for the desktop programs.
 *
 * Every call returns 0 on success. Other results:
 *   1  the library is not initialised
 *   2  an argument is missing or invalid
 *   3  the buffer is too small (the needed size or count is written back)
 *   4  the connection manager cannot be reached
 *   5  the connection manager answered with something unusable
 *   negative: the connection manager's failure code (an HRESULT, e.g. E_FAIL)
 * Texts are zero-terminated 8-bit (UTF-8) strings.
 *
 * Callbacks run on the library's own thread, one at a time.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum zel_p2p_result
{
    ZEL_P2P_OK = 0,
    ZEL_P2P_NOT_INITIALIZED = 1,
    ZEL_P2P_INVALID_ARGUMENT = 2,
    ZEL_P2P_BUFFER_TOO_SMALL = 3,
    ZEL_P2P_UNREACHABLE = 4,
    ZEL_P2P_BAD_REPLY = 5
};

/* Log levels: 0 debug, 1 info, 2 warning, 3 error. */
typedef void (*zel_p2p_log_callback)(int level, const char *text);

/* Event types and their data. */
enum zel_p2p_event_type
{
    ZEL_P2P_EVENT_PEER_UPDATE = 0,      /* data: none */
    ZEL_P2P_EVENT_VEXID_LOGIN = 1,      /* data: zel_p2p_vexid_event */
    ZEL_P2P_EVENT_VEXID_LOGOUT = 2,     /* data: zel_p2p_vexid_event */
    ZEL_P2P_EVENT_WORKSTATION_NAME = 3, /* data: none */
    ZEL_P2P_EVENT_CONNECTION_LOST = 4,  /* data: none; re-initialise to reconnect */
    ZEL_P2P_EVENT_CONNECTION_STATUS = 5 /* data: zel_p2p_connection_status */
};
typedef void (*zel_p2p_event_callback)(int type, const void *data);

typedef enum zel_vexid_logout_reason
{
    zel_vexid_logout_reason_unknown = 0,
    zel_vexid_logout_reason_timeout = 1,
    zel_vexid_logout_reason_peer_registration_denied = 2,
    zel_vexid_logout_reason_peer_device_count_exceeded = 3,
    zel_vexid_logout_reason_user_requested = 4,
    zel_vexid_logout_reason_new_login_detected = 5,
    zel_vexid_logout_reason_vexid_error = 6,
    zel_vexid_logout_reason_password_changed = 7
} zel_vexid_logout_reason;

/* A paired phone, 812 bytes. */
typedef struct zel_p2p_peer_device
{
    char ipv6_address[40];      /* 0 */
    char pin[128];              /* 40 */
    char name[128];             /* 168 */
    char os_version[128];       /* 296 */
    char type[128];             /* 424 */
    char certificate_sha1[128]; /* 552 */
    char vexid_ecoidhash[128];  /* 680 */
    uint32_t hardware_id;       /* 808 */
} zel_p2p_peer_device;

/* Data of events 1 and 2. */
typedef struct zel_p2p_vexid_event
{
    char ecoidhash[128]; /* 0 */
    int32_t reason;      /* 128, a zel_vexid_logout_reason (event 2) */
} zel_p2p_vexid_event;

/* Data of event 5. */
typedef struct zel_p2p_connection_status
{
    zel_p2p_peer_device device; /* 0 */
    int32_t connection_type;    /* 812: 1 LAN, 2 WAN */
    int32_t state;              /* 816: progress state */
    int32_t error;              /* 820 */
    int32_t error_detailed;     /* 824 */
} zel_p2p_connection_status;

/* A broken-down time, C library conventions (as struct tm's first nine fields). */
typedef struct zel_p2p_time
{
    int32_t sec, min, hour, mday, mon, year, wday, yday, isdst;
} zel_p2p_time;

typedef struct zel_p2p_event_record
{
    zel_p2p_time time; /* 0 */
    int32_t code;      /* 36 */
} zel_p2p_event_record;

/* The diagnostics of one paired phone. */
typedef struct zel_p2p_peer_diagnostic
{
    char pin[128];                    /* 0 */
    int32_t invalid_wan_info;         /* 128: the registration service gave invalid services */
    int32_t counter;                  /* 132: sightings of the phone's services */
    int32_t transport_state;          /* 136: 0 none, 1 USB, 2 Wi-Fi, 3 WAN */
    zel_p2p_event_record *last_event; /* 144: the newest WAN call, or null */
    int32_t blacklist_count;          /* 152 */
} zel_p2p_peer_diagnostic;

typedef struct zel_p2p_usb_adapter_diagnostic
{
    char pin[128];             /* 0 */
    const char *filter_driver; /* 128: a filter bound to the phone's USB adapter, or null */
} zel_p2p_usb_adapter_diagnostic;

/* The connection manager's diagnostics, taken when it was fetched. The
 * 32-bit fields keep their offsets up to 80; pointers are 8 bytes wide here,
 * so the fields from the peer pointer on are laid out for that. */
typedef struct zel_p2p_diagnostic_info
{
    int32_t size;                                 /* 0: sizeof the record */
    int32_t ipv6_disabled;                        /* 4 */
    int32_t tunnel_initialized;                   /* 8 */
    int32_t tunnel_connected;                     /* 12 */
    int32_t vpn_status;                           /* 16: 0 not determined, 1 fine, 2 blocked */
    int32_t sip_registered;                       /* 20 */
    int32_t reserved;                             /* 24 */
    zel_p2p_time time;                            /* 28: UTC */
    int32_t packet_count;                         /* 64 */
    int32_t peer_count;                           /* 68 */
    zel_p2p_peer_diagnostic *peers;               /* 72 */
    int32_t usb_adapter_count;                    /* 80 */
    zel_p2p_usb_adapter_diagnostic *usb_adapters; /* 88 */
    const char *xml;                              /* 96: the diagnostics XML text */
    int32_t tunnel_adapter_missing;               /* 104 */
} zel_p2p_diagnostic_info;

/* An account, 768 bytes. */
typedef struct zel_vexid_principal
{
    char email[512];        /* 0 */
    char ecoidhash[128];    /* 512 */
    char display_name[128]; /* 640 */
} zel_vexid_principal;

/* A sign-in session, 10288 bytes. */
typedef struct internal_zel_vexid_login_session
{
    char return_url[2056];      /* 0 */
    char login_url[2056];       /* 2056 */
    char login_header[2056];    /* 4112: "Name: value" lines separated by CR LF */
    char login_post_data[2056]; /* 6168 */
    char appid_token[2056];     /* 8224 */
    int32_t handle;             /* 10280 */
    int32_t reply_kind;         /* 10284: the caller's */
} internal_zel_vexid_login_session;

typedef struct zel_p2p_certificate_s *zel_p2p_certificate;
typedef struct zel_p2p_txt_record_s *zel_p2p_txt_record;

/* Browse callback: instance name, the context given to the browse, the
 * sighting flags (bit 0 LAN, bit 1 WAN), the port, the TXT data's length, the
 * phone, and non-zero when the instance was found or changed, 0 when it left.
 * The phone's texts fill their fields as a service record carries them:
 * zero-padded, and without a terminator when as long as the field. */
typedef void (*zel_p2p_browse_callback)(const char *name, void *context, int flags, uint16_t port,
                                        int txt_length, const zel_p2p_peer_device *device,
                                        int found);

void zel_p2p_set_log_callback(zel_p2p_log_callback callback);
void zel_p2p_set_event_callback(zel_p2p_event_callback callback);
int zel_p2p_initialize(void);
int zel_p2p_uninitialize(void);

int zel_p2p_get_peer_devices(zel_p2p_peer_device *buffer, int *count);
int zel_p2p_get_peerdevice_uid_by_ipv6(const unsigned char address[16], char uid[128]);
int zel_p2p_is_peerdevice_vexid_peer(const char *pin, int *count);
int zel_p2p_add_manual_pairing(const char *device_id, const char *type,
                               const char *certificate_pem);
int zel_p2p_remove_manual_pairing(const char *pin);
int zel_p2p_blacklist_device(const char *pin, int blacklist);
int zel_p2p_request_vexid_peer_device_refresh(const char *ecoidhash);

int zel_p2p_get_diagnostic_info(zel_p2p_diagnostic_info **info);
void zel_p2p_free_diagnostic_info(zel_p2p_diagnostic_info *info);

int zel_p2p_get_workstation_uid(char *buffer, int *length);
int zel_p2p_get_workstation_certificate(zel_p2p_certificate *certificate);
int zel_p2p_get_device_certificate(const char *pin, zel_p2p_certificate *certificate);
int zel_p2p_generate_certificate(const char *common_name, zel_p2p_certificate *certificate);
/* Copy the PEM text and its terminator; *length is the buffer's size in and
 * the text's length (without the terminator) out. */
int zel_p2p_certificate_pem(zel_p2p_certificate certificate, char *buffer, int *length);
int zel_p2p_certificate_key_pem(zel_p2p_certificate certificate, char *buffer, int *length);
void zel_p2p_free_certificate(zel_p2p_certificate certificate);

int zel_p2p_get_enabled_vexid_principal(zel_vexid_principal *principal);
int zel_p2p_enable_vexid_principal(const char *ecoidhash, int enable);

int zel_p2p_txt_record_create(zel_p2p_txt_record *record);
int zel_p2p_txt_record_add_value(zel_p2p_txt_record record, const char *key, const void *value,
                                 int length);
void zel_p2p_txt_record_release(zel_p2p_txt_record record);
/* Advertise a service whose socket already listens; flags: bit 0 LAN, bit 1 WAN.
 * The service stays advertised until zel_p2p_uninitialize or the process ends. */
int zel_p2p_register_existing_service(const char *name, int flags, const char *protocol,
                                      uint16_t port, zel_p2p_txt_record txt);
int zel_p2p_start_service_browse(const char *type, void *context, zel_p2p_browse_callback callback);
int zel_p2p_stop_service_browse(const char *type);

int zel_vexid_start_oauth_login_session(const char *client_id, const char *language,
                                        internal_zel_vexid_login_session *session);
int zel_vexid_verify_login_session_ex(int32_t handle, const char *response, uint32_t *error,
                                      zel_vexid_principal *principal);
int zel_vexid_cancel_login_session(int32_t handle);
int zel_vexid_logout_principal(const char *ecoidhash);
int zel_vexid_get_principal(const char *ecoidhash, zel_vexid_principal *principal);

#ifdef __cplusplus
}
#endif

#endif
