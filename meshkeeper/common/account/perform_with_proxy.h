// The perform hook the account manager installs for the account library: every
// account request goes through the proxy that the user's proxy settings choose.
#pragma once

#include <curl/curl.h>

#include <string>

// Sets the URL, performs the transfer through the remembered proxy (or directly)
// and returns libcurl's code. The proxy is looked up for the first transfer and
// again after a transfer that failed with code 5, 6 or 7.
CURLcode perform_with_proxy(CURL *handle, const std::string &url);

// Makes the next transfer look the proxy up again (the network changed).
void request_proxy_redetection();
// Whether the next transfer will look the proxy up.
bool proxy_redetection_requested();
