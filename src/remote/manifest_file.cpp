// manifest.json on the forge: reading it with its version handle, raw
// downloads at the branch head or a commit, and the optimistic write.
#include "lib/applog.hpp"
#include "lib/i18n.hpp"
#include "remote/remote.hpp"
#include "remote/internal.hpp"
#include "lib/base64.hpp"
#include "lib/text.hpp"

namespace vorda {

using namespace forge_detail;

namespace {

// Reads, downloads and publishes manifest.json on a GitLab or Forgejo server.
// fetch_manifest_contents returns the text together with a handle naming the stored version, and
// the functions that need a parsed manifest validate that text. The raw downloads skip the handle
// and serve readers that will not write. upload_manifest reads the stored version, compares it
// with the base the caller worked from, sends one commit carrying the handle, and reads the server
// again when the outcome is unclear or looks like a conflict. Up to the point of no return a
// cancel stops the upload; after it the requests run without the cancel flag.
constexpr const char* kManifestFile = "manifest.json";

std::string contents_url(const ForgeClient& c) {
    if (c.is_gitlab())
        return fmt::format("{}/repository/files/{}?ref={}", gitlab_project_url(c), percent_encode_component(kManifestFile),
                           percent_encode_component(c.remote.branch));
    return fmt::format("{}/contents/{}?ref={}", forgejo_repo_url(c), kManifestFile, percent_encode_component(c.remote.branch));
}

// The ref may be a branch name or a commit id, so the same address form serves the latest manifest
// and older ones.
std::string raw_url(const ForgeClient& c, std::string_view ref) {
    if (c.is_gitlab())
        return fmt::format("{}/repository/files/{}/raw?ref={}", gitlab_project_url(c), percent_encode_component(kManifestFile),
                           percent_encode_component(ref));
    return fmt::format("{}/raw/{}?ref={}", forgejo_repo_url(c), kManifestFile, percent_encode_component(ref));
}

// A 404 means "no manifest" only when the repository itself can be read.
Result<std::optional<ManifestContents>> missing_manifest(const ForgeClient& c) {
    VORDA_TRY(check_repo_readable(c));
    return std::optional<ManifestContents>();
}

// The contents answer of both servers in one shape. sha is the version handle: the last commit of
// the file on GitLab, the file's own sha on Forgejo. content is still base64, and none means that
// Forgejo left it out. last_commit_sha is filled for Forgejo only and may be empty.
struct ContentsRecord {
    std::string sha;
    std::optional<std::string> content;
    std::string last_commit_sha;
};

Result<ContentsRecord> read_contents(std::string_view text, bool gitlab) {
    auto doc = parse_body(text);
    if (!doc.ok()) return unexpected(std::move(doc).error());
    auto o = ObjectReader::open(doc.value());
    if (!o.ok()) return unexpected(std::move(o).error());
    ContentsRecord rec;
    if (gitlab) {
        auto content = text_or(*o, "content");
        if (!content.ok()) return unexpected(std::move(content).error());
        // This id takes the place of the sha, so later code can compare handles without asking
        // which server they came from.
        auto handle = text_or(*o, "last_commit_id");
        if (!handle.ok()) return unexpected(std::move(handle).error());
        rec.content = std::move(content).value();
        rec.sha = std::move(handle).value();
        return rec;
    }
    auto sha = o->req_string("sha");
    if (!sha.ok()) return unexpected(std::move(sha).error());
    rec.sha = std::move(sha).value();
    auto content = o->opt_string("content");
    if (!content.ok()) return unexpected(std::move(content).error());
    rec.content = std::move(content).value();
    auto last = text_or(*o, "last_commit_sha");
    // A failure here is dropped on purpose: the value only pins the raw download of a large file,
    // and an empty one makes that download use the branch.
    if (last.ok()) rec.last_commit_sha = std::move(last).value();
    return rec;
}

// A manifest whose answer went over the body limit was never read: saying
// that beats the JSON reader's complaint about the empty text.
Error manifest_too_large() {
    // The shift turns bytes into MiB: 67108864 >> 20 is 64.
    return Error(fmt::format("it is too large (over {} MiB)", kForgeBodyLimit >> 20)).context("The modpack manifest is invalid");
}

Result<Manifest> checked(std::string_view text) {
    auto m = check_manifest(text);
    if (!m.ok()) return std::move(m).error().context("The modpack manifest is invalid");
    return m;
}

// Whether the stored text is the manifest that was sent, also when the
// server wrote it in another layout.
bool holds_sent_manifest(const ManifestContents& stored, const std::string& sent) {
    if (stored.too_large) return false;
    if (stored.text == sent) return true;
    auto m = check_manifest(stored.text);
    return m.ok() && write_manifest(m.value()) == sent;
}

WriteReadBackTexts commit_read_back_texts() {
    // The texts are matched to the struct's members by position, so their order must follow the
    // declaration of WriteReadBackTexts.
    return WriteReadBackTexts{
        "the commit of manifest.json",
        tr_owned("The server did not answer the commit of manifest.json in {n} s; it was not published"),
        tr_owned("The server did not answer the commit of manifest.json in {n} s, and whether it was published could "
                 "not be read back"),
        tr_owned("The commit of manifest.json failed, and the server does not hold the new version: it was not "
                 "published"),
        tr_owned("The commit of manifest.json failed, and whether it was published could not be read back"),
    };
}

}  // namespace

// Returns none when the repository is readable but has no manifest. The text is decoded but not
// validated, so callers decide what an invalid manifest means to them. On Forgejo the content is
// looked for in up to three places: the contents answer, the blob, then the raw file.
Result<std::optional<ManifestContents>> fetch_manifest_contents(const ForgeClient& c) {
    auto r = http_get(c, contents_url(c));
    if (!r.ok()) return std::move(r).error();
    if (r->status == 404) return missing_manifest(c);
    if (r->status != 200) return forge_api_error("Fetching manifest", *r);
    if (r->body_over_limit) return manifest_too_large();
    VORDA_TRY_ASSIGN(ContentsRecord rec, read_contents(answer_text(*r), c.is_gitlab()));

    std::string encoded;
    if (c.is_gitlab()) {
        // GitLab may break the base64 into lines, and the strict decoder below is given the text
        // without those newlines. read_contents always sets content for GitLab, so the dereference
        // holds.
        for (char ch : *rec.content)
            if (ch != '\n') encoded.push_back(ch);
    } else {
        std::string b64;
        if (rec.content) {
            b64 = std::move(*rec.content);
        } else {
            // Large files come without content; the blob API serves them.
            auto blob = http_get(c, fmt::format("{}/git/blobs/{}", forgejo_repo_url(c), percent_encode_component(rec.sha)));
            if (!blob.ok()) return std::move(blob).error();
            if (blob->status != 200) return forge_api_error("Fetching manifest", *blob);
            if (blob->body_over_limit) return manifest_too_large();
            auto doc = parse_body(answer_text(*blob));
            if (!doc.ok()) return unexpected(std::move(doc).error());
            auto o = ObjectReader::open(doc.value());
            if (!o.ok()) return unexpected(std::move(o).error());
            // Only a content member that find() sees but has() does not count as present leads to
            // the raw file. If the member is missing altogether, req_string below reports the
            // malformed answer.
            if (!o->has("content") && o->value().find("content")) {
                // Servers cap the blob API at the same size as the contents
                // API; only the raw file is served whole. The commit that last
                // changed the file pins the text to the handle's version.
                std::string ref = rec.last_commit_sha.empty() ? c.remote.branch : rec.last_commit_sha;
                auto raw = http_get(c, raw_url(c, ref));
                if (!raw.ok()) return std::move(raw).error();
                if (raw->status != 200) return forge_api_error("Fetching manifest", *raw);
                // Here the handle is already known, so the size is passed on as a flag instead of
                // an error. fetch_server_manifest_state can then still offer the version for
                // overwriting, while fetch_current_manifest turns the flag into an error.
                if (raw->body_over_limit) return std::optional<ManifestContents>(ManifestContents{rec.sha, {}, true});
                return std::optional<ManifestContents>(ManifestContents{rec.sha, lossy_utf8_text(raw->body)});
            }
            auto content = o->req_string("content");
            if (!content.ok()) return unexpected(std::move(content).error());
            b64 = std::move(content).value();
        }
        encoded = strip_whitespace(b64);
    }
    auto bytes = base64_decode_strict(encoded);
    if (!bytes.ok()) return std::move(bytes).error().context("Invalid base64 in the server response");
    return std::optional<ManifestContents>(ManifestContents{rec.sha, lossy_utf8_text(bytes.value())});
}

// For callers that need a usable manifest: none means there is no file, and an invalid or too
// large one is an error.
Result<std::optional<CurrentManifest>> fetch_current_manifest(const ForgeClient& c) {
    VORDA_TRY_ASSIGN(auto contents, fetch_manifest_contents(c));
    if (!contents) return std::optional<CurrentManifest>();
    if (contents->too_large) return manifest_too_large();
    VORDA_TRY_ASSIGN(Manifest m, checked(contents->text));
    return std::optional<CurrentManifest>(CurrentManifest{std::move(m), std::move(contents->handle)});
}

// For callers about to publish: a broken manifest must not block its own replacement, so it comes
// back as a handle without a manifest. The exception is a format number above 1, which stays an
// error so that a manifest in a newer format is not offered for overwriting.
Result<std::optional<ServerManifestState>> fetch_server_manifest_state(const ForgeClient& c) {
    VORDA_TRY_ASSIGN(auto contents, fetch_manifest_contents(c));
    if (!contents) return std::optional<ServerManifestState>();
    auto m = contents->too_large ? Result<Manifest>(manifest_too_large()) : check_manifest(contents->text);
    if (m.ok()) return std::optional<ServerManifestState>(ServerManifestState{contents->handle, std::move(m).value()});

    // Leading UTF-8 byte order marks are taken off, repeated ones too, so that the format number
    // behind them can still be found.
    std::string_view rest = contents->text;
    while (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    auto generic = parse_json_value_bytes(rest);
    if (generic.ok() && generic->is_object()) {
        const JsonValue* format = generic->find("format");
        // A format of 2 stops here. A format of 1, a missing one or one that is not an unsigned
        // integer falls through and is treated as plain damage.
        if (format && format->kind == JsonValue::Kind::UInt && format->uint_value > 1)
            return std::move(m).error().context("The modpack manifest is invalid");
    }
    // The returned state does not say why the manifest was rejected, so the log is where the
    // reason is kept.
    log_line(fmt::format("The manifest on the server is invalid and can be overwritten ({}/{}/{}): {}", c.server(),
                         c.remote.owner, c.remote.repo, m.error().full()));
    return std::optional<ServerManifestState>(ServerManifestState{contents->handle, std::nullopt});
}

Result<std::optional<Manifest>> download_latest_manifest(const ForgeClient& c) {
    auto r = http_get(c, raw_url(c, c.remote.branch));
    if (!r.ok()) return std::move(r).error();
    if (r->status == 200) {
        if (r->body_over_limit) return manifest_too_large();
        VORDA_TRY_ASSIGN(Manifest m, checked(answer_text(*r)));
        return std::optional<Manifest>(std::move(m));
    }
    if (r->status == 404) {
        VORDA_TRY(check_repo_readable(c));
        return std::optional<Manifest>();
    }
    return forge_api_error("Downloading manifest", *r);
}

// Unlike the latest manifest, a named commit is expected to hold the file, so a 404 is an error
// and not an empty result.
Result<Manifest> download_manifest_at(const ForgeClient& c, std::string_view commit) {
    auto r = http_get(c, raw_url(c, commit));
    if (!r.ok()) return std::move(r).error();
    if (r->status == 200) return checked(answer_text(*r));
    // Without a token these statuses may mean that the repository is closed to anonymous readers.
    // The check returns its own error in that case; if it passes, the error below names the
    // commit.
    if ((r->status == 401 || r->status == 403 || r->status == 404) && !c.auth.has_token()) VORDA_TRY(check_repo_readable(c));
    return forge_api_error(fmt::format("Downloading manifest ({})", commit), *r);
}

// Returns true when the new version is on the server and false when nothing had to be sent. Errors
// separate a concurrent upload, a missing login and a failed request.
Result<bool> upload_manifest(const ForgeClient& c, const Manifest& m, const UploadBase& base,
                             const ProgressCallback& progress) {
    VORDA_TRY_ASSIGN(auto server, fetch_manifest_contents(c));
    if (server) {
        auto current = check_manifest(server->text);
        // This comes before the base check, so uploading what is already stored ends quietly even
        // if the caller's base is out of date.
        if (current.ok() && same_pack_content(current.value(), m)) return false;
    }
    // Unchecked accepts any state, NoManifest requires that there is still no file, and a handle
    // must equal the one just read.
    bool passes = std::visit(
        [&](const auto& b) {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, UploadBase::Unchecked>) return true;
            else if constexpr (std::is_same_v<T, UploadBase::NoManifest>) return !server.has_value();
            else return server.has_value() && server->handle == b.handle;
        },
        base.v);
    if (!passes) return Error(kConcurrentUpload);

    // The message "Fix recipes" for version 7 becomes "Fix recipes (7)"; a blank message becomes
    // "Modpack update 7".
    std::string message = trimmed(m.message);
    std::string commit_message =
        message.empty() ? fmt::format("Modpack update {}", m.version) : fmt::format("{} ({})", message, m.version);

    auto auth = authorization_header(c);
    if (!auth.ok()) return std::move(auth).error();
    if (!auth.value()) return Error(kLoginRequired);

    // Kept beyond the request, because the read-back compares the stored manifest with exactly
    // this text.
    std::string text = write_manifest(m);
    JsonValue body = JsonValue::make_object();
    HttpRequest req;
    if (c.is_gitlab()) {
        JsonValue action = JsonValue::make_object();
        action.set("action", JsonValue::make_string(server ? "update" : "create"));
        action.set("content", JsonValue::make_string(text));
        action.set("encoding", JsonValue::make_string("text"));
        action.set("file_path", JsonValue::make_string(kManifestFile));
        // The handle makes GitLab refuse the commit when someone else changed
        // the file since it was read, instead of overwriting it silently.
        if (server && !server->handle.empty()) action.set("last_commit_id", JsonValue::make_string(server->handle));
        JsonValue actions = JsonValue::make_array();
        actions.items.push_back(std::move(action));
        body.set("actions", std::move(actions));
        body.set("branch", JsonValue::make_string(c.remote.branch));
        body.set("commit_message", JsonValue::make_string(commit_message));
        req = make_request(c, "POST", fmt::format("{}/repository/commits", gitlab_project_url(c)));
    } else {
        body.set("branch", JsonValue::make_string(c.remote.branch));
        body.set("content", JsonValue::make_string(base64_encode(text, false, true)));
        body.set("message", JsonValue::make_string(commit_message));
        // Forgejo refuses the update when this sha is no longer the stored one. The handle is the
        // one read at the start of this call, so even an Unchecked upload does not overwrite a
        // change made since then. A new file has no sha and is created with POST.
        if (server) body.set("sha", JsonValue::make_string(server->handle));
        req = make_request(c, server ? "PUT" : "POST", fmt::format("{}/contents/{}", forgejo_repo_url(c), kManifestFile));
    }
    // The server may take as long to commit as to store an upload.
    req.answer_wait_s = forge_time_limits().upload_answer_s;
    req.headers.emplace_back("Authorization", *auth.value());
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = compact_sorted(body);
    // The last moment a Cancel can keep the version from being made. Once the
    // body is on its way, the server commits it whatever this side does: the
    // answer, or the read-back when none comes, tells what happened.
    VORDA_TRY(pass_point_of_no_return(progress, c.cancel));
    // make_request attached the client's cancel flag. It is removed only after the check above, so
    // that a late cancel cannot cut off a commit already on its way.
    req.cancel = nullptr;
    // The reads after the send use this copy; with the original client, a cancel would stop them
    // and leave the outcome unknown.
    const ForgeClient after_send = with_cancel(c, nullptr);
    // The lambda limits the life of the notice to the send: it is destroyed on return, before any
    // result is handled.
    SentWrite sent = [&] {
        const uint32_t notice_s = forge_time_limits().commit_notice_s;
        WaitNotice notice(progress, tr_owned("Waiting for the server to confirm the new version…"),
                          std::chrono::seconds(notice_s), c.cancel,
                          tr_owned("Already sent, no longer cancellable: waiting for the server to confirm…"));
        return send_write(c, std::move(req), "Uploading manifest");
    }();
    bool checked_base = !std::holds_alternative<UploadBase::Unchecked>(base.v);
    // Whether the stored manifest is another than the one step 1 read.
    auto changed_since = [&](const std::optional<ManifestContents>& again) {
        bool appeared_or_gone = again.has_value() != server.has_value();
        // GitLab's handle is the last commit that touched the file, so it
        // names the stored version on both kinds.
        bool handle_changed = again && server && again->handle != server->handle;
        return appeared_or_gone || handle_changed;
    };
    if (sent.unsettled) {
        // Set inside landed and read after settle_write, because landed itself can only answer
        // whether the sent manifest is there.
        bool concurrent = false;
        auto landed = [&]() -> Result<bool> {
            VORDA_TRY_ASSIGN(auto again, fetch_manifest_contents(after_send));
            if (again && holds_sent_manifest(*again, text)) return true;
            // Reached only when the stored manifest is not the one sent. If it also differs from
            // the one read at the start, someone else published in between; an Unchecked upload
            // does not report that.
            concurrent = checked_base && changed_since(again);
            return false;
        };
        auto settled = settle_write(after_send, std::move(*sent.unsettled), landed, commit_read_back_texts());
        // The conflict is tested first, since it tells the user more than the general text that
        // the commit failed.
        if (!settled.ok() && concurrent) return Error(kConcurrentUpload);
        if (!settled.ok()) return std::move(settled).error();
        return true;
    }
    if (!sent.answer.ok()) return std::move(sent.answer).error();
    const HttpResponse& r = sent.answer.value();
    if (r.status >= 200 && r.status <= 299) return true;
    if (is_renewable_401(c, r))
        if (auto e = renewal_after_write_401(c)) return std::move(*e);

    Error api = forge_api_error("Uploading manifest", r);
    // The status alone does not prove a conflict, it only makes a second read worthwhile: 400 on
    // GitLab, anything from 400 to 499 on Forgejo. A 500 goes straight to the server's error.
    bool conflict_status = c.is_gitlab() ? r.status == 400 : (r.status >= 400 && r.status <= 499);
    if (checked_base && conflict_status) {
        auto again = fetch_manifest_contents(after_send);
        // If the second read fails, the first refusal is still the better explanation, so its
        // error is returned.
        if (!again.ok()) return api;
        if (changed_since(again.value())) return Error(kConcurrentUpload);
    }
    return api;
}

}  // namespace vorda
