/* A plain C program linked only against libcordlink: two simulated phones
 * attach over USB; the program lists them, reads every property in every
 * form, hears them plug and unplug, talks to one over a channel, and sees
 * the failure results for bad handles and indexes. */

#define _GNU_SOURCE
#include <libcordlink.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

/* Counts failed CHECKs, which let the run go on; main turns a non-zero count into exit status 1. */
static int failures = 0;
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)
/* For conditions that later steps depend on, such as a valid handle. It stops the phones before
   exiting, so that no simulator process outlives the test. */
#define REQUIRE(cond)                                                                              \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: required: %s\n", __FILE__, __LINE__, #cond);                   \
            cleanup();                                                                             \
            exit(1);                                                                               \
        }                                                                                          \
    } while (0)

/* Process ids of the running phones; 0 means there is none to stop. */
static pid_t phones[2];

static void cleanup(void)
{
    for (int i = 0; i < 2; ++i)
        if (phones[i] > 0) {
            /* Signals first and then waits, so the child is gone and reaped on return. Clearing
               the entry makes a second cleanup harmless. */
            kill(phones[i], SIGTERM);
            waitpid(phones[i], NULL, 0);
            phones[i] = 0;
        }
}

/* What the callbacks saw. */
static pthread_mutex_t seenLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t seenChanged = PTHREAD_COND_INITIALIZER;
/* The counters and pins are shared between the callbacks and waitSeen, and are touched by both
   under seenLock. They count from the start of the program and are not reset between steps. */
static int arrivals = 0;
static int removals = 0;
static uint32_t arrivedPins[8];

/* Finds a property by name and returns its index, or -1 when no name matches or the count itself
   is -1. */
static int propertyIndex(ZelDeviceProperties *properties, const char *wanted)
{
    const int count = ZelDevicePropertiesGetCount(properties);
    for (int i = 0; i < count; ++i) {
        ZelDeviceProperty *property = NULL;
        char *name = NULL;
        int found = ZelDevicePropertiesGetItem(&property, properties, i) == 0 &&
                    ZelDevicePropertyGetName(&name, property) == 0 && strcmp(name, wanted) == 0;
        /* Deconstructed only after the comparison, because the name sits in a buffer that the
           property handle keeps. The handle may still be NULL here if the item could not be
           fetched. */
        ZelDevicePropertyDeconstruct(property);
        if (found)
            return i;
    }
    return -1;
}

/* Returns the device's pin, or 0 when any step fails. A missing VTPIN gives index -1, which the
   library refuses, so property stays NULL and pin keeps its starting value. */
static uint32_t readPin(ZelDevice *device)
{
    uint32_t pin = 0;
    ZelDeviceProperties *properties = NULL;
    if (ZelGetDeviceProperties(&properties, device) == 0) {
        ZelDeviceProperty *property = NULL;
        if (ZelDevicePropertiesGetItem(&property, properties, propertyIndex(properties, "VTPIN")) ==
            0)
            ZelDevicePropertyGetValueAsUnsignedInteger(&pin, property);
        ZelDevicePropertyDeconstruct(property);
    }
    ZelDevicePropertiesDeconstruct(properties);
    return pin;
}

static int onArrived(ZelDevice *device)
{
    /* The lent device may be read while the callback runs. */
    const uint32_t pin = readPin(device);
    /* The pin was read before taking the lock, so no library call runs while waitSeen is kept out. */
    pthread_mutex_lock(&seenLock);
    /* Arrivals beyond the eighth are still counted, but their pins are not stored. */
    if (arrivals < 8)
        arrivedPins[arrivals] = pin;
    ++arrivals;
    pthread_cond_broadcast(&seenChanged);
    pthread_mutex_unlock(&seenLock);
    return 0;
}

static int onRemoved(ZelDevice *device)
{
    (void)device;
    pthread_mutex_lock(&seenLock);
    ++removals;
    pthread_cond_broadcast(&seenChanged);
    pthread_mutex_unlock(&seenLock);
    return 0;
}

/* Waits until the callbacks saw that many arrivals and removals. */
static int waitSeen(int wantArrivals, int wantRemovals)
{
    struct timespec deadline;
    /* pthread_cond_timedwait takes an absolute time, by default on the realtime clock. One fixed
       deadline 20 s ahead means repeated wakeups do not lengthen the wait. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&seenLock);
    int rc = 0;
    /* Both totals must be reached, and a wakeup may be spurious or bring only one of them, so the
       condition is tested again each time. */
    while ((arrivals < wantArrivals || removals < wantRemovals) && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&seenChanged, &seenLock, &deadline);
    /* Compares for equality, so an event too many fails the step just as a missing one does. */
    const int ok = arrivals == wantArrivals && removals == wantRemovals;
    if (!ok)
        fprintf(stderr, "seen %d arrivals and %d removals, wanted %d and %d\n", arrivals, removals,
                wantArrivals, wantRemovals);
    pthread_mutex_unlock(&seenLock);
    return ok;
}

