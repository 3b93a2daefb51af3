/*
 * Builds an API client from the host's current origin and token, and removes a sign-in from
 * keyring, memory and published state.
 */
#include "service/account_host.h"

#include "service/token_store.h"

namespace tolva {

ApiClient current_api_client(AccountHost &host) {
    return new_api_client(host.server(), host.token(), host.http_options());
}

void forget_sign_in(AccountHost &host) {
    delete_saved_token(host.keyring(), host.server());
    host.set_token(std::nullopt);
    host.publish_signed_out();
}

} // namespace tolva
