// The account sign-in objects: /com/vantor/VEXIDManager, which forwards each
// call to the account manager, and one object per signed-in principal at
// /com/vantor/VEXIDManager/Principal/<hash>, reading the principal live. The
// calls that talk to the account service are answered from the request
// workers, those that hand out principal objects (VEXIDPrincipals,
// GetPrincipal) from the Meshkeeper object's events' thread.
//
// Principal objects are made off the bus loop's thread only (the request
// workers, the events' thread): making one waits for the bus under the
// table's lock, so a call the loop serves must never wait for that lock.
#pragma once

#include "com.vantor.VEXIDManager_adaptor.h"
#include "logging/logging.h"
#include "request_workers.h"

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

class meshkeeper_object;

class vexid_manager_object final
    : public sdbus::AdaptorInterfaces<com::vantor::Meshkeeper::IVEXIDManager_adaptor,
                                      com::vantor::Meshkeeper::IVEXIDManager2_adaptor,
                                      com::vantor::Meshkeeper::IVEXIDManager3_adaptor>
{
public:
    // workers and events (whose events' thread answers the calls that hand
    // out principal objects) outlive the object.
    vexid_manager_object(sdbus::IConnection &connection, request_workers &workers,
                         meshkeeper_object &events);
    ~vexid_manager_object();

    class principal_object;

private:
    void CreateVEXIDLoginSession(
        sdbus::Result<std::string, std::string, std::string, std::string, int32_t> &&result,
        std::string style, std::string locale) override;
    void CancelVEXIDLoginSession(const int32_t &loginSessionToken) override;
    void VerifyVEXIDLoginSessionResponse(sdbus::Result<sdbus::ObjectPath> &&result,
                                         int32_t loginSessionToken, std::string response) override;
    void VEXIDPrincipals(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result) override;
    void LogoutPrincipal(sdbus::Result<> &&result, std::string EcoIDHash) override;
    void GetPrincipal(sdbus::Result<sdbus::ObjectPath> &&result, std::string EcoIDHash) override;
    void CreateOAuthVEXIDLoginSession(sdbus::Result<std::string, std::string, std::string,
                                                    std::string, std::string, int32_t> &&result,
                                      std::string style, std::string locale) override;
    void VerifyVEXIDLoginSessionResponseEx(sdbus::Result<uint32_t, sdbus::ObjectPath> &&result,
                                           int32_t loginSessionToken,
                                           std::string response) override;

    // The verification of a sign-in; throws the failure's error.
    std::tuple<uint32_t, sdbus::ObjectPath> verify(int32_t token, const std::string &response);
    // The object of principal, made or refreshed first; not on the bus loop's
    // thread.
    sdbus::ObjectPath publish(const std::shared_ptr<zel::vexidex::vexid_principal> &principal);

    request_workers &workers_;
    meshkeeper_object &events_;
    logging::logger_type log_;
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<principal_object>> principals_;
};
