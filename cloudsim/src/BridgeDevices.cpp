// The registration bridge's devices of an account: what a workstation's
// registration and certificate bodies say, the subscriber listing, and devices a
// test seeds.
#include "AccountStore.h"

#include "Json.h"
#include "JsonTree.h"

namespace cloudsim {

namespace {

const char bodyHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><korv-vexidbridge "
                        "xmlns=\"urn:zel:xml:vtdap:korv-vexidbridge\">";

std::string unescape(const std::string &text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '&') {
            out += text[at];
            continue;
        }
        const auto end = text.find(';', at);
        const std::string entity = end == std::string::npos ? "" : text.substr(at, end - at + 1);
        if (entity == "&amp;")
            out += '&';
        else if (entity == "&lt;")
            out += '<';
        else if (entity == "&gt;")
            out += '>';
        else {
            out += '&';
            continue;
        }
        at = end;
    }
    return out;
}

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
    const std::string open = "<" + name + ">";
    const auto start = body.find(open);
    if (start == std::string::npos)
        return {};
    const auto end = body.find("</" + name + ">", start);
    if (end == std::string::npos)
        return {};
    return unescape(body.substr(start + open.size(), end - start - open.size()));
}

} // namespace

void AccountStore::registerDevice(const std::string &login, const std::string &id,
                                  const std::string &body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    BridgeDevice &device = m_accounts[login].devices[id];
    device.type = elementText(body, "type");
    device.osVersion = elementText(body, "osVer");
    device.appVersion = elementText(body, "appVer");
    device.pushAddress = elementText(body, "pushAddress");
    device.registration = body;
}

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

bool AccountStore::storeCertificate(const std::string &login, const std::string &id,
                                    const std::string &body, unsigned limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto &devices = m_accounts[login].devices;
    const auto device = devices.find(id);
    if (device == devices.end())
        return true;
    if (limit != 0 && !device->second.hasCertificate) {
        unsigned others = 0;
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
        device->second.certificate.clear();
        device->second.hasCertificate = false;
    }
}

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
    if (tree.get("clear_devices", false)) {
        account->second.devices.clear();
        account->second.resources.clear();
    }
    const boost::property_tree::ptree none;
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
        device.registration.clear();
        const auto certificate = seed.get_optional<std::string>("certificate");
        device.hasCertificate = certificate.has_value();
        device.certificate = certificate.value_or("");
        if (certificate)
            account->second.resources["/device/" + id + "/certificate"] =
                std::string(bodyHead) + "<certificate>" + escape(*certificate) +
                "</certificate></korv-vexidbridge >";
    }
    return true;
}

std::string AccountStore::devicesJson(const Account &account)
{
    std::string json = "[";
    for (const auto &entry : account.devices) {
        const BridgeDevice &device = entry.second;
        json += std::string(json.size() > 1 ? ", " : "") +
                "{\"id\": " + phonesim::jsonQuote(entry.first) +
                ", \"type\": " + phonesim::jsonQuote(device.type) +
                ", \"os_version\": " + phonesim::jsonQuote(device.osVersion) +
                ", \"app_version\": " + phonesim::jsonQuote(device.appVersion) +
                ", \"push_address\": " + phonesim::jsonQuote(device.pushAddress) +
                ", \"registration\": " + phonesim::jsonQuote(device.registration) +
                ", \"has_certificate\": " + (device.hasCertificate ? "true" : "false") +
                ", \"certificate\": " + phonesim::jsonQuote(device.certificate) + "}";
    }
    return json + "]";
}

} // namespace cloudsim
