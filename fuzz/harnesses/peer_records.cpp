// A peer device's DNS records as the registration service hands them out (PTR,
// SRV, TXT and AAAA records of its WAN services), read back into services, each
// TXT record also on its own, and the host address looked up among them.
// An input is a run of records: a type byte, a 32-bit lease, the owner name
// after its length byte, the data after its 16-bit length.
#include "FuzzHarness.h"
#include "registration/peer_service_records.h"

using namespace zel;

VANTOR_FUZZ_HARNESS(peer_records)
{
    static const uint16_t types[] = {vexidex::dns_type_ptr, vexidex::dns_type_srv,
                                     vexidex::dns_type_txt, vexidex::dns_type_aaaa};
    fuzz::Reader in(data, size);
    std::vector<korv::p2p_service_record> records;
    while (!in.empty() && records.size() < 64) {
        korv::p2p_service_record record;
        const uint8_t kind = in.byte();
        record.record_type = kind < 4 ? types[kind] : kind;
        record.record_class = 1;
        record.lease_time = in.u32();
        record.name = in.text();
        const std::string bytes = in.longText();
        record.data.assign(bytes.begin(), bytes.end());
        records.push_back(std::move(record));
    }
    std::vector<p2p_service_info> services;
    vexidex::read_peer_services(records, services);
    for (const auto &record : records) {
        dnstxtmap txt;
        vexidex::read_txt_record(record.data.data(), record.data.size(), txt);
    }
    if (!records.empty()) {
        devedaz_utility::ipv6_address address;
        vexidex::find_host_address(records, records.front().name, address);
    }
    return 0;
}