/* Starts one simulator with the fixed options followed by the NULL-terminated extra ones. Returns
   its process id, or 0 on failure, which main and cleanup read as not running. */
static pid_t startPhone(const char *const *extra)
{
    const char *args[32] = {PHONESIM_PROGRAM, "--address", "127.0.0.1", "--port", "0", "--usb"};
    int n = 6;
    /* Stopping at 31 keeps the last of the 32 slots free for the terminating NULL that posix_spawn
       needs. */
    while (*extra && n < 31)
        args[n++] = *extra++;
    args[n] = NULL;
    pid_t pid = 0;
    if (posix_spawn(&pid, PHONESIM_PROGRAM, NULL, NULL, (char *const *)args, environ) != 0)
        return 0;
    return pid;
}

static int passwordSecret(unsigned int v1, unsigned int v2, char *password)
{
    (void)v1;
    (void)v2;
    /* Must match the --usb-password given to phone A. The text takes 7 bytes with its terminator,
       well inside the 100 the interface provides. */
    strcpy(password, "secret");
    return 0;
}

static int passwordWrong(unsigned int v1, unsigned int v2, char *password)
{
    (void)v1;
    (void)v2;
    /* Differs from phone A's password on purpose, to bring about the refusal tested in
       talkOverChannel. */
    strcpy(password, "guess");
    return 0;
}

/* Raised by the data callback and polled by talkOverChannel, both with atomic operations, so no
   lock is needed. */
static int dataNotices = 0;
static int onData(void)
{
    __atomic_add_fetch(&dataNotices, 1, __ATOMIC_SEQ_CST);
    return 0;
}

