/*
 * Plays the phone's side of a pairing over a TLS websocket, with one thread for each connection.
 * After the desktop's request the phone sends a commitment, a hash over both certificates and its
 * own nonce; it waits for the desktop's nonce and only then reveals its own. Both sides can then
 * derive the same short passkey. The script's mode bends or cuts short this course at set points.
 * listen() must succeed before runInBackground(), since it prepares the TLS context and the
 * acceptor that the threads use.
 */
#include "PairingServer.h"

#include "Exchange.h"
#include "Json.h"
#include "Log.h"
#include "Server.h"
#include "Tls.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <sstream>
#include <thread>

namespace phonesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<asio::ssl::stream<tcp::socket>>;

namespace {

std::string der(X509 *certificate)
{
    // With a null pointer i2d_X509 allocates the buffer itself, and it must then be released with
    // OPENSSL_free.
    unsigned char *out = nullptr;
    const int length = i2d_X509(certificate, &out);
    if (length <= 0)
        return {};
    std::string result(reinterpret_cast<char *>(out), std::size_t(length));
    OPENSSL_free(out);
    return result;
}

std::string hex(const unsigned char *data, std::size_t size, bool upper)
{
    static const char *lower = "0123456789abcdef";
    static const char *upperDigits = "0123456789ABCDEF";
    const char *digits = upper ? upperDigits : lower;
    std::string out;
    // Each byte gives two digits, the high half first, so 32 bytes make 64 characters.
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// SHA-512 of the parts in upper-case hexadecimal.
std::string sha512Hex(std::initializer_list<std::string> parts)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // The parts are hashed as one run without separators, so the other side must join the same
    // bytes in the same order. The 64-byte digest makes 128 digits.
    EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr);
    for (const std::string &part : parts)
        EVP_DigestUpdate(context.get(), part.data(), part.size());
    EVP_DigestFinal_ex(context.get(), digest, &size);
    return hex(digest, size, true);
}

std::string lowerCase(std::string text)
{
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Bad text gives false instead of an exception, which nothing in serve() would catch and which
// would end the whole program from its thread.
bool parseJson(const std::string &text, boost::property_tree::ptree &tree)
{
    try {
        std::istringstream in(text);
        boost::property_tree::read_json(in, tree);
        return true;
    } catch (const boost::property_tree::ptree_error &) {
        return false;
    }
}

// Logs a closing message of the desktop; true when the text was one.
bool noteClosing(const std::string &text)
{
    boost::property_tree::ptree tree;
    if (!parseJson(text, tree) || !tree.get_optional<std::string>("error"))
        return false;
    logLine("pairing: desktop closed with code " + tree.get<std::string>("error"));
    return true;
}

} // namespace

// On failure the script stays as it was and only error is set.
bool PairingScript::parse(const std::string &text, PairingScript &script, std::string &error)
{
    static const char *plain[] = {"accept",   "hold",           "close",
                                  "old-peer", "bad-commitment", "no-p2p-cert"};
    for (const char *mode : plain)
        if (text == mode) {
            script.mode = text;
            return true;
        }
    for (const char *prefix : {"error:", "protocol:"}) {
        const std::string p = prefix;
        // One to nine digits must follow the prefix, so the number fits an int: "error:100"
        // passes, "error:" and "error:1x" do not.
        if (text.compare(0, p.size(), p) == 0 && text.size() > p.size() &&
            text.find_first_not_of("0123456789", p.size()) == std::string::npos &&
            text.size() - p.size() < 10) {
            script.mode = text;
            return true;
        }
    }
    error = "unknown pairing mode: " + text;
    return false;
}

// Without a separate peer-to-peer certificate, the one from the TLS identity is offered in its
// place.
PairingServer::PairingServer(const KeyPair &identity, PairingScript script,
                             std::string p2pCertificatePem)
    : m_identity(identity),
      m_p2pCertificatePem(p2pCertificatePem.empty() ? identity.certificatePem
                                                    : std::move(p2pCertificatePem)),
      m_script(std::move(script)), m_tls(asio::ssl::context::tls_server), m_acceptor(m_io)
{
}

bool PairingServer::listen(const std::string &address, unsigned short port, std::string &error)
{
    // The TLS context comes first, so a failure there is reported before any port is opened.
    if (!configureServerContext(m_tls, m_identity, std::string(), error))
        return false;
    return openAcceptor(m_acceptor, address, port, error);
}

// Gives 0 when the acceptor has no local endpoint, as the error is dropped.
unsigned short PairingServer::port() const
{
    beast::error_code ec;
    return m_acceptor.local_endpoint(ec).port();
}

