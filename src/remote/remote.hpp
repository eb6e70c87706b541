// The forge client: one modpack repository on a Forgejo/Gitea or GitLab
// server, its generic package of content-addressed files, its manifest.json
// with version handle and history, the account behind a token, and the
// creation of new modpack repositories.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "lib/http.hpp"
#include "manifest/manifest.hpp"
#include "lib/progress.hpp"
#include "lib/retry.hpp"

namespace vorda {

inline constexpr const char* kForgeUserAgent = "vorda/1.2.0";
inline constexpr const char* kPackTopic = "brevik-modpack";
inline constexpr const char* kLoginRequired = "Login required (no token)";
inline constexpr const char* kTokenRenewedTryAgain = "The server rejected the token, so the login was renewed. Try again!";
inline constexpr const char* kModpackPrivate =
    "The modpack is private or does not exist – ask its owner to make it public.";
inline constexpr const char* kUnexpectedResponse = "Unexpected response from the server";
inline constexpr const char* kConcurrentUpload = "Someone else uploaded a new version meanwhile. Review the changes again.";
inline constexpr uint64_t kForgeBodyLimit = 67108864;  // 64 MiB

// ---- Client ----------------------------------------------------------------

// Called before every request: a token, no token, or an error.
using TokenProvider = std::function<Result<std::optional<std::string>>()>;
// Called after a 401 answer: whether the login was renewed.
using RenewalHook = std::function<Result<bool>()>;

struct ForgeAuth {
    struct None {};
    struct Token {
        std::string token;  // trimmed, never empty
    };
    struct Provider {
        std::shared_ptr<const TokenProvider> token_provider;
        std::shared_ptr<const RenewalHook> renewal_hook;
    };
    std::variant<None, Token, Provider> v;

    bool has_token() const { return !std::holds_alternative<None>(v); }
    bool is_provider() const { return std::holds_alternative<Provider>(v); }
};

// A client for one modpack repository; immutable, shareable between threads.
struct ForgeClient {
    ForgeAuth auth;
    RemoteConfig remote;
    std::shared_ptr<HttpAgent> agent;
    // When set, ends every request of the client at once, also one that
    // waits for a late answer ("Cancelled"); see with_cancel.
    CancelFlag cancel;

