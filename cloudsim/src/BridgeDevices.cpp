// The registration bridge's devices of an account: what a workstation's
// registration and certificate bodies say, the subscriber listing, and devices a
// test seeds.
#include "AccountStore.h"
#include "BridgePhones.h"

#include "Json.h"
#include "JsonTree.h"

#include <algorithm>

namespace cloudsim {

namespace {

// Opening of the XML bodies built below. It leaves the root element open, so each user appends the
// closing tag itself after its own content.
const char bodyHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><korv-vexidbridge "
                        "xmlns=\"urn:zel:xml:vtdap:korv-vexidbridge\">";

// Reverses the three entities that matter in element text, in a single left to right pass. Because
// decoded output is not scanned again, "&amp;lt;" becomes the text "&lt;" and not "<".
std::string unescape(const std::string &text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '&') {
            out += text[at];
            continue;
        }
        const auto end = text.find(';', at);
        // Without a semicolon the entity is empty, matches none of the cases and the ampersand is
        // kept as plain text.
        const std::string entity = end == std::string::npos ? "" : text.substr(at, end - at + 1);
        if (entity == "&amp;")
            out += '&';
        else if (entity == "&lt;")
            out += '<';
        else if (entity == "&gt;")
            out += '>';
        else {
            out += '&';
            // An unknown entity gives up only its ampersand here. The loop then copies the
            // following characters one by one, so "&foo;" comes out unchanged.
            continue;
        }
        // Moves to the semicolon, which the loop's increment then steps over.
        at = end;
    }
    return out;
}

// Makes text fit for element content. A carriage return is written as a character reference
// because an XML parser turns a literal one into a line feed, which would alter values such as a
// certificate with CRLF line ends. Quotes are left alone, so the result does not suit attribute
// values.
std::string escape(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '\r')
            out += "&#13;";
        else
            out += c;
    }
    return out;
}

// The text of the first element of that name in one of our own bodies.
std::string elementText(const std::string &body, const std::string &name)
{
    // The tag is matched literally, so an element with attributes or with a space before the
    // bracket is not found. A missing element and an empty one both give an empty string, and
    // callers that need a value must check for that.
    const std::string open = "<" + name + ">";
    const auto start = body.find(open);
    if (start == std::string::npos)
        return {};
    const auto end = body.find("</" + name + ">", start);
    if (end == std::string::npos)
        return {};
    return unescape(body.substr(start + open.size(), end - start - open.size()));
}

// Unsigned decimal text no greater than limit.
bool readNumber(const std::string &text, std::uint64_t limit, std::uint64_t &out)
{
    // Ten digits are the width of 4294967295, the largest limit used here. The longest accepted
    // text, 9999999999, still fits 64 bits, so the sum cannot wrap before it is compared. For
    // example, "70000" against a limit of 0xffff is read in full and then refused. Empty text is
    // refused too, which makes a missing number element an error.
    if (text.empty() || text.size() > 10)
        return false;
    out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return out <= limit;
}

// The entries of a services body; false with a reason when one is malformed.
bool parseEntries(const std::string &body, std::vector<BridgeEntry> &entries, std::string &error)
{
    const std::string open = "<p2pService>", close = "</p2pService>";
    // There is no step in the loop header: the body moves past each closing tag, and the next
    // search resumes from there. A body without any service element is valid and yields no
    // entries.
    for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
        const auto end = body.find(close, at);
        if (end == std::string::npos) {
            error = "unterminated p2pService";
            return false;
        }
        // The fields are searched inside this one element, so a field that is missing here cannot
        // be picked up from the next service.
        const std::string element = body.substr(at, end - at);
        at = end + close.size();
        BridgeEntry entry;
        entry.id = elementText(element, "serviceID");
        entry.name = elementText(element, "serviceName");
        entry.data = elementText(element, "serviceData");
        std::uint64_t lease = 0, recordClass = 0, recordType = 0;
        // The id and the three numbers are required, while name and data may be empty. The limits
        // match the field widths, so the narrowing casts below lose nothing.
        if (entry.id.empty() ||
            !readNumber(elementText(element, "serviceLeaseTime"), 0xffffffffu, lease) ||
            !readNumber(elementText(element, "serviceClass"), 0xffff, recordClass) ||
            !readNumber(elementText(element, "serviceType"), 0xffff, recordType)) {
            error = "malformed p2pService entry";
            return false;
        }
        entry.leaseTime = static_cast<std::uint32_t>(lease);
        entry.recordClass = static_cast<std::uint16_t>(recordClass);
        entry.recordType = static_cast<std::uint16_t>(recordType);
        entries.push_back(std::move(entry));
    }
    return true;
}