/* Reads every property of the device in every form its type allows. */
static void readEveryProperty(ZelDevice *device, uint32_t pin)
{
    ZelDeviceProperties *properties = NULL;
    REQUIRE(ZelGetDeviceProperties(&properties, device) == 0);
    const int count = ZelDevicePropertiesGetCount(properties);
    /* Both phones report the six properties counted by seen; phone A adds five more from its
       command line. */
    CHECK(count >= 6);
    int seen = 0;
    for (int i = 0; i < count; ++i) {
        ZelDeviceProperty *property = NULL;
        REQUIRE(ZelDevicePropertiesGetItem(&property, properties, i) == 0);
        char *name = NULL;
        char *again = NULL;
        REQUIRE(ZelDevicePropertyGetName(&name, property) == 0);
        REQUIRE(ZelDevicePropertyGetName(&again, property) == 0);
        /* Two requests for the same name must give separate buffers, with the first still readable
           after the second. */
        CHECK(name != again && strcmp(name, again) == 0);

        char *text = NULL;
        /* The odd starting values show whether a failed conversion left its output alone: 77 and
           -5 must still be there after a refusal. */
        int32_t s32 = 77;
        uint32_t u32 = 77;
        uint64_t u64 = 77;
        unsigned char *bytes = NULL;
        int length = -5;
        const int asText = ZelDevicePropertyGetValueAsString(&text, property);
        const int asSigned = ZelDevicePropertyGetValueAsSignedInteger(&s32, property);
        const int asUnsigned = ZelDevicePropertyGetValueAsUnsignedInteger(&u32, property);
        const int asUnsigned64 = ZelDevicePropertyGetValueAsUnsignedInteger64(&u64, property);
        const int asBytes = ZelDevicePropertyGetValueAsArray(&bytes, &length, property);

        if (strcmp(name, "VTPIN") == 0) {
            char expected[16];
            /* The pin is given to the phone in hexadecimal but its text form is decimal: abcd is
               expected as "43981". */
            snprintf(expected, sizeof expected, "%u", pin);
            CHECK(asText == 0 && strcmp(text, expected) == 0);
            CHECK(asUnsigned == 0 && u32 == pin);
            CHECK(asUnsigned64 == 0 && u64 == pin);
            CHECK(asBytes == 1 && bytes == NULL && length == -5);
            ++seen;
        } else if (strcmp(name, "OSVersion") == 0) {
            CHECK(asText == 0 && strcmp(text, "10.3.0") == 0);
            /* A version with dots is text but not a number, so both integer forms fail and keep
               their 77. */
            CHECK(asSigned == 1 && s32 == 77 && asUnsigned == 1 && u32 == 77);
            ++seen;
        } else if (strcmp(name, "P2PAddress") == 0) {
            CHECK(asText == 0 && strncmp(text, "fd", 2) == 0);
            ++seen;
        } else if (strcmp(name, "ipv4address") == 0) {
            /* The address's bytes in memory, lowest first, are 192.168.0.1. */
            CHECK(asUnsigned == 0 && u32 == 0x0100A8C0u);
            ++seen;
        } else if (strcmp(name, "P2PPort") == 0) {
            CHECK(asUnsigned == 0 && u32 > 0 && u32 < 65536);
            ++seen;
        } else if (strcmp(name, "GUID") == 0) {
            CHECK(asText == 0 && text[0] == '{');
            /* The leading brace already rules out a number. */
            CHECK(asUnsigned == 1);
            ++seen;
        } else if (strcmp(name, "Blob") == 0) {
            /* Phone A is given the bytes 00 to 13 in hexadecimal, which makes 20 bytes, each equal
               to its own index. */
            CHECK(asBytes == 0 && length == 20);
            /* The asBytes test keeps the loop from reading through a NULL pointer when the array
               form failed. */
            for (int b = 0; asBytes == 0 && b < length; ++b)
                CHECK(bytes[b] == b);
            CHECK(asText == 1 && asUnsigned == 1);
        } else if (strcmp(name, "Count") == 0) {
            /* A text of digits is a number too. */
            CHECK(asText == 0 && strcmp(text, "12") == 0);
            CHECK(asSigned == 0 && s32 == 12 && asUnsigned == 0 && u32 == 12);
        } else if (strcmp(name, "Offset") == 0) {
            /* Passed to the phone as i:-5. The signed and text forms carry the sign; both unsigned
               forms must refuse it rather than wrap to a large number. */
            CHECK(asSigned == 0 && s32 == -5);
            CHECK(asUnsigned == 1 && u32 == 77 && asUnsigned64 == 1);
            CHECK(asText == 0 && strcmp(text, "-5") == 0);
        } else if (strcmp(name, "Huge") == 0) {
            /* The largest 64-bit unsigned value fits only the 64-bit form, so both 32-bit forms
               must refuse it instead of truncating. */
            CHECK(asUnsigned64 == 0 && u64 == 18446744073709551615ull);
            CHECK(asUnsigned == 1 && asSigned == 1);
        } else if (strcmp(name, "Empty") == 0) {
            CHECK(asText == 0 && text[0] == '\0');
        }
        ZelDevicePropertyDeconstruct(property);
    }
    /* Phone A's extra properties are left out of seen, so the same total holds for both phones. */
    CHECK(seen == 6);

    /* Starting from a non-NULL pointer proves that the failing call itself stores NULL. Valid
       indexes run from 0 to count - 1, so count and -1 are the nearest bad ones. */
    ZelDeviceProperty *none = (ZelDeviceProperty *)1;
    CHECK(ZelDevicePropertiesGetItem(&none, properties, count) == 1 && none == NULL);
    none = (ZelDeviceProperty *)1;
    CHECK(ZelDevicePropertiesGetItem(&none, properties, -1) == 1 && none == NULL);
    ZelDevicePropertiesDeconstruct(properties);
}

/* Returns the first device with this pin as a handle the caller must deconstruct, or NULL. Devices
   that do not match are released along the way. */
static ZelDevice *deviceWithPin(ZelDevices *devices, uint32_t pin)
{
    const int count = ZelDevicesGetCount(devices);
    for (int i = 0; i < count; ++i) {
        ZelDevice *device = NULL;
        if (ZelDevicesGetItem(&device, devices, i) == 0 && readPin(device) == pin)
            return device;
        ZelDeviceDeconstruct(device);
    }
    return NULL;
}

