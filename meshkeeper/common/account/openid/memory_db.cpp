/*
 * Expires stored login state: the association and session just lose their valid flag, while nonces
 * are erased; a time equal to now still counts.
 */
#include "account/openid/memory_db.h"

namespace vexid {
namespace openid {

void memoryDB::purge(std::int64_t now)
{
    if (now > association.expiry)
        association.valid = false;
    if (now > session.expiry)
        session.valid = false;
    for (auto nonce = seen_nonces.begin(); nonce != seen_nonces.end();) {
        if (nonce->second < now)
            nonce = seen_nonces.erase(nonce);
        else
            ++nonce;
    }
}

} // namespace openid
} // namespace vexid
