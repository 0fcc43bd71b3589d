#pragma once

#include "../Router.h"

#include <memory>
#include <string>

namespace phonesim {

class SessionTokens;

// The phone's web applications below "/tesselcore/" (the path the desktop's
// viewer starts from): the dashboard ("/tesselcore/" and "index.html"), the
// sections "messages/", "parley" (not the files below "parley/files"),
// "calendar/" and "contacts/", the pop-ups
// "notifications" and "reminders", their script and style under "webapps/",
// and a download under "device/download/NAME". Each is answered only to a
// request whose "Authi_P" cookie is a personal session token the phone handed
// out (401 otherwise). The pages post what they see of the desktop to the page
// log (/phonesim/pagelog). Any other path below "/tesselcore" goes to the
// fallback.
class WebAppsEndpoint : public Endpoint
{
public:
    WebAppsEndpoint(const SessionTokens &sessions, std::shared_ptr<Endpoint> fallback);
    void handle(Exchange &exchange) override;

    // The built-in file that answers a path (kDownload for the download); empty
    // when the path is none of the web applications'.
    static std::string fileFor(const std::string &path);
    static constexpr const char *kDownload = "download";
    // The value of the cookie of that name in a Cookie header; empty when absent.
    static std::string cookieValue(const std::string &cookieHeader, const std::string &name);

private:
    void download(Exchange &exchange);

    const SessionTokens &m_sessions;
    std::shared_ptr<Endpoint> m_fallback;
};

} // namespace phonesim
