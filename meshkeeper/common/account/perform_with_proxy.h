// The perform hook the account manager installs for the account library: every
// account request goes through the proxy that the user's proxy settings choose,
// and a proxy that asks for credentials gets the stored ones or the user's
// answer to a prompt.
#pragma once

#include <curl/curl.h>

#include <string>

// Sets the URL, performs the transfer through the remembered proxy (or directly)
// and returns libcurl's code: CURLE_ABORTED_BY_CALLBACK when the proxy wants
// credentials and the user gives none. The proxy is looked up for the first
// transfer, and again after a transfer that failed with code 5, 6 or 7 once a
// look-up was requested.
CURLcode perform_with_proxy(CURL *handle, const std::string &url);

// Asks for a new look-up (the network changed): it happens after the next
// transfer that fails to resolve or connect.
void request_proxy_redetection();
// Whether a look-up has been requested and not yet made.
bool proxy_redetection_requested();