// Adds or replaces entries of a device, their leases starting now.
void keepEntries(BridgeDevice &device, std::vector<BridgeEntry> entries, std::int64_t now)
{
    // The id is the identity of an entry within a device. A match is overwritten in place and
    // keeps its position, and when one batch repeats an id the later entry wins. With a lease of
    // 60 kept at second 100, the expiry is 160.
    for (BridgeEntry &entry : entries) {
        entry.expiry = now + entry.leaseTime;
        const auto same = std::find_if(device.entries.begin(), device.entries.end(),
                                       [&](const BridgeEntry &e) { return e.id == entry.id; });
        if (same != device.entries.end())
            *same = std::move(entry);
        else
            device.entries.push_back(std::move(entry));
    }
}

// An entry is gone at its expiry second, not after it: an expiry of 160 is dropped when now is
// 160. A lease of 0 is therefore expired as soon as it is kept. The listing and JSON methods apply
// the same boundary without erasing anything.
void dropExpired(BridgeDevice &device, std::int64_t now)
{
    device.entries.erase(std::remove_if(device.entries.begin(), device.entries.end(),
                                        [&](const BridgeEntry &e) { return e.expiry <= now; }),
                         device.entries.end());
}

// Uses the same element names that parseEntries reads. The lease written is the one the entry was
// registered with, not the time remaining.
std::string entryElement(const BridgeEntry &entry)
{
    return "<p2pService><serviceID>" + escape(entry.id) + "</serviceID><serviceName>" +
           escape(entry.name) + "</serviceName><serviceLeaseTime>" +
           std::to_string(entry.leaseTime) + "</serviceLeaseTime><serviceClass>" +
           std::to_string(entry.recordClass) + "</serviceClass><serviceType>" +
           std::to_string(entry.recordType) + "</serviceType><serviceData>" + escape(entry.data) +
           "</serviceData></p2pService>";
}

} // namespace

// Whole seconds since m_started plus the offset that advanceBridgeClock has added up. The steady
// clock keeps lease times independent of changes to the system's date. seedDevices calls this
// while it holds m_mutex, which is not recursive, so this method must not lock that mutex.
std::int64_t AccountStore::bridgeNow() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            m_started)
               .count() +
           m_clockAdvance;
}

// Lets leases run out without waiting. Stored expiries stay as they are; it is the current time
// they are compared with that moves.
void AccountStore::advanceBridgeClock(std::int64_t seconds)
{
    m_clockAdvance += seconds;
}

bool AccountStore::addEntries(const std::string &login, const std::string &id,
                              const std::string &body, std::string &error)
{
    std::vector<BridgeEntry> entries;
    // The whole body is parsed before the lock is taken and before any device is touched, so one
    // malformed entry leaves the device's existing entries unchanged.
    if (!parseEntries(body, entries, error))
        return false;
    const std::int64_t now = bridgeNow();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto &devices = m_accounts[login].devices;
    const auto device = devices.find(id);
    if (device == devices.end()) {
        error = "no device " + id;
        return false;
    }
    dropExpired(device->second, now);
    keepEntries(device->second, std::move(entries), now);
    return true;
}

bool AccountStore::removeEntry(const std::string &login, const std::string &id,
                               const std::string &entry)
{
    const std::int64_t now = bridgeNow();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto &devices = m_accounts[login].devices;
    const auto device = devices.find(id);
    if (device == devices.end())
        return false;
    // Expired entries go first, so removing one whose lease has run out reports false, just like
    // an id that was never there.
    dropExpired(device->second, now);
    auto &entries = device->second.entries;
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const BridgeEntry &e) { return e.id == entry; });
    if (found == entries.end())
        return false;
    entries.erase(found);
    return true;
}

// Empties the service entries and leaves the device with its registration and certificate in
// place. An unknown device is ignored.
void AccountStore::clearEntries(const std::string &login, const std::string &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto &devices = m_accounts[login].devices;
    const auto device = devices.find(id);
    if (device != devices.end())
        device->second.entries.clear();
}