static void talkOverChannel(ZelDevice *phoneA, ZelDevice *phoneB)
{
    ZelChannelEvents *events = NULL;
    /* Here non-zero means success, unlike most calls in this program, where 0 does. */
    CHECK(ZelChannelEventsConstruct(&events, NULL, NULL, passwordSecret, onData, NULL) != 0);
    ZelChannel *channel = NULL;
    REQUIRE(ZelOpenChannel(&channel, phoneA, "echo", events) == 0 && channel != NULL);

    ZelChannelParams params;
    memset(&params, 0, sizeof params);
    /* The caller has to fill in the size before the call. */
    params.size = sizeof params;
    CHECK(ZelChannelGetParams(channel, &params) == 0 && params.maxPacketSize >= 65536);

    /* Three packets out, the same three back, boundaries kept. */
    const char *sent[3] = {"hello", "", "a longer third packet"};
    for (int i = 0; i < 3; ++i)
        CHECK(ZelWritePacket(channel, sent[i], (unsigned)strlen(sent[i])) == 0);
    /* Echoes waiting unread are announced: wait for that before reading any
       (once read, a packet is never announced). */
    for (int tries = 0; tries < 1000 && __atomic_load_n(&dataNotices, __ATOMIC_SEQ_CST) < 1;
         ++tries)
        usleep(10000);
    /* The loop above allows 1000 tries of 10 ms, about 10 s, before this fails. */
    CHECK(__atomic_load_n(&dataNotices, __ATOMIC_SEQ_CST) >= 1);
    for (int i = 0; i < 3; ++i) {
        unsigned int waiting = 0;
        CHECK(ZelPacketsAvailable(channel, &waiting) == 0);
        /* Waits only when nothing is there to read. One notice may stand for several packets, so
           waiting for each could time out although the echo had already come. */
        if (waiting == 0 && ZelChannelWaitForNewData(events, 10) != ZEL_WAIT_OBJECT_0) {
            CHECK(!"an echo within 10 s");
            break;
        }
        char buffer[64];
        /* Starts at a length none of the packets has, so the empty packet passes only if the call
           really writes 0. */
        unsigned int length = 999;
        CHECK(ZelReadPacket(channel, buffer, sizeof buffer, &length) == 0);
        CHECK(length == strlen(sent[i]) && memcmp(buffer, sent[i], length) == 0);
    }
    /* A notice came since the last successful wait, or none is left. */
    unsigned int first = ZelChannelWaitForNewData(events, 0);
    CHECK(first == ZEL_WAIT_OBJECT_0 || first == ZEL_WAIT_TIMEOUT);
    /* The wait before this one used up any notice left, and all three echoes have been read, so
       nothing remains to announce. */
    CHECK(ZelChannelWaitForNewData(events, 0) == ZEL_WAIT_TIMEOUT);
    unsigned int queued = 1, capacity = 0;
    CHECK(ZelGetWriteQueueInfo(channel, &queued, &capacity) == 0 && capacity > 0);
    /* Only the channel goes here; the event receiver is passed to the next two open calls and is
       deconstructed after them. */
    ZelChannelDeconstruct(channel);

    /* Phone A has no password-redirecting channels. */
    channel = (ZelChannel *)1;
    CHECK(ZelOpenChannelRedirectPwd(&channel, phoneA, "echo", events) == 1 && channel == NULL);
    /* Names beyond 63 characters do not fit the interface. */
    channel = (ZelChannel *)1;
    /* The name has 64 characters, one more than fits. */
    CHECK(ZelOpenChannel(&channel, phoneA,
                         "0123456789012345678901234567890123456789012345678901234567890123",
                         events) == 1 &&
          channel == NULL);
    ZelChannelEventsDeconstruct(events);

    /* A wrong password: the phone closes the channel. */
    CHECK(ZelChannelEventsConstruct(&events, NULL, NULL, passwordWrong, NULL, NULL) != 0);
    /* Opening succeeds even with the wrong password; the refusal shows later, when the phone
       closes the channel. */
    REQUIRE(ZelOpenChannel(&channel, phoneA, "echo", events) == 0);
    char buffer[16];
    unsigned int length = 0;
    int closed = 0;
    for (int i = 0; i < 10 && !closed; ++i) {
        /* The first writes may still succeed, because the close takes time to arrive. Each
           successful write is followed by a wait of up to 1 s, so the loop gives up after about 10
           s. */
        closed = ZelWritePacket(channel, "x", 1) == 1;
        if (!closed)
            CHECK(ZelChannelWaitForNewData(events, 1) == ZEL_WAIT_TIMEOUT);
    }
    CHECK(closed);
    /* On a closed channel a read fails with length 0, the same answer as for a channel with
       nothing waiting. */
    CHECK(ZelReadPacket(channel, buffer, sizeof buffer, &length) == 1 && length == 0);
    ZelChannelDeconstruct(channel);
    ZelChannelEventsDeconstruct(events);

    /* Phone B redirects the password, and asks for none. */
    CHECK(ZelChannelEventsConstruct(&events, NULL, NULL, NULL, NULL, NULL) != 0);
    /* This receiver has no callbacks at all, so the open must work without a password being
       supplied. */
    REQUIRE(ZelOpenChannelRedirectPwd(&channel, phoneB, "redirected", events) == 0);
    CHECK(ZelWritePacket(channel, "ping", 4) == 0);
    /* Waiting for data works although no data callback was given. */
    CHECK(ZelChannelWaitForNewData(events, 10) == ZEL_WAIT_OBJECT_0);
    CHECK(ZelReadPacket(channel, buffer, sizeof buffer, &length) == 0 && length == 4 &&
          memcmp(buffer, "ping", 4) == 0);
    ZelChannelDeconstruct(channel);
    ZelChannelEventsDeconstruct(events);
}

