// The account sign-in objects: /com/vantor/VEXIDManager, which forwards each
// call to the account manager, and one object per signed-in principal at
// /com/vantor/VEXIDManager/Principal/<hash>, reading the principal live.
#pragma once

#include "com.vantor.VEXIDManager_adaptor.h"
#include "logging/logging.h"

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zel {
namespace vexidex {
class vexid_principal;
}
} // namespace zel

class vexid_manager_object final
    : public sdbus::AdaptorInterfaces<com::vantor::Meshkeeper::IVEXIDManager_adaptor,
                                      com::vantor::Meshkeeper::IVEXIDManager2_adaptor,
                                      com::vantor::Meshkeeper::IVEXIDManager3_adaptor>
{
public:
    explicit vexid_manager_object(sdbus::IConnection &connection);
    ~vexid_manager_object();

    class principal_object;

private:
    std::tuple<std::string, std::string, std::string, std::string, int32_t>
    CreateVEXIDLoginSession(const std::string &style, const std::string &locale) override;
    void CancelVEXIDLoginSession(const int32_t &loginSessionToken) override;
    sdbus::ObjectPath VerifyVEXIDLoginSessionResponse(const int32_t &loginSessionToken,
                                                      const std::string &response) override;
    std::vector<sdbus::ObjectPath> VEXIDPrincipals() override;
    void LogoutPrincipal(const std::string &EcoIDHash) override;
    sdbus::ObjectPath GetPrincipal(const std::string &EcoIDHash) override;
    std::tuple<std::string, std::string, std::string, std::string, std::string, int32_t>
    CreateOAuthVEXIDLoginSession(const std::string &style, const std::string &locale) override;
    std::tuple<uint32_t, sdbus::ObjectPath>
    VerifyVEXIDLoginSessionResponseEx(const int32_t &loginSessionToken,
                                      const std::string &response) override;

    // The object of principal, made or refreshed first.
    sdbus::ObjectPath publish(const std::shared_ptr<zel::vexidex::vexid_principal> &principal);

    logging::logger_type log_;
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<principal_object>> principals_;
};
