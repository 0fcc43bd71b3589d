// The registration service's XML replies: the account's device list, a peer's
// certificate and a peer's DNS records, each read by the registration client
// with the input as the service's reply, the records then read into services.
#include "FuzzHarness.h"
#include "registration/korv_client.h"
#include "registration/peer_service_records.h"

using namespace zel;

namespace {

class Replies : public korv::korv_client
{
public:
    explicit Replies(std::string reply)
        : korv_client(nullptr, "own-device"), reply_(std::move(reply))
    {
    }

protected:
    vexid_result get_reply(const std::string &, std::string &reply) override
    {
        reply = reply_;
        return vexid_success;
    }
    std::string account_ecoid() override { return "12345"; }

private:
    std::string reply_;
};

} // namespace

VANTOR_FUZZ_HARNESS(registration_replies)
{
    Replies client(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<std::shared_ptr<korv::peer_device_information>> devices;
    client.get_peer_devices(devices, true);
    std::string certificate;
    client.get_peer_certificate("peer-device", certificate);
    std::vector<korv::p2p_service_record> records;
    if (client.get_peer_services("peer-device", records) == vexid_success) {
        std::vector<p2p_service_info> services;
        vexidex::read_peer_services(records, services);
    }
    return 0;
}
