/*
 * Gathers the secrets the program has stored and replaces them in configuration and log text.
 * collect_redaction_values builds the list of known values, and redact_log_text replaces those
 * first, then scans what is left word by word for token shapes and for values that follow a secret
 * name. redact_config_json blanks members by name in the JSON tree and then sends the written text
 * through the same log pass. The list must stay ordered longest first, because the replacement
 * runs in list order.
 */
#include "diagnostics/redact.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib/fsutil.hpp"
#include "lib/http.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace fs = std::filesystem;

// Entries must be lower case: the log scan lowers a word before it compares, while JSON member
// names are compared exactly as written. The array size is also fixed in the header.
const char* const kSecretKeyNames[10] = {"token",         "access",        "refresh",      "password",
                                         "read_token",    "write_token",   "access_token", "refresh_token",
                                         "client_secret", "legacy_write_token"};

bool is_secret_key_name(std::string_view key) {
    return std::any_of(std::begin(kSecretKeyNames), std::end(kSecretKeyNames),
                       [&](const char* k) { return key == k; });
}

namespace {

// '=' belongs to a word, so token=abc arrives as one piece, while quotes, colons and blanks split
// words.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("+-./=_~", c) != nullptr;
}

// Ends the wait for a value. '*' is among them so that a value the first pass already turned into
// "***" counts as found: in "token: *** next" the word "next" stays.
bool is_context_end(char c) { return std::strchr("&*,;}", c) != nullptr && c != '\0'; }

bool is_key_name_ci(std::string_view s) { return is_secret_key_name(ascii_lower(s)); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A word that is a secret by its shape alone: a 40-digit hex token (forge
// tokens, also Git commit ids) or a JSON Web Token.
bool looks_like_token(std::string_view word) {
    // Punctuation at the ends is ignored for the test only; a 40-digit token with a full stop
    // behind it is 41 characters long and still matches, and the caller then replaces the whole
    // word.
    auto strip = [](char c) { return c == '-' || c == '.' || c == '/' || c == '='; };
    while (!word.empty() && strip(word.front())) word.remove_prefix(1);
    while (!word.empty() && strip(word.back())) word.remove_suffix(1);
    if (word.size() == 40 && std::all_of(word.begin(), word.end(), is_hex)) return true;
    // Such a token has three parts joined by dots, hence at least two dots; the minimum of 20
    // characters keeps short words out.
    return word.size() > 19 && word.substr(0, 3) == "eyJ" && std::count(word.begin(), word.end(), '.') >= 2;
}

// The needle must not be empty, or find would hit at the same position forever. Inserted text is
// not searched again, since pos moves past the hit in the input.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(needle, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(with);
        pos = hit + needle.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Visits members in name order at each level, sorting pointers because the tree is const. When
// on_member returns true the value counts as handled and is not entered.
template <typename F>
void walk_members(const JsonValue& v, F&& on_member) {
    if (v.is_array()) {
        for (const auto& item : v.items) walk_members(item, on_member);
    } else if (v.is_object()) {
        std::vector<const std::pair<std::string, JsonValue>*> members;
        for (const auto& m : v.members) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* m : members) {
            if (!on_member(m->first, m->second)) walk_members(m->second, on_member);
        }
    }
}

// A value as a URL carries it, with the hex digits in either case.
std::string percent_encode(std::string_view s, bool upper) {
    std::string out = percent_encode_query(s);
    if (upper) return out;
    // Lowers just the two digits behind each '%', so letters of the value keep their case: "A%2FB"
    // becomes "A%2fB".
    for (size_t i = 0; i + 2 < out.size(); ++i) {
        if (out[i] != '%') continue;
        out[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i + 1])));
        out[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i + 2])));
        i += 2;
    }
    return out;
}

// The forms a stored value takes when a log or a JSON text carries it.
void add_with_spellings(const std::string& value, std::vector<std::string>& out) {
    // A value without special characters yields the same string several times;
    // collect_redaction_values drops the repeats.
    out.push_back(value);
    std::string quoted = json_quote(value);
    if (quoted.size() >= 2) out.push_back(quoted.substr(1, quoted.size() - 2));
    out.push_back(replace_all(value, "/", "\\/"));
    out.push_back(percent_encode(value, true));
    out.push_back(percent_encode(value, false));
}

// The token part of a Discord webhook address: after /api/webhooks/{id}/.
std::string webhook_token(std::string_view url) {
    // For "x/api/webhooks/12/abc?wait=1" rest is "12/abc?wait=1", then "abc?wait=1", and the
    // result is "abc". An address without the marker or the second slash gives an empty string,
    // which the length test in collect_redaction_values discards.
    static constexpr std::string_view marker = "/api/webhooks/";
    size_t at = url.find(marker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = url.substr(at + marker.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash + 1);
    size_t end = rest.find_first_of("/?#");
    return std::string(rest.substr(0, end));
}

std::optional<JsonValue> read_json_file(const fs::path& p) {
    auto bytes = read_file(p);
    if (!bytes.ok()) return std::nullopt;
    auto doc = parse_json_value(bytes.value());
    if (!doc.ok()) return std::nullopt;
    return std::move(doc).value();
}

// Takes strings at any depth whatever their member names, so it does not depend on how the webhook
// file is laid out.
void collect_all_strings(const JsonValue& v, std::vector<std::string>& out) {
    if (v.is_string()) out.push_back(v.string);
    for (const auto& item : v.items) collect_all_strings(item, out);
    for (const auto& [k, m] : v.members) collect_all_strings(m, out);
}

}  // namespace

