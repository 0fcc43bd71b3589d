// The client library against the real Meshkeeper on a private bus: the first
// initialisation starts it, requests reach the peer manager and its events
// come back through the library's callback.

#include "Certificates.h"
#include "wait_until.h"
#include "zel_p2p.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Walks the C interface through one pairing, from initialisation to shutdown. The library hands
// events to onEvent, which stores their types in g_events; the test polls eventCount through
// wait_until until enough have come. g_lock guards the vector on both sides, since the callback
// may run while the test is counting. The list is not emptied during the test, so counts only
// grow.
std::mutex g_lock;
std::vector<int> g_events;

void onEvent(int type, const void *)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_events.push_back(type);
}

size_t eventCount(int type)
{
    std::lock_guard<std::mutex> hold(g_lock);
    size_t count = 0;
    for (int event : g_events)
        count += event == type;
    return count;
}

std::vector<zel_p2p_peer_device> devices()
{
    int count = 0;
    // A null buffer asks for the count alone, and either result is accepted because an empty list
    // needs no buffer. With two devices, count becomes 2 and the second call gets a list of two
    // entries.
    const int sizing = zel_p2p_get_peer_devices(nullptr, &count);
    EXPECT_TRUE(sizing == ZEL_P2P_OK || sizing == ZEL_P2P_BUFFER_TOO_SMALL) << sizing;
    std::vector<zel_p2p_peer_device> list(size_t(count > 0 ? count : 0));
    if (count > 0) {
        EXPECT_EQ(zel_p2p_get_peer_devices(list.data(), &count), ZEL_P2P_OK);
    }
    return list;
}

} // namespace

TEST(ZelP2PMeshkeeper, PairingByHandThroughTheLibrary)
{
    zel_p2p_set_event_callback(onEvent);
    ASSERT_EQ(zel_p2p_initialize(), ZEL_P2P_OK);

    char uid[128] = {};
    int length = sizeof uid;
    ASSERT_EQ(zel_p2p_get_workstation_uid(uid, &length), ZEL_P2P_OK);
    EXPECT_EQ(std::strlen(uid), 34u);
    EXPECT_TRUE(devices().empty());

    const auto pair = phonesim::generateSelfSignedEc("phone 1f2e3d4c");
    ASSERT_EQ(zel_p2p_add_manual_pairing("1F2E3D4C", "phone", pair.certificatePem.c_str()),
              ZEL_P2P_OK);
    EXPECT_TRUE(wait_until([] { return eventCount(ZEL_P2P_EVENT_PEER_UPDATE) >= 1; }));
    const auto paired = devices();
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_STREQ(paired[0].pin, "1F2E3D4C");
    EXPECT_STREQ(paired[0].type, "phone");
    // A SHA-1 digest is 20 bytes, written as 40 hex digits.
    EXPECT_EQ(std::strlen(paired[0].certificate_sha1), 40u);

    zel_p2p_certificate certificate = nullptr;
    ASSERT_EQ(zel_p2p_get_device_certificate("1F2E3D4C", &certificate), ZEL_P2P_OK);
    char pem[8192];
    int pemLength = sizeof pem;
    ASSERT_EQ(zel_p2p_certificate_pem(certificate, pem, &pemLength), ZEL_P2P_OK);
    EXPECT_NE(std::string(pem).find("BEGIN CERTIFICATE"), std::string::npos);
    zel_p2p_free_certificate(certificate);

    ASSERT_EQ(zel_p2p_remove_manual_pairing("1F2E3D4C"), ZEL_P2P_OK);
    // Counted from the start of the test: the pairing brought the first update, so the removal has
    // to bring the total to two or more.
    EXPECT_TRUE(wait_until([] { return eventCount(ZEL_P2P_EVENT_PEER_UPDATE) >= 2; }));
    EXPECT_TRUE(devices().empty());
    EXPECT_EQ(zel_p2p_uninitialize(), ZEL_P2P_OK);
}
