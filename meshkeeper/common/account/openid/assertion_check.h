// The checks of a positive assertion that need no provider: its signature under
// an association, the completeness of its signed list, and its return_to.
#pragma once

#include "account/openid/openid_message.h"

#include <string>

namespace vexid {
namespace openid {

struct association;

// The fields named in "signed" (a comma-separated list of names without the
// "openid." prefix) and only those; a listed name without a field is skipped.
openid_fields signed_fields(const openid_fields &response);

// Whether "signed" lists every field that must be signed: op_endpoint, return_to,
// response_nonce and assoc_handle, and claimed_id and identity when present.
bool signed_list_complete(const openid_fields &response);

// Whether "sig" is the Base64 MAC, under the association's type and secret, of
// the key-value form of the signed fields in list order. False when a listed field
// is missing, a name repeats, or the signature is not Base64; the comparison takes
// constant time.
bool signature_valid(const openid_fields &response, const association &key);

// Whether return_to and the URL the response actually arrived at share scheme,
// authority and path, and every query field of return_to is in the actual URL
// with the same value. False when either query is malformed.
bool return_to_matches(const std::string &return_to, const std::string &actual_url);

} // namespace openid
} // namespace vexid
