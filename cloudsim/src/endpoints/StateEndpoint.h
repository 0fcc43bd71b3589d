#pragma once

#include "AccountStore.h"
#include "Record.h"
#include "Router.h"

namespace cloudsim {

// "/cloudsim/state": GET answers what the cloud received and holds, as JSON
// ({"bad_signatures": n, "requests": [...], "accounts": [...]}); DELETE forgets the
// requests received so far.
class StateEndpoint : public phonesim::Endpoint
{
public:
    StateEndpoint(AccountStore &accounts, Record &record) : m_accounts(accounts), m_record(record)
    {
    }
    void handle(phonesim::Exchange &exchange) override;

private:
    AccountStore &m_accounts;
    Record &m_record;
};

// "/cloudsim/accounts": POST changes what an account's user information tells
// (AccountStore::changeAccount).
class AccountControlEndpoint : public phonesim::Endpoint
{
public:
    explicit AccountControlEndpoint(AccountStore &accounts) : m_accounts(accounts) {}
    void handle(phonesim::Exchange &exchange) override;

private:
    AccountStore &m_accounts;
};

} // namespace cloudsim
