// One saved account principal: the key "SOFTWARE\Zelwerk\VantorId\<ecoid hash>".
#pragma once

#include "configuration/vexid_principal_configuration.h"
#include "logging/logging.h"

#include <shared_mutex>

class vexid_principal_configuration_posix : public vexid_principal_configuration
{
public:
    // With create, writes "ehash" (making the key). A malformed hash gives an
    // object that is never valid and touches no key.
    vexid_principal_configuration_posix(const std::string &ecoid_hash, bool create);

    // The key opens and holds a non-empty "ehash".
    bool is_valid();

    void remove() override;
    void set_token(const std::string &token) override;
    void set_email(const std::string &email) override;
    void set_firstname(const std::string &name) override;
    void set_lastname(const std::string &name) override;
    void set_login_type(int type) override;
    std::string get_ecoid_hash() override;
    std::string get_token() override;
    std::string get_email() override;
    std::string get_firstname() override;
    std::string get_lastname() override;
    int get_login_type() override;
    std::time_t get_token_time() override;

private:
    bool is_valid_unlocked();
    void set_string(const char *name, const std::string &value);
    std::string get_string(const char *name);

    std::string key_path_;
    logging::logger_type log_;
    std::shared_mutex lock_;
    bool well_formed_;
};
