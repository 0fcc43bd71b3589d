#pragma once

#include "Certificates.h"

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace phonesim {

// The phone's TLS side: it presents its own certificate and asks every client
// for one. With a desktop certificate given, only a client presenting exactly
// that certificate gets through the handshake; without one, any client (or
// none) is accepted, as before pairing.
bool configureServerContext(boost::asio::ssl::context &context, const KeyPair &identity,
                            const std::string &desktopCertificatePem, std::string &error);

} // namespace phonesim