void PairingServer::runInBackground()
{
    // The accept loop has no end and both kinds of thread are detached and use this object, so it
    // must live as long as the process.
    std::thread([this] {
        for (;;) {
            tcp::socket socket(m_io);
            beast::error_code ec;
            m_acceptor.accept(socket, ec);
            if (ec) {
                // The pause keeps a lasting error, such as running out of file descriptors, from
                // turning the loop into a busy one.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // A socket can only be moved, and a lambda's captures are const by default; the shared
            // pointer lets the thread move the socket out.
            auto shared = std::make_shared<tcp::socket>(std::move(socket));
            std::thread([this, shared] { serve(std::move(*shared)); }).detach();
        }
    }).detach();
}

void PairingServer::serve(tcp::socket socket)
{
    WsStream ws(std::move(socket), m_tls);
    beast::error_code ec;
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
        logLine("pairing: TLS handshake failed: " + ec.message());
        return;
    }
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    // The upgrade request is read here and not by the websocket stream, so that another path can
    // get a plain 404. accept() is then handed this request, as it is no longer on the wire.
    beast::http::read(ws.next_layer(), buffer, request, ec);
    if (ec || !websocket::is_upgrade(request) || request.target() != "/pairing/pair") {
        logLine("pairing: not a websocket request for /pairing/pair");
        beast::http::response<beast::http::string_body> answer(beast::http::status::not_found,
                                                               request.version());
        answer.body() = "no such service\n";
        answer.prepare_payload();
        beast::http::write(ws.next_layer(), answer, ec);
        return;
    }
    ws.accept(request, ec);
    if (ec)
        return;
    ws.text(true);
    logLine("pairing: websocket open");

    // Write errors land in the ec shared by all steps and throw nothing.
    const auto send = [&](const std::string &text) { ws.write(asio::buffer(text), ec); };
    // The next text from the desktop; empty when the link closed. Closing
    // messages are logged as they come.
    const auto receive = [&]() -> std::string {
        for (;;) {
            beast::flat_buffer frame;
            ws.read(frame, ec);
            if (ec) {
                logLine("pairing: websocket ended: " + ec.message());
                return {};
            }
            const std::string text = beast::buffers_to_string(frame.data());
            if (!noteClosing(text))
                return text;
        }
    };
    // With true the phone waits until the desktop sends a text or the link ends; with false it
    // closes the websocket itself.
    const auto finish = [&](bool waitForDesktop) {
        if (waitForDesktop)
            receive();
        else
            ws.close(websocket::close_code::normal, ec);
    };

    const std::string requestText = receive();
    boost::property_tree::ptree tree;
    // The empty default makes a missing "command" fail like a wrong one.
    if (requestText.empty() || !parseJson(requestText, tree) ||
        tree.get<std::string>("command", "") != "request") {
        logLine("pairing: no request");
        return;
    }
    logLine(std::string("pairing: request received") +
            (tree.get_optional<std::string>("p2p_client_cert") ? " with a p2p certificate" : ""));

    const std::string &mode = m_script.mode;
    if (mode == "close") {
        // This closes the TCP socket beneath TLS and websocket, so the desktop sees the link drop
        // without a closing frame.
        ws.next_layer().next_layer().close(ec);
        return;
    }
    if (mode.rfind("error:", 0) == 0) {
        // Mode "error:100" sends {"protocol": 2, "error": 100}; 6 is the length of "error:".
        send("{\"protocol\": 2, \"error\": " + mode.substr(6) + "}");
        return finish(true);
    }
    if (mode == "old-peer") {
        // This answer is plain lines, not JSON.
        send("pairfail\ncode\n100\n");
        return finish(true);
    }

    // The get1 call returns a reference of our own, which X509_free gives back, or null when the
    // desktop presented no certificate.
    std::unique_ptr<X509, decltype(&X509_free)> desktop(
        SSL_get1_peer_certificate(ws.next_layer().native_handle()), X509_free);
    // The phone's certificate is parsed back from PEM because the hashes take DER. The BIO reads
    // the string in place, so that must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(m_identity.certificatePem.data(), int(m_identity.certificatePem.size())),
        BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> phone(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!desktop || !phone) {
        logLine("pairing: the desktop presented no certificate");
        return finish(false);
    }
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1)
        return finish(false);
    const std::string phoneNonce = hex(random, sizeof random, false);
    // The nonce is hashed as its 64 hexadecimal characters, not as raw bytes. In "bad-commitment"
    // mode an extra "0" goes into the hash, so the nonce revealed later cannot match it.
    const std::string commitment =
        sha512Hex({der(desktop.get()), der(phone.get()),
                   mode == "bad-commitment" ? phoneNonce + "0" : phoneNonce});
    // Mode "protocol:3" announces version 3 in this message only; the nonce message below still
    // says 2.
    const std::string protocol = mode.rfind("protocol:", 0) == 0 ? mode.substr(9) : "2";
    std::string message =
        "{\"protocol\": " + protocol +
        ", \"command\": \"exchange\", \"type\": \"commitment\", \"data\": " + jsonQuote(commitment);
    if (mode != "no-p2p-cert")
        message +=
            ", \"p2p_device_cert\": " + jsonQuote(Exchange::percentEncode(m_p2pCertificatePem));
    send(message + "}");

    // The phone's nonce must not go out before the desktop's has come: the desktop then chooses
    // without knowing it, while the commitment already ties the phone to its own.
    const std::string nonceText = receive();
    if (nonceText.empty() || !parseJson(nonceText, tree) ||
        tree.get<std::string>("type", "") != "nonce") {
        logLine("pairing: no nonce from the desktop");
        return;
    }
    const std::string desktopNonce = tree.get<std::string>("data", "");
    send("{\"protocol\": 2, \"command\": \"exchange\", \"type\": \"nonce\", \"data\": " +
         jsonQuote(phoneNonce) + "}");
    // The passkey is the first 8 of the 128 digits in lower case: a digest starting with
    // "3FA92C07" gives "3fa92c07". The phone's nonce comes before the desktop's, and both sides
    // must keep that order to agree.
    const std::string passkey = lowerCase(
        sha512Hex({der(desktop.get()), der(phone.get()), phoneNonce, desktopNonce}).substr(0, 8));
    logLine("pairing: passkey " + passkey);
    // With a commitment that cannot match, the desktop is the one to close.
    finish(mode == "hold" || mode == "bad-commitment");
}

} // namespace phonesim
