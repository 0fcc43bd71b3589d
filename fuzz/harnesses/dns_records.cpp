// DNS record data from the network: names, SRV, AAAA and TXT records.
#include "FuzzHarness.h"
#include "devedaz_utility/dns_record_data.h"

using namespace zel::devedaz_utility;

VANTOR_FUZZ_HARNESS(dns_records)
{
    const auto length = static_cast<std::uint16_t>(size > 0xffff ? 0xffff : size);
    std::string name;
    dns_read_name(name, data, length);
    srv_record srv;
    dns_read_srv_record(srv, data, length);
    std::uint8_t address[16];
    dns_read_aaaa_record(address, data, length);
    txt_map txt;
    parse_dns_txt_record(txt, data, length);
    return 0;
}
