/*
 * Keeps one webhook address per profile id in a JSON file and posts announcements to it. Storing
 * an address checks it, takes the file's lock, deals with a damaged file and rewrites the whole
 * map. Announcing looks the address up, builds the text, cuts it to length and sends it, and an id
 * without an address is a normal outcome, not an error. Text from the transport or the server is
 * blanked before it becomes an error, because callers log and show those errors.
 */
#include "push/discord.hpp"

#include <map>
#include <mutex>

#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/http.hpp"
#include "lib/i18n.hpp"
#include "lib/json.hpp"
#include "lib/paths.hpp"
#include "lib/state_file.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace fs = std::filesystem;

fs::path webhooks_file_path() { return config_dir() / "webhooks.json"; }

namespace {

constexpr const char* kNotAWebhook = "This is not a Discord webhook URL (https://discord.com/api/webhooks/…).";
// A webhook cannot be read back: past the send, only Discord's own refusal
// says that the message was not posted.
constexpr const char* kNotConfirmed = "Discord did not confirm the message; it may have been posted";
constexpr const char* kWebhookKeptAsideMessage =
    "webhooks.json could not be read and was set aside at {path}; it may still hold the webhook address: delete that "
    "file yourself";

// Guards the base below, which a test may change while another thread is sending.
std::mutex g_base_mutex;
std::optional<std::string> g_base_for_testing;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The plain ASCII comparisons do not depend on the locale, and the bytes of a multi-byte character
// fail them all.
bool is_token_char(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Splits off the next "/"-delimited segment of rest (rest starts after a "/").
std::string_view next_segment(std::string_view& rest) {
    // "webhooks/12/ab" gives "webhooks" and leaves "12/ab". Without a slash the whole rest is the
    // segment and an empty rest remains, so further calls give empty segments.
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return seg;
}

// The result only says whether the text is valid: an empty string for yes, none for no. A repeated
// key or a single value that is not a string rejects the whole document, and `out` is written only
// once everything has passed.
std::optional<std::string> webhooks_text_valid_map(std::string_view text, std::map<std::string, std::string>* out) {
    auto doc = parse_json_document(text);
    if (!doc.ok() || !doc->is_object() || doc->duplicate_key) return std::nullopt;
    std::map<std::string, std::string> m;
    for (const auto& [id, v] : doc->members) {
        if (!v.is_string()) return std::nullopt;
        m[id] = v.string;
    }
    if (out) *out = std::move(m);
    return std::string();
}

// A missing, unreadable or damaged file gives an empty map. Writing that map back would drop the
// old entries, which is why set_webhook_url deals with a damaged file before it calls this.
std::map<std::string, std::string> read_webhooks() {
    std::map<std::string, std::string> m;
    auto text = read_file(webhooks_file_path());
    if (text.ok()) webhooks_text_valid_map(*text, &m);
    return m;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    // The search goes on behind the inserted text. Replacing "\n" with "\n> " would otherwise find
    // its own newline again and never end.
    for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) s.replace(pos, what.size(), with);
}

// The transport error's text with the address, its path and its token blanked.
std::string scrubbed(std::string text, std::string_view url, std::string_view request_url) {
    // Goes from the longest form to the shortest: the full addresses, then the path from
    // "/api/webhooks/" on, then the token alone, in case the text quotes only a part. The 14 below
    // is the length of "/api/webhooks/"; the first segment after it is the id, the second the
    // token.
    replace_all(text, request_url, "***");
    replace_all(text, url, "***");
    size_t api = url.find("/api/webhooks/");
    if (api != std::string_view::npos) {
        replace_all(text, url.substr(api), "***");
        std::string_view rest = url.substr(api + 14);
        next_segment(rest);
        std::string_view token = next_segment(rest);
        replace_all(text, token, "***");
    }
    return text;
}

// Discord's words in a failed answer, cut to their first line: the
// "message" of its JSON error, else the first line of what came (a page of a
// proxy in front of it: its title).
std::string discord_words(const HttpResponse& r) {
    std::string text = is_valid_utf8(r.body) ? r.body : std::string();
    auto doc = parse_json_document(text);
    if (doc.ok() && doc->is_object())
        if (const JsonValue* m = doc->find("message"); m && m->is_string()) return first_nonblank_line(m->string);
    return answer_first_line(r, text);
}

// The first n characters (code points) of s.
std::string first_chars(std::string_view s, size_t n) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The loop stops at
    // the first byte of character n + 1, so no character is split: "aéb" with n = 2 gives the
    // three bytes of "aé".
    size_t i = 0, seen = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == n) break;
            ++seen;
        }
    }
    return std::string(s.substr(0, i));
}

}  // namespace