    // The remote's own kind; without one, the server's kind found by
    // detect_server_kind at the first request that needs it (none while the
    // server cannot be asked).
    std::optional<ServerKind> server_kind() const;
    // GitLab forms; an undetermined kind speaks the Forgejo/Gitea forms.
    bool is_gitlab() const { return server_kind() == ServerKind::GitLab; }
    // The server address without trailing "/".
    std::string server() const;
};

// The three constructors send nothing: a remote without a server kind has its
// server probed at the first request that needs the kind (server_kind).
ForgeClient forge_client_with_token(const RemoteConfig& remote, std::optional<std::string_view> token);
ForgeClient forge_client_read_token(const RemoteConfig& remote);
ForgeClient forge_client_with_provider(const RemoteConfig& remote, TokenProvider token_provider, RenewalHook renewal_hook);
// A copy of the client whose requests end when `cancel` is set (the same
// agent, credentials and repository).
ForgeClient with_cancel(const ForgeClient& c, CancelFlag cancel);

// ---- Requests --------------------------------------------------------------

// The Authorization header value ("token {}" or, on GitLab, "Bearer {}"),
// none without credentials, or the token provider's error.
Result<std::optional<std::string>> authorization_header(const ForgeClient& c);

struct SentAnswer {
    HttpResponse answer;
    bool sent_authorization = false;
};

// One GET, with the transfer retries of lib/retry.hpp; a non-zero offset
// asks for "bytes={offset}-".
Result<SentAnswer> send_get(const ForgeClient& c, const std::string& url, uint64_t offset = 0,
                            const CancelFlag& cancel = {});
// The GET of every read operation, repeated once after a renewed login.
Result<HttpResponse> http_get(const ForgeClient& c, const std::string& url);

// The body as text; empty when it was too large or is not UTF-8.
std::string answer_text(const HttpResponse& answer);

// "{context}: HTTP {status}{hint}\n{excerpt}", carrying the status.
Error forge_api_error(std::string_view context, const HttpResponse& answer);
// The status of the first forge HTTP error in the chain.
std::optional<uint16_t> find_http_status_in_chain(const Error& e);

Status check_repo_readable(const ForgeClient& c);

// ---- Addresses -------------------------------------------------------------

std::string percent_encode_component(std::string_view s);
std::string forgejo_repo_url(const ForgeClient& c);
std::string gitlab_project_url(const ForgeClient& c);
std::string gitlab_project_path(std::string_view owner, std::string_view repo);
std::string trim_trailing_slashes(std::string_view s);

// ---- Server kind -----------------------------------------------------------

// How long an unanswered probe is remembered before the server is asked again.
inline constexpr std::chrono::seconds kServerKindProbeRetry{30};
// The server's kind from the process-wide cache, else by probing it: once per
// server and process (callers asking meanwhile wait for that probe). None when
// the probe got no answer: "not determined", remembered for
// kServerKindProbeRetry.
std::optional<ServerKind> detect_server_kind(std::string_view server);
std::optional<ServerKind> probe_server_kind(std::string_view server);

// ---- Generic package files -------------------------------------------------

// Byte counts just sent or received.
using ByteProgress = std::function<void(uint64_t)>;

// Success for 64 lowercase hexadecimal digits.
Status check_pack_hash(std::string_view hash);
Result<std::string> package_file_url(const ForgeClient& c, std::string_view hash);
// One stored file as the package lists it: its size, and its SHA-256 where
// the forge gives one (either may be unknown). On GitLab a name can be held
// more than once; `gitlab_copies` names each copy (package id, file id) and
// the facts are those of the newest, which is the one a download gets.
struct StoredFile {
    std::optional<uint64_t> size;
    std::optional<std::string> sha256;
    std::vector<std::pair<uint64_t, uint64_t>> gitlab_copies;
};
// File name -> what the version holds under it.
using StoredFiles = std::map<std::string, StoredFile>;
Result<StoredFiles> list_package_files(const ForgeClient& c, std::string_view version);
// True when the listed copy can be the file's content: the sizes agree, and
// the checksums too where the listing gives one.
bool stored_copy_is_whole(const StoredFile& stored, std::string_view sha256, uint64_t size);
// Removes every listed copy of the file from the package, so that a whole
// one can be uploaded in its place; a copy that is already gone is no error.
// Each removal is sent once; an answer that does not say whether the server
// did it is settled by whether the package still lists that copy.
Status delete_stored_file(const ForgeClient& c, std::string_view hash, const StoredFile& stored);
// A broken transfer or a 5xx answer is tried again (lib/retry.hpp, told to
// `on_retry`), each retry first asking the package whether an earlier try
// stored the file whole: then it is not sent again. `progress` hears each
// byte once, however many tries send it.
Status upload_file(const ForgeClient& c, std::string_view hash, const std::filesystem::path& file,
                   const ByteProgress& progress, const CancelFlag& cancel = {}, const RetryListener& on_retry = {});
// How a finished download reaches the disk: fsync'ed before the call returns
// (Now), or only handed to the kernel's writeback (Batched), for a caller
// that makes many files durable together with sync_files before using them.
// A paused download is fsync'ed either way.
enum class FileSync { Now, Batched };
// A partial file already there is continued when the server sends the rest
// (a 206 with the range asked for), else the file comes whole. A broken
// transfer is tried again from what it left (lib/retry.hpp, told to
// `on_retry`); a file so resumed that fails its hash is fetched once more,
// whole. `progress` hears each byte once, however many tries fetch it.
Status download_pack_file(const ForgeClient& c, std::string_view hash, const std::filesystem::path& part_file,
                          uint64_t expected_size, const ByteProgress& progress, const CancelFlag& cancel,
                          FileSync sync = FileSync::Now, const RetryListener& on_retry = {});

// ---- Repository creation and topic -----------------------------------------

Status create_pack_repo(const ForgeClient& c, std::string_view owner, std::string_view name, std::string_view description);
Status add_pack_topic(const ForgeClient& c);
Status set_gitlab_pack_topic(const ForgeClient& c);
// The topic in the form of the client's server kind.
Status set_pack_topic(const ForgeClient& c);
std::string repo_name_from_pack_name(std::string_view pack_name);
Status check_repo_name(std::string_view name);

// ---- Account and repository access ------------------------------------------

enum class Tristate { No, Yes, Unknown };

struct RepoInfo {
    std::string owner;
    std::string name;
    std::string description;
    std::string owner_visibility;
    std::vector<std::string> topics;
    bool private_repo = false;
    Tristate can_write = Tristate::Unknown;
    bool is_admin = false;
};

Result<std::string> fetch_current_user(const ForgeClient& c);
Result<std::vector<std::string>> list_owner_namespaces(const ForgeClient& c);
Result<RepoInfo> check_repo_access(const ForgeClient& c);

// ---- manifest.json on the forge --------------------------------------------

struct ManifestContents {
    std::string handle;
    std::string text;
    bool too_large = false;  // the file is larger than an answer may be; text is empty
};

struct ServerManifestState {
    std::string handle;
    std::optional<Manifest> manifest;
};

struct CurrentManifest {
    Manifest manifest;
    std::string handle;
};

struct UploadBase {
    struct Unchecked {};
    struct NoManifest {};
    struct Handle {
        std::string handle;
    };
    std::variant<Unchecked, NoManifest, Handle> v;