// A secret name holding an object is entered instead of collected: {"refresh": {"token": "x"}}
// yields "x".
void collect_secret_json_values(const JsonValue& v, std::vector<std::string>& out) {
    walk_members(v, [&](const std::string& key, const JsonValue& value) {
        if (is_secret_key_name(key) && value.is_string()) {
            out.push_back(value.string);
            return true;
        }
        return false;
    });
}

void redact_json_secrets(JsonValue& v) {
    if (v.is_array()) {
        for (auto& item : v.items) redact_json_secrets(item);
    } else if (v.is_object()) {
        for (auto& [key, value] : v.members) {
            if (is_secret_key_name(key) && value.is_string()) {
                // An empty string stays empty, so the reader can still tell an unset secret from a
                // replaced one.
                if (!value.string.empty()) value.string = std::string(kRedacted);
            } else {
                redact_json_secrets(value);
            }
        }
    }
}

std::vector<std::string> collect_redaction_values(const AppConfig& config, const fs::path& credentials_json) {
    std::vector<std::string> raw;
    raw.push_back(config.legacy_write_token);
    for (const auto& p : config.profiles)
        if (p.link) raw.push_back(p.link->remote.read_token);
    // Any other member of the configuration named like a secret.
    if (auto encoded = write_app_config(config); encoded.ok()) collect_secret_json_values(encoded.value(), raw);
    if (auto creds = read_json_file(credentials_json)) collect_secret_json_values(*creds, raw);

    std::vector<std::string> webhooks;
    if (auto hooks = read_json_file(credentials_json.parent_path() / "webhooks.json"))
        collect_all_strings(*hooks, webhooks);
    for (const auto& url : webhooks) {
        raw.push_back(url);
        raw.push_back(webhook_token(strip_whitespace(url)));
    }

    std::vector<std::string> values;
    for (const auto& r : raw) {
        std::string v = strip_whitespace(r);
        // Shorter values would match ordinary text all over a log; this also drops the empty
        // entries gathered above.
        if (v.size() < 6) continue;
        add_with_spellings(v, values);
    }
    // With "abcdef" replaced before "abcdefgh", the longer secret would end up as "***gh". A
    // webhook address likewise has to go before the token inside it.
    std::stable_sort(values.begin(), values.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // Equal values of one length can be apart after the sort; keep the first of each.
    std::vector<std::string> out;
    for (auto& v : values)
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
    return out;
}

std::string redact_config_json(const AppConfig& config, const std::vector<std::string>& known) {
    auto encoded = write_app_config(config);
    JsonValue v = encoded.ok() ? std::move(encoded).value() : JsonValue::make_null();
    redact_json_secrets(v);
    // The text pass also catches known values that sit under harmless member names or inside
    // longer strings.
    return redact_log_text(write_json(v, true, true), known);
}

std::string redact_log_text(std::string_view input, const std::vector<std::string>& known) {
    std::string text(input);
    for (const auto& value : known) {
        if (value.empty()) continue;
        if (text.find(value) != std::string::npos) text = replace_all(text, value, kRedacted);
    }

    std::string out;
    out.reserve(text.size());
    // Carries over from one word to the next: set when a word announces a secret, cleared once the
    // value is replaced or a context end is met. In "password: hunter2" the name sets it, and
    // "hunter2" becomes "***".
    bool value_expected = false;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (!is_word_char(c)) {
            out.push_back(c);
            if (is_context_end(c)) value_expected = false;
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && is_word_char(text[j])) ++j;
        std::string_view word(text.data() + i, j - i);

        size_t eq = word.find('=');
        // Name and value in one word: "token=abc" becomes "token=***". A word ending in '=', as in
        // token="abc", falls through, and the last branch sets value_expected for the quoted part.
        if (eq != std::string_view::npos && eq != 0 && eq != word.size() - 1 && is_key_name_ci(word.substr(0, eq))) {
            out.append(word.substr(0, eq));
            out.push_back('=');
            out.append(kRedacted);
            value_expected = false;
        } else if (value_expected) {
            std::string lower = ascii_lower(word);
            // A lone '=' or a scheme word is not the value yet, so the wait goes on: in "token =
            // Bearer abc" only "abc" is replaced.
            if (std::all_of(word.begin(), word.end(), [](char ch) { return ch == '='; }) || lower == "basic" ||
                lower == "token" || lower == "bearer") {
                out.append(word);
            } else {
                out.append(kRedacted);
                value_expected = false;
            }
        } else if (looks_like_token(word)) {
            out.append(kRedacted);
        } else {
            out.append(word);
            std::string k = ascii_lower(word);
            bool ends_eq = !k.empty() && k.back() == '=';
            while (!k.empty() && k.back() == '=') k.pop_back();
            bool assignment = ends_eq;
            if (!assignment) {
                // Looks past closing quotes and then blanks for ':' or '=', within 16 bytes. In
                // "token" : "abc" the quote and the blank are skipped and the colon makes it an
                // assignment.
                std::string_view next = std::string_view(text).substr(j, 16);
                while (!next.empty() && (next.front() == '\'' || next.front() == '"')) next.remove_prefix(1);
                while (!next.empty() && (next.front() == ' ' || next.front() == '\t' || next.front() == '\n' ||
                                         next.front() == '\r' || next.front() == '\v' || next.front() == '\f'))
                    next.remove_prefix(1);
                assignment = !next.empty() && (next.front() == ':' || next.front() == '=');
            }
            // Secret names need an assignment, but "bearer" and "basic" announce a value by
            // themselves, and "token" does so when a space follows directly.
            value_expected = (is_secret_key_name(k) && assignment) || k == "bearer" || k == "basic" ||
                             (k == "token" && j < n && text[j] == ' ');
        }
        i = j;
    }
    return out;
}

}  // namespace vorda
