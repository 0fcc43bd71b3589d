#pragma once

// EC P-256 self-signed certificates made at test time, for the secure transports.

#include "GenericTransport.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace burrowd::test {

struct X509Free
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct TestIdentity
{
    X509Ptr certificate;
    KeyPtr key;
};

// A fresh key and a self-signed certificate with that common name.
TestIdentity MakeEcIdentity(const std::string &commonName);

// The bytes of a TLS client's first flight (its ClientHello), as a stranger sends them.
std::string ClientHelloBytes();

// The upper side of a transport: what arrived, and how often it connected and closed.
struct TransportRecorder : TransportCallbacks
{
    std::mutex lock;
    std::condition_variable changed;
    std::string data;
    int connected = 0;
    int closed = 0;

    void OnData(const uint8_t *bytes, size_t length) override;
    void OnClosed() override;
    void OnConnected() override;
    // Waits (30 s at most) until the predicate, checked under the lock, holds.
    template <typename Predicate> bool WaitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), predicate);
    }
};

} // namespace burrowd::test