// The host must match exactly, so a port, a user name or capital letters in it are refused.
// Further path segments after the token are accepted: ".../12/ab-c/x" passes, while ".../12/ab?x"
// fails because "?" is not a token character.
bool is_discord_webhook_url(std::string_view url) {
    if (!url.starts_with("https://")) return false;
    std::string_view rest = url.substr(8);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view host = rest.substr(0, slash);
    static constexpr std::string_view kHosts[] = {"discord.com", "discordapp.com", "ptb.discord.com",
                                                  "canary.discord.com"};
    bool known = false;
    for (auto h : kHosts) known = known || host == h;
    if (!known) return false;
    rest = rest.substr(slash + 1);
    if (next_segment(rest) != "api") return false;
    if (next_segment(rest) != "webhooks") return false;
    std::string_view id = next_segment(rest);
    if (id.empty()) return false;
    for (char c : id)
        if (!is_ascii_digit(c)) return false;
    // The token runs to the next "/" or the end; "?" or "#" in it is not allowed.
    size_t end = 0;
    while (end < rest.size() && rest[end] != '/') ++end;
    std::string_view token = rest.substr(0, end);
    if (token.empty()) return false;
    for (char c : token)
        if (!is_token_char(c)) return false;
    return true;
}

Status set_webhook_url(std::string_view id, const std::optional<std::string>& url,
                       std::optional<std::chrono::milliseconds> lock_wait) {
    // The address is checked before the lock is taken, so a refused one touches no file. A blank
    // address leaves `trimmed` empty and means removal.
    fs::path file = webhooks_file_path();
    std::optional<std::string> trimmed;
    if (url) {
        std::string t(trim_unicode(*url));
        if (!t.empty()) {
            if (!is_discord_webhook_url(t)) return Error(tr_owned(kNotAWebhook));
            trimmed = std::move(t);
        }
    }
    // Held over the damage check, the read and the write, so that two writers cannot each start
    // from the same map and lose the other's entry.
    VORDA_TRY_ASSIGN(StateFileLock lock, lock_state_file_of(file, lock_wait));
    auto valid = [](std::string_view t) { return webhooks_text_valid_map(t, nullptr).has_value(); };
    if (trimmed) {
        VORDA_TRY(set_aside_if_broken(file, valid));
    } else {
        // The address is a secret: a damaged file set aside may still hold it,
        // and only the user can take that copy away, so the removal is not done.
        VORDA_TRY_ASSIGN(std::optional<fs::path> aside, set_aside_if_broken_untold(file, valid));
        if (aside) return Error(fill_placeholder(tr(kWebhookKeptAsideMessage), "{path}", path_display(*aside)));
    }
    auto m = read_webhooks();
    if (trimmed) m[std::string(id)] = *trimmed;
    else m.erase(std::string(id));
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error::from_error_code(ec);
    JsonValue root = JsonValue::make_object();
    for (auto& [k, v] : m) root.set(k, JsonValue::make_string(v));
    VORDA_TRY_ASSIGN(std::string text, write_json_text(root, true));
    return write_atomic_through_link(file, text, true);
}

// An unreadable store looks the same as an unknown id: both give none.
std::optional<std::string> webhook_url_for(std::string_view id) {
    auto m = read_webhooks();
    auto it = m.find(std::string(id));
    if (it == m.end()) return std::nullopt;
    return it->second;
}

void set_discord_base_for_testing(std::optional<std::string> base) {
    std::lock_guard<std::mutex> lock(g_base_mutex);
    g_base_for_testing = std::move(base);
}