/* Passes NULL handles to the library and expects each call to fail without crashing. Output
   handles start as the invalid pointer 1, so the checks also prove that they are set to NULL. */
static void badHandles(void)
{
    ZelDevices *devices = (ZelDevices *)1;
    ZelDevice *device = (ZelDevice *)1;
    ZelDeviceProperties *properties = (ZelDeviceProperties *)1;
    ZelDeviceProperty *property = (ZelDeviceProperty *)1;
    ZelChannel *channel = (ZelChannel *)1;
    char *text = NULL;
    uint32_t u32 = 5;
    CHECK(ZelGetDevices(&devices, NULL) == 1 && devices == NULL);
    /* devices is NULL by now, set by the failed call before, and a count without a list is -1. */
    CHECK(ZelDevicesGetCount(devices) == -1);
    CHECK(ZelDevicesGetItem(&device, NULL, 0) == 1 && device == NULL);
    CHECK(ZelGetDeviceProperties(&properties, NULL) == 1 && properties == NULL);
    CHECK(ZelDevicePropertiesGetCount(NULL) == -1);
    CHECK(ZelDevicePropertiesGetItem(&property, NULL, 0) == 1 && property == NULL);
    CHECK(ZelDevicePropertyGetName(&text, NULL) == 1 && text == NULL);
    /* A failed read leaves the number as it was, hence the 5. */
    CHECK(ZelDevicePropertyGetValueAsUnsignedInteger(&u32, NULL) == 1 && u32 == 5);
    /* Two missing devices do not count as equal. */
    CHECK(!ZelDeviceEquals(NULL, NULL));
    CHECK(ZelDeviceReset(NULL) == 1);
    CHECK(ZelOpenChannel(&channel, NULL, "echo", NULL) == 1 && channel == NULL);
    CHECK(ZelReadPacket(NULL, NULL, 0, NULL) == 1 && ZelWritePacket(NULL, "", 0) == 1);
    CHECK(ZelPacketsAvailable(NULL, &u32) == 1 && ZelChannelGetParams(NULL, NULL) == 1);
    CHECK(ZelGetWriteQueueInfo(NULL, &u32, &u32) == 1);
    CHECK(ZelChannelWaitForNewData(NULL, 0) == ZEL_WAIT_FAILED);
    CHECK(ZelDeviceManagerUnadvise(NULL, 1) == 1);
    /* Deconstructing NULL must do nothing. The helpers above rely on it when they clean up after a
       failed fetch. */
    ZelDeviceManagerDeconstruct(NULL);
    ZelDevicesDeconstruct(NULL);
    ZelDeviceDeconstruct(NULL);
    ZelDevicePropertiesDeconstruct(NULL);
    ZelDevicePropertyDeconstruct(NULL);
    ZelChannelDeconstruct(NULL);
    ZelChannelEventsDeconstruct(NULL);
}

/* Takes a fresh list on each call, since the number changes as phones come and go. A failed
   listing gives -2, which stays distinct from the -1 of a failed count. */
static int deviceCount(ZelDeviceManager *manager)
{
    ZelDevices *devices = NULL;
    if (ZelGetDevices(&devices, manager) != 0)
        return -2;
    const int count = ZelDevicesGetCount(devices);
    ZelDevicesDeconstruct(devices);
    return count;
}