// Builds a body from the live entries that pass the filter, for one device or, when id is empty,
// for all devices of the account. An unknown account, an unknown device and a filter that matches
// nothing all give nullopt, so a returned body holds at least one entry.
std::optional<std::string> AccountStore::entryListing(const std::string &login,
                                                      const std::string &id,
                                                      const EntryFilter &filter) const
{
    const std::int64_t now = bridgeNow();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto account = m_accounts.find(login);
    if (account == m_accounts.end())
        return std::nullopt;
    std::string listing;
    for (const auto &device : account->second.devices) {
        if (!id.empty() && device.first != id)
            continue;
        for (const BridgeEntry &entry : device.second.entries) {
            // Expired entries are skipped here, not erased, since the method is const. An unset
            // filter field accepts everything. The timeout is a minimum of remaining seconds: with
            // an expiry of 150 and now at 120, a timeout of 30 shows the entry and 31 hides it.
            const bool shown = entry.expiry > now &&
                               (!filter.timeout || entry.expiry - now >= *filter.timeout) &&
                               (!filter.recordClass || entry.recordClass == *filter.recordClass) &&
                               (!filter.recordType || entry.recordType == *filter.recordType);
            if (shown)
                listing += entryElement(entry);
        }
    }
    if (listing.empty())
        return std::nullopt;
    return bodyHead + listing + "</korv-vexidbridge>";
}

void AccountStore::registerDevice(const std::string &login, const std::string &id,
                                  const std::string &body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Registering an id again reuses its record: the fields below are overwritten, even with empty
    // text when the body lacks the element, while the service entries and the certificate survive.
    BridgeDevice &device = m_accounts[login].devices[id];
    device.type = elementText(body, "type");
    device.osVersion = elementText(body, "osVer");
    device.appVersion = elementText(body, "appVer");
    device.pushAddress = elementText(body, "pushAddress");
    // The body is kept as received, still escaped, unlike the fields taken from it above.
    device.registration = body;
}

// The device's entries and certificate are part of its record and go with it. The result tells
// whether there was such a device.
bool AccountStore::removeDevice(const std::string &login, const std::string &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accounts[login].devices.erase(id) > 0;
}

bool AccountStore::hasDevice(const std::string &login, const std::string &id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto account = m_accounts.find(login);
    return account != m_accounts.end() && account->second.devices.count(id) != 0;
}

// Returns false solely when the limit refuses the certificate. An unknown device gives true with
// nothing stored, so a caller that must tell the two apart needs hasDevice. A limit of 0 means no
// limit.
bool AccountStore::storeCertificate(const std::string &login, const std::string &id,
                                    const std::string &body, unsigned limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto &devices = m_accounts[login].devices;
    const auto device = devices.find(id);
    if (device == devices.end())
        return true;
    // A device that already has a certificate may replace it whatever the count, as that adds no
    // holder. With a limit of 2 and two holders, a third device is refused, while either holder
    // can still renew.
    if (limit != 0 && !device->second.hasCertificate) {
        unsigned others = 0;
        // The device itself has no certificate at this point and adds 0, so the sum counts the
        // other devices.
        for (const auto &entry : devices)
            others += entry.second.hasCertificate;
        if (others >= limit)
            return false;
    }
    device->second.certificate = elementText(body, "certificate");
    device->second.hasCertificate = true;
    return true;
}

void AccountStore::forgetCertificate(const std::string &login, const std::string &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto &devices = m_accounts[login].devices;
    const auto device = devices.find(id);
    if (device != devices.end()) {
        // The flag and the text change together, because storeCertificate counts holders by the
        // flag alone. The device then no longer takes up a place under the limit.
        device->second.certificate.clear();
        device->second.hasCertificate = false;
    }
}

// The ecoid must match the account's own as well as the login. A mismatch, an unknown login and an
// account without devices all look the same to the caller: nullopt.
std::optional<std::string> AccountStore::deviceListing(const std::string &login,
                                                       const std::string &ecoid) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto account = m_accounts.find(login);
    if (account == m_accounts.end() || account->second.ecoid != ecoid ||
        account->second.devices.empty())
        return std::nullopt;
    std::string listing = bodyHead;
    for (const auto &device : account->second.devices)
        listing += "<device><deviceID>" + escape(device.first) + "</deviceID><type>" +
                   escape(device.second.type) + "</type></device>";
    return listing + "</korv-vexidbridge>";
}