Status send_webhook(std::string_view url_in, std::string_view text) {
    std::string url(trim_unicode(url_in));
    // The check also guarantees that "/api/webhooks/" is present, which the substr below relies
    // on.
    if (!is_discord_webhook_url(url)) return Error(tr_owned(kNotAWebhook));

    std::string request_url = url;
    {
        std::lock_guard<std::mutex> lock(g_base_mutex);
        if (g_base_for_testing) request_url = *g_base_for_testing + url.substr(url.find("/api/webhooks/"));
    }

    // An empty "parse" list tells Discord to ping nobody, so "@everyone" in a version message
    // stays plain text.
    JsonObjectBuilder mentions;
    mentions.add("parse", JsonValue::make_array());
    JsonObjectBuilder body;
    body.add("allowed_mentions", std::move(mentions).build())
        .add("content", std::string(text))
        .add("username", "VORDA");

    HttpAgent agent;
    agent.user_agent = "vorda/1.2.0";
    HttpRequest req;
    req.method = "POST";
    req.url = request_url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = write_json(std::move(body).build(), false);
    req.timeout_ms = 20000;
    SentOnce sent = send_once(agent, req, url);
    // No answer has two meanings: without `unconfirmed` the post counts as not delivered, with it
    // the message may already be in the channel, and the error says so to warn against a blind
    // second try.
    if (!sent.answer.ok()) {
        // The transport's own text may quote the address; it is a secret.
        if (!sent.unconfirmed)
            return Error(scrubbed(sent.answer.error().full(), url, request_url)).context("Discord is not reachable");
        return Error(scrubbed(sent.unconfirmed->failure.full(), url, request_url)).context(tr_owned(kNotConfirmed));
    }
    const Result<HttpResponse>& answer = sent.answer;
    long status = answer->status;
    if (status == 200 || status == 204) return {};
    if (status == 401 || status == 403 || status == 404)
        return Error(tr_owned("Discord rejected the webhook (deleted or wrong URL?)."));
    if (status == 429) return Error(tr_owned("Discord rate limit: try again in a minute."));
    // The answer's words are blanked too, since an error page can quote the requested path.
    std::string words = scrubbed(discord_words(*answer), url, request_url);
    Error failed = words.empty() ? format_error("Discord: HTTP {}", status)
                                 : Error(std::move(words)).context(fmt::format("Discord: HTTP {}", status));
    // A server error may come after the message was accepted, so it gets the unconfirmed wording
    // on top of the status; other statuses count as a plain refusal.
    if (status >= 500) return std::move(failed).context(tr_owned(kNotConfirmed));
    return failed;
}

std::string announcement_text(const Manifest& m, const ModListDiff& changes, const std::optional<std::string>& link) {
    std::string out = fmt::format("📦 **{}** – {} **{}**\n", trim_unicode(m.pack), tr("new version"), m.version);
    std::string message(trim_unicode(m.message));
    if (!message.empty()) {
        // Every line of the message needs its own quote mark: "a\nb" becomes "> a\n> b".
        replace_all(message, "\n", "\n> ");
        out += "> " + message + "\n";
    }
    std::vector<std::string> lines;
    for (const auto& a : changes.added) lines.push_back(fmt::format("➕ {} {}", a.name, a.version));
    for (const auto& [from, to] : changes.updated) lines.push_back(fmt::format("⬆️ {} {} → {}", to.name, from.version, to.version));
    for (const auto& r : changes.removed) lines.push_back(fmt::format("➖ {}", r.name));
    for (const auto& t : changes.toggled) lines.push_back(fmt::format("{} {}", t.enabled ? "✅" : "⏸️", t.name));
    if (!lines.empty()) {
        out += fmt::format("**{}:** {}\n", tr("Mods"), mod_changes_summary(changes));
        for (const auto& l : lines) out += l + "\n";
    } else {
        out += std::string(tr("Config or file changes only.")) + "\n";
    }
    out += tr("Update in VORDA: Update → ⬇ Update now.");
    if (link) out += fmt::format(" <{}>", *link);
    // The cut leaves 1990 characters plus a newline and the ellipsis, 1992 in all and under the
    // limit. It takes from the end, so the update hint and the link are lost first.
    if (char_count(out) > kDiscordMessageLimit) out = first_chars(out, 1990) + "\n…";
    return out;
}

Result<Announced> announce_on_discord(std::string_view id, const Manifest& manifest, const ModListDiff& changes,
                                      const std::optional<std::string>& link) {
    auto url = webhook_url_for(id);
    if (!url) return Announced::NotSent;
    Status st = send_webhook(*url, announcement_text(manifest, changes, link));
    if (!st.ok()) {
        // Logging the full error relies on send_webhook having blanked the address in it. The
        // error is also returned, so the caller decides what a failed announcement means for the
        // publish.
        log_line("Discord announcement failed: " + st.error().full());
        return std::move(st).error();
    }
    log_line(fmt::format("Discord: announced {} {}", manifest.pack, manifest.version));
    return Announced::Sent;
}

}  // namespace vorda
