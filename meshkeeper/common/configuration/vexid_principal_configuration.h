// The stored values of one account principal, its sign-in token kept protected.
#pragma once

#include <ctime>
#include <memory>
#include <string>

// How a principal signs in; stored as "oa" and "oid".
enum login_type : int
{
    login_type_none = 0,
    login_type_oauth = 1,
    login_type_openid = 2
};

class vexid_principal_configuration
{
public:
    // Makes (or reuses) the principal's key and stores the login type; null on
    // failure or for a malformed ecoid hash.
    static std::shared_ptr<vexid_principal_configuration> create(const std::string &ecoid_hash,
                                                                 int type);

    virtual ~vexid_principal_configuration() = default;

    virtual void remove() = 0;
    virtual void set_token(const std::string &token) = 0;
    virtual void set_email(const std::string &email) = 0;
    virtual void set_firstname(const std::string &name) = 0;
    virtual void set_lastname(const std::string &name) = 0;
    virtual void set_login_type(int type) = 0;
    virtual std::string get_ecoid_hash() = 0;
    // Empty when none is stored or the stored one cannot be read back.
    virtual std::string get_token() = 0;
    virtual std::string get_email() = 0;
    virtual std::string get_firstname() = 0;
    virtual std::string get_lastname() = 0;
    virtual int get_login_type() = 0;
    // When set_token last wrote the app token (seconds since 1970); 0 when unknown.
    virtual std::time_t get_token_time() = 0;
};
