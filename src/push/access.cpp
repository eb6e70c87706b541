/*
 * Decides whether a refused request means a hidden repository or just a refused token, by looking
 * at the repository again without credentials.
 */
#include "push/access.hpp"

#include <algorithm>

namespace vorda {

bool error_has_http_status(const Error& error, const std::vector<uint16_t>& statuses) {
    auto status = find_http_status_in_chain(error);
    return status && std::find(statuses.begin(), statuses.end(), *status) != statuses.end();
}

bool error_is_private_pack(const Error& error) {
    for (const Error* e = &error; e; e = e->cause())
        if (e->message() == kModpackPrivate) return true;
    return false;
}

Error check_pack_access(const ForgeClient& client, Error error) {
    // An error that already carries the message is not wrapped a second time.
    if (error_is_private_pack(error)) return error;
    if (!error_has_http_status(error, {401, 403, 404})) return error;

    ForgeClient anonymous = forge_client_with_token(client.remote, std::nullopt);
    anonymous.agent = client.agent;
    auto info = check_repo_access(anonymous);
    bool hidden = false;
    // If the probe fails for another reason, such as a lost connection, `hidden` stays false and
    // the original error is returned.
    if (!info.ok()) {
        hidden = error_has_http_status(info.error(), {401, 403, 404}) || error_is_private_pack(info.error());
    } else {
        // A public repository under a non-public owner counts as hidden; an empty owner visibility
        // does not.
        hidden = info->private_repo || (!info->owner_visibility.empty() && info->owner_visibility != "public");
    }
    if (hidden) return std::move(error).context(kModpackPrivate);
    return error;
}

}  // namespace vorda
