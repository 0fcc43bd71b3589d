#pragma once

#include "Certificates.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <string>

namespace phonesim {

// How the phone behaves in a pairing ("--pairing MODE").
struct PairingScript
{
    // "accept": the whole exchange, then the phone closes (its user accepted);
    // "hold": the whole exchange, then wait for the desktop to close;
    // "error:N": answer the request with error N;
    // "close": close right after the request;
    // "old-peer": answer the request as an old phone ("pairfail", "code", "100");
    // "protocol:N": send the commitment with protocol N;
    // "bad-commitment": a commitment that does not match the nonce;
    // "no-p2p-cert": no peer-to-peer certificate with the commitment.
    std::string mode = "accept";

    static bool parse(const std::string &text, PairingScript &script, std::string &error);
};

// The phone's pairing service: a websocket over TLS at "/pairing/pair" that
// exchanges a commitment and two nonces with the desktop and shows the same
// passkey the desktop computes. Logs the passkey and the closing codes the
// desktop sends. The phone's peer-to-peer certificate it hands over is
// p2pCertificatePem, else its own certificate.
class PairingServer
{
public:
    PairingServer(const KeyPair &identity, PairingScript script,
                  std::string p2pCertificatePem = std::string());

    bool listen(const std::string &address, unsigned short port, std::string &error);
    unsigned short port() const;
    // Accepts on a thread of its own until the process ends.
    void runInBackground();

private:
    void serve(boost::asio::ip::tcp::socket socket);

    KeyPair m_identity;
    std::string m_p2pCertificatePem;
    PairingScript m_script;
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls;
    boost::asio::ip::tcp::acceptor m_acceptor;
};

} // namespace phonesim
