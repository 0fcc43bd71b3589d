// The account manager's stored state: the saved principals, the active principal,
// and the account settings (service endpoints, application credentials, CA
// bundle, flags), each a built-in default that an override value replaces.
#pragma once

#include <memory>
#include <string>
#include <vector>

class vexid_principal_configuration;

class vexid_manager_configuration
{
public:
    virtual ~vexid_manager_configuration() = default;

    // The valid saved principals, in store order.
    virtual std::vector<std::shared_ptr<vexid_principal_configuration>> load_principals() = 0;
    // An ecoid hash, or the empty text for none.
    virtual void set_active_principal(const std::string &ecoid_hash) = 0;
    // The stored active principal; when none is stored and exactly one principal
    // is saved, that one (stored from then on); else empty.
    virtual std::string get_active_principal() = 0;
    virtual std::string get_vexid_server() = 0;
    virtual std::string get_korv_server() = 0;
    virtual std::string get_vexid_authz_server() = 0;
    virtual std::string get_oauth_korv_server() = 0;
    virtual std::string get_vexid_oauth_app_credentials() = 0;
    virtual std::string get_vexid_app_credentials() = 0;
    // The CA bundle file.
    virtual std::string get_ca_file() = 0;
    virtual bool allow_selfsigned() = 0;
    virtual bool verbose_logging_enabled() = 0;
    virtual std::string get_user_agent() = 0;
    virtual bool allow_multiple_login() = 0;
};

std::shared_ptr<vexid_manager_configuration> create_vexid_manager_configuration();
