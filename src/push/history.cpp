/*
 * Reads the manifests of past commits, either to publish one again or to describe it against its
 * predecessor. A rollback builds a new manifest from the old one's lists and commits it on top of
 * the manifest now on the server; it starts no upload of file contents. The details need the sha
 * of the commit before, which previous_commit_sha finds in the loaded history page or at the top
 * of the next one.
 */
#include "push/history.hpp"

#include "push/access.hpp"
#include "lib/applog.hpp"

namespace vorda {

namespace {

std::string short_sha(std::string_view sha) { return std::string(sha.substr(0, 8)); }

}  // namespace

Result<Manifest> rollback_pack(const ForgeClient& client_in, std::string_view sha, const ProgressCallback& progress,
                               const CancelFlag& cancel) {
    const ForgeClient client = with_cancel(client_in, cancel);
    auto old = download_manifest_at(client, sha);
    if (!old.ok()) return std::move(old).error().context(fmt::format("Cannot download version {}", short_sha(sha)));
    const Manifest& from = *old;

    VORDA_TRY_ASSIGN(std::optional<CurrentManifest> current, fetch_current_manifest(client));
    if (current && same_pack_content(current->manifest, from)) return Error(kNothingToRollBack);

    // The result is tested only where the author is set: a failed lookup does not stop the
    // rollback.
    auto user = fetch_current_user(client);

    Manifest m = new_pack_manifest(from.pack, "Rollback: " + from.version, from.ignore, from.files);
    m = set_manifest_mods(std::move(m), from.mods, from.bepinex_pack);
    m.description = from.description;
    m.min_brevik = from.min_brevik;
    if (user.ok()) m.author = std::move(user).value();
    // Counted on from the version now on the server, not from the restored one, whose version
    // lives on in the message.
    m.version = current ? pack_version_now(current->manifest.version) : pack_version_now(std::nullopt);

    UploadBase base = current ? UploadBase::handle(current->handle) : UploadBase::no_manifest();
    VORDA_TRY_ASSIGN(bool committed, upload_manifest(client, m, base, progress));
    if (!committed) return Error(kNothingToRollBack);

    log_line(fmt::format("Rollback: {} → {} ({}/{}/{})", from.version, m.version, trim_trailing_slashes(client.remote.server),
                         client.remote.owner, client.remote.repo));
    return m;
}

Result<VersionDetails> previous_version_changes(const ForgeClient& client, std::string_view sha,
                                                const std::optional<std::string>& previous_sha) {
    auto here = download_manifest_at(client, sha);
    if (!here.ok())
        return check_pack_access(client, std::move(here).error())
            .context(fmt::format("Cannot download version {}", short_sha(sha)));
    VersionDetails d;
    d.sha = std::string(sha);
    d.message = here->message;
    d.created = here->created;
    d.author = here->author.value_or("");
    // An unreadable predecessor is logged and leaves `changes` unset; only the requested version
    // must be readable.
    if (previous_sha) {
        auto before = download_manifest_at(client, *previous_sha);
        if (!before.ok())
            log_line(fmt::format("Previous version ({}) cannot be read: {}", short_sha(*previous_sha), before.error().full()));
        else
            d.changes = diff_mod_lists(before->mods, here->mods);
    }
    d.manifest = std::move(here).value();
    return d;
}

Result<std::optional<std::string>> previous_commit_sha(const ForgeClient& client, uint32_t page,
                                                       const std::vector<HistoryEntry>& entries, size_t index,
                                                       bool has_more) {
    if (index + 1 < entries.size()) return std::optional<std::string>(entries[index + 1].sha);
    if (!has_more) return std::optional<std::string>();
    // Pages count from 1 and 0 is read as 1, so both 0 and 1 lead to page 2. The entries must come
    // from pages of kHistoryPageSize, or the first entry of the next page is not the neighbour.
    uint32_t next = (page == 0 ? 1 : page) + 1;
    auto slice = fetch_history_page(client, next, kHistoryPageSize);
    if (!slice.ok()) return check_pack_access(client, std::move(slice).error()).context("Cannot download the history");
    if (slice->entries.empty()) return std::optional<std::string>();
    return std::optional<std::string>(slice->entries.front().sha);
}

}  // namespace vorda