// Adds devices described as JSON to an existing account. A device whose id is already present has
// its fields, entries and certificate replaced, and others stay unless clear_devices is set.
// Processing stops at the first faulty device, with the reason in error.
bool AccountStore::seedDevices(const std::string &json, std::string &error)
{
    boost::property_tree::ptree tree;
    if (!phonesim::readJsonTree(json, tree, error))
        return false;
    const std::string login = tree.get("login", "");
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto account = m_accounts.find(login);
    if (account == m_accounts.end()) {
        error = "no account " + login;
        return false;
    }
    // The account's resources are emptied along with its devices, because seeded certificates are
    // also kept there under paths that name the device.
    if (tree.get("clear_devices", false)) {
        account->second.devices.clear();
        account->second.resources.clear();
    }
    // get_child returns a reference to this default when the key is absent, so it has to be a
    // named object that outlives the loops below.
    const boost::property_tree::ptree none;
    const std::int64_t now = bridgeNow();
    for (const auto &entry : tree.get_child("devices", none)) {
        const auto &seed = entry.second;
        const std::string id = seed.get("id", "");
        if (id.empty()) {
            error = "a seeded device needs an id";
            return false;
        }
        BridgeDevice &device = account->second.devices[id];
        device.type = seed.get("type", "");
        device.osVersion = seed.get("os_version", "");
        device.appVersion = seed.get("app_version", "");
        device.pushAddress = seed.get("push_address", "");
        // A seeded device sent no registration body, so one left from an earlier registration
        // under this id must not remain.
        device.registration.clear();
        std::vector<BridgeEntry> entries;
        for (const auto &service : seed.get_child("services", none)) {
            BridgeEntry e;
            e.id = service.second.get("id", "");
            e.name = service.second.get("name", "");
            e.data = service.second.get("data", "");
            // Absent and unreadable values both come back empty. Lease and class then fall back to
            // 86400 seconds and 1, but the type has no default and its absence is an error.
            const auto lease = service.second.get_optional<std::uint32_t>("lease");
            const auto recordClass = service.second.get_optional<std::uint16_t>("class");
            const auto recordType = service.second.get_optional<std::uint16_t>("type");
            if (e.id.empty() || !recordType) {
                error = "a seeded service needs an id and a type";
                return false;
            }
            e.leaseTime = lease.value_or(86400);
            e.recordClass = recordClass.value_or(1);
            e.recordType = *recordType;
            entries.push_back(std::move(e));
        }
        const auto certificate = seed.get_optional<std::string>("certificate");
        // The phone's entries are appended after the listed services, and their ids are numbered
        // from the list's current size. With two services listed, the first phone entry ends in
        // "-r2".
        if (const auto phone = seed.get_child_optional("phone"))
            if (!phoneEntries(id, certificate.value_or(""), *phone, entries, error))
                return false;
        // The old entries are cleared only once the new list is complete. All entries of this call
        // share one start time, and a repeated id within the list keeps its last entry.
        device.entries.clear();
        keepEntries(device, std::move(entries), now);
        device.hasCertificate = certificate.has_value();
        device.certificate = certificate.value_or("");
        // The certificate is also kept as a ready-made body under the device's path, escaped,
        // whereas the device record holds the plain text.
        if (certificate)
            account->second.resources["/device/" + id + "/certificate"] =
                std::string(bodyHead) + "<certificate>" + escape(*certificate) +
                "</certificate></korv-vexidbridge >";
    }
    return true;
}

// Takes no lock itself, so the account must not change while this runs. Expired services are left
// out by the same rule as in entryListing, and expires_in gives the seconds left beside the
// original lease.
std::string AccountStore::devicesJson(const Account &account) const
{
    const std::int64_t now = bridgeNow();
    std::string json = "[";
    for (const auto &entry : account.devices) {
        const BridgeDevice &device = entry.second;
        std::string services;
        for (const BridgeEntry &e : device.entries) {
            if (e.expiry <= now)
                continue;
            services += std::string(services.empty() ? "" : ", ") +
                        "{\"id\": " + phonesim::jsonQuote(e.id) +
                        ", \"name\": " + phonesim::jsonQuote(e.name) +
                        ", \"lease\": " + std::to_string(e.leaseTime) +
                        ", \"class\": " + std::to_string(e.recordClass) +
                        ", \"type\": " + std::to_string(e.recordType) +
                        ", \"data\": " + phonesim::jsonQuote(e.data) +
                        ", \"expires_in\": " + std::to_string(e.expiry - now) + "}";
        }
        // The text starts with the opening bracket, so a length above 1 means that a device has
        // already been written and a comma is due.
        json += std::string(json.size() > 1 ? ", " : "") +
                "{\"id\": " + phonesim::jsonQuote(entry.first) +
                ", \"type\": " + phonesim::jsonQuote(device.type) +
                ", \"os_version\": " + phonesim::jsonQuote(device.osVersion) +
                ", \"app_version\": " + phonesim::jsonQuote(device.appVersion) +
                ", \"push_address\": " + phonesim::jsonQuote(device.pushAddress) +
                ", \"registration\": " + phonesim::jsonQuote(device.registration) +
                ", \"has_certificate\": " + (device.hasCertificate ? "true" : "false") +
                ", \"certificate\": " + phonesim::jsonQuote(device.certificate) +
                ", \"services\": [" + services + "]}";
    }
    return json + "]";
}

} // namespace cloudsim