    static UploadBase unchecked() { return {Unchecked{}}; }
    static UploadBase no_manifest() { return {NoManifest{}}; }
    static UploadBase handle(std::string h) { return {Handle{std::move(h)}}; }
};

Result<std::optional<ManifestContents>> fetch_manifest_contents(const ForgeClient& c);
Result<std::optional<CurrentManifest>> fetch_current_manifest(const ForgeClient& c);
Result<std::optional<ServerManifestState>> fetch_server_manifest_state(const ForgeClient& c);
Result<std::optional<Manifest>> download_latest_manifest(const ForgeClient& c);
Result<Manifest> download_manifest_at(const ForgeClient& c, std::string_view commit);
// True when a new version was committed, false when the server already holds
// the same content. The client's cancel flag ends it until the commit is
// sent; from then on the server makes the version whatever the client does,
// so its answer is awaited (and, when none comes, the server read back)
// whatever the flag says. A wait for that answer longer than
// ForgeTimeLimits::commit_notice_s is told to `progress`.
Result<bool> upload_manifest(const ForgeClient& c, const Manifest& m, const UploadBase& base,
                             const ProgressCallback& progress = {});

// ---- Manifest history -------------------------------------------------------

struct HistoryEntry {
    std::string sha;
    std::string message;
    std::string date;
    std::string author;

    bool operator==(const HistoryEntry&) const = default;
};

struct HistoryPage {
    std::vector<HistoryEntry> entries;
    bool has_more = false;
    std::optional<uint64_t> total;
};

struct HistorySlice {
    std::vector<HistoryEntry> entries;
    bool has_more = false;
};

Result<HistoryPage> fetch_manifest_history(const ForgeClient& c, uint32_t page, uint32_t page_size);
Result<HistorySlice> fetch_history_page(const ForgeClient& c, uint32_t page, uint32_t page_size);

// Answer records of the commit lists, and their conversion.
struct ForgejoPerson {
    std::string name, date;
};
struct ForgejoCommit {
    std::string sha;
    std::string message;
    std::optional<ForgejoPerson> author, committer;  // of the git commit
    std::optional<std::string> account_login;        // the record's own "author" account
};
struct GitlabCommit {
    std::string id, message, author_name, committed_date, created_at;
};
Result<std::vector<ForgejoCommit>> parse_forgejo_commits_json(std::string_view body);
Result<std::vector<GitlabCommit>> parse_gitlab_commits_json(std::string_view body);
HistoryEntry forgejo_commit_to_history(const ForgejoCommit& c);
HistoryEntry gitlab_commit_to_history(const GitlabCommit& c);
std::vector<HistoryEntry> collect_forgejo_history(const std::vector<ForgejoCommit>& list);
std::vector<HistoryEntry> collect_gitlab_history(const std::vector<GitlabCommit>& list);

// ---- Test seams -------------------------------------------------------------

// Empties the process-wide server-kind cache (tests only).
void clear_server_kind_cache_for_testing();

// The time limits of the client's requests. An API answer has no overall
// limit: once it flows, the agent's speed floor (default_speed_floor) ends
// only one that comes too slowly.
struct ForgeTimeLimits {
    // The first byte of an API answer, once the request is sent: a busy
    // server, a large raw manifest or a GitLab project being made may take
    // minutes.
    uint32_t api_answer_s = 120;
    uint32_t api_idle_s = 60;       // no data for this long ends an API answer that has begun
    uint32_t transfer_idle_s = 60;  // no data for this long ends a file transfer
    // An upload's answer once its body is sent, and the answer to the commit
    // of manifest.json: a forge that stores and checks a package of several
    // GB on slow disks or object storage may take minutes before it answers.
    uint32_t upload_answer_s = 1800;
    // How long the answer to the commit of manifest.json is awaited before
    // the wait is told to the user (a publish that otherwise shows nothing).
    uint32_t commit_notice_s = 10;
};
ForgeTimeLimits forge_time_limits();
// Tests put shorter limits in place (none restores the usual ones).
void set_forge_time_limits_for_testing(std::optional<ForgeTimeLimits> limits);

}  // namespace vorda