int main(void)
{
    /* With the signal ignored, writing to a connection the phone has closed returns an error
       instead of ending the program. */
    signal(SIGPIPE, SIG_IGN);
    CHECK(ZelInitializeLibCordlink() == 0);
    badHandles();

    ZelDeviceManager *manager = NULL;
    REQUIRE(ZelDeviceManagerConstruct(&manager) == 0 && manager != NULL);
    uint32_t cookie = 0;
    /* Advised before any phone starts, so that neither arrival can be missed. */
    REQUIRE(ZelDeviceManagerAdvise(manager, onArrived, onRemoved, &cookie) == 0);
    CHECK(deviceCount(manager) == 0);

    /* The pin, address, password and extra properties are repeated as expected values in
       readEveryProperty and passwordSecret, so a change here needs the same change there. The pin
       is read as hexadecimal. */
    const char *phoneA[] = {"--usb-pin",
                            "2a5b1c0d",
                            "--usb-ipv4",
                            "192.168.0.1",
                            "--usb-password",
                            "secret",
                            "--usb-property",
                            "Blob=ay:000102030405060708090a0b0c0d0e0f10111213",
                            "--usb-property",
                            "Count=s:12",
                            "--usb-property",
                            "Offset=i:-5",
                            "--usb-property",
                            "Huge=t:18446744073709551615",
                            "--usb-property",
                            "Empty=none",
                            NULL};
    const char *phoneB[] = {"--usb-pin",          "abcd", "--usb-ipv4", "192.168.0.1",
                            "--usb-redirect-pwd", NULL};
    phones[0] = startPhone(phoneA);
    phones[1] = startPhone(phoneB);
    REQUIRE(phones[0] > 0 && phones[1] > 0);
    REQUIRE(waitSeen(2, 0));
    /* The phones are separate processes and may arrive in either order, so both orders are
       accepted. */
    CHECK((arrivedPins[0] == 0x2a5b1c0d && arrivedPins[1] == 0xabcd) ||
          (arrivedPins[0] == 0xabcd && arrivedPins[1] == 0x2a5b1c0d));

    ZelDevices *devices = NULL;
    REQUIRE(ZelGetDevices(&devices, manager) == 0);
    CHECK(ZelDevicesGetCount(devices) == 2);
    ZelDevice *none = (ZelDevice *)1;
    CHECK(ZelDevicesGetItem(&none, devices, 2) == 1 && none == NULL);
    ZelDevice *a = deviceWithPin(devices, 0x2a5b1c0d);
    ZelDevice *b = deviceWithPin(devices, 0xabcd);
    /* A second handle for phone A, fetched separately, so that the equality check compares devices
       and not pointers. */
    ZelDevice *a2 = deviceWithPin(devices, 0x2a5b1c0d);
    ZelDevicesDeconstruct(devices); /* the devices stay usable */
    REQUIRE(a && b && a2);
    CHECK(ZelDeviceEquals(a, a2) && !ZelDeviceEquals(a, b));
    readEveryProperty(a, 0x2a5b1c0d);
    readEveryProperty(b, 0xabcd);
    CHECK(ZelDeviceReset(a) == 0);
    talkOverChannel(a, b);

    /* Unplug B, plug it in again, then A leaves with its process. */
    kill(phones[1], SIGUSR1);
    /* The totals run on from the start: still two arrivals, now with one removal. */
    CHECK(waitSeen(2, 1));
    CHECK(deviceCount(manager) == 1);
    kill(phones[1], SIGUSR2);
    CHECK(waitSeen(3, 1));
    /* Entry 2 is the third arrival, which must be phone B coming back with the same pin. */
    CHECK(arrivedPins[2] == 0xabcd);
    kill(phones[0], SIGTERM);
    waitpid(phones[0], NULL, 0);
    /* The process has been reaped, so cleanup must not signal this id again; the system may have
       given it to another process. */
    phones[0] = 0;
    CHECK(waitSeen(3, 2));
    /* Phone B is the one left, plugged in again above. */
    CHECK(deviceCount(manager) == 1);
    /* Device A is gone: its properties cannot be read any more. */
    ZelDeviceProperties *gone = (ZelDeviceProperties *)1;
    CHECK(ZelGetDeviceProperties(&gone, a) == 1 && gone == NULL);

    CHECK(ZelDeviceManagerUnadvise(manager, cookie) == 0);
    /* A cookie is good for one unadvise; using it again must fail. */
    CHECK(ZelDeviceManagerUnadvise(manager, cookie) == 1);
    /* The handles for phone A still have to be released, even though the device itself is gone. */
    ZelDeviceDeconstruct(a);
    ZelDeviceDeconstruct(a2);
    ZelDeviceDeconstruct(b);
    ZelDeviceManagerDeconstruct(manager);
    ZelUninitializeLibCordlink();
    /* Only phone B is still running at this point. */
    cleanup();
    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
