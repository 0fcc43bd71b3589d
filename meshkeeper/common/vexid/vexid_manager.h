// The account manager as the peer manager sees it: the signed-in principals.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

class peer_manager_rpc_server;

// One signed-in account.
class vexid_principal
{
public:
    virtual ~vexid_principal() = default;

    // Hexadecimal SHA-1 of the account's ecoid.
    virtual std::string ecoid_hash() const = 0;
    // A short id for log lines that names no secret.
    virtual std::string log_id() const = 0;
    virtual std::string email() const = 0;
    // A token of the account for another service, with the secret that comes
    // with it and, when expiry is given, the time it expires (0 when unknown):
    // 0, or non-zero when the account library gave none.
    virtual int get_token(const std::string &token_type, const std::string &applies_to,
                          std::string &token, std::string &secret, std::time_t *expiry) = 0;
};

class vexid_manager
{
public:
    virtual ~vexid_manager() = default;

    // Appends the signed-in principals; returns their number.
    virtual std::size_t get_principals(std::vector<std::shared_ptr<vexid_principal>> &out) = 0;
    virtual bool find_principal(const std::string &ecoid_hash,
                                std::shared_ptr<vexid_principal> &out) = 0;
    // Where log-in and log-out events go.
    virtual void set_rpc_server(std::shared_ptr<peer_manager_rpc_server> server) = 0;
};
