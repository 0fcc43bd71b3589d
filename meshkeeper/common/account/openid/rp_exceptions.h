// The failures of the relying-party layer. They are thrown only inside it (store
// hooks, discovery, association, verification) and caught by the profile, which
// turns each into a result code and a log line; none leaves the account library.
#pragma once

#include <stdexcept>
#include <string>

namespace vexid {
namespace openid {
namespace rp {

class exception : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Malformed input: a key-value body, a query, a message without a needed field.
class bad_input : public exception
{
public:
    using exception::exception;
};

// A store lookup without a result ("Could not find association.").
class failed_lookup : public exception
{
public:
    using exception::exception;
};

class failed_discovery : public exception
{
public:
    using exception::exception;
};

class failed_xri_resolution : public failed_discovery
{
public:
    using failed_discovery::failed_discovery;
};

class exception_openssl : public exception
{
public:
    using exception::exception;
};

class exception_network : public exception
{
public:
    using exception::exception;
};

// A transfer that libcurl refused or could not complete.
class exception_curl : public exception_network
{
public:
    exception_curl(const std::string &what, int code = 0)
        : exception_network(code ? what + " (curl code " + std::to_string(code) + ")" : what),
          code_(code)
    {
    }
    int code() const { return code_; }

private:
    int code_;
};

class failed_check_authentication : public exception
{
public:
    using exception::exception;
};

// The failures of a positive or negative assertion.
class id_res_error : public exception
{
public:
    using exception::exception;
};

class id_res_setup : public id_res_error
{
public:
    id_res_setup(const std::string &what, const std::string &setup_url = std::string())
        : id_res_error(what), setup_url_(setup_url)
    {
    }
    const std::string &setup_url() const { return setup_url_; }

private:
    std::string setup_url_;
};

class id_res_cancel : public id_res_error
{
public:
    using id_res_error::id_res_error;
};

class id_res_mismatch : public id_res_error
{
public:
    using id_res_error::id_res_error;
};

class id_res_expired_on_delivery : public id_res_error
{
public:
    using id_res_error::id_res_error;
};

class id_res_bad_nonce : public id_res_error
{
public:
    using id_res_error::id_res_error;
};

class id_res_unauthorized : public id_res_error
{
public:
    using id_res_error::id_res_error;
};

} // namespace rp
} // namespace openid
} // namespace vexid
