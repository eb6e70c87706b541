/*
 * Turns commit messages, version details and errors into the titles, marks and texts of the
 * History page, and decides which background results still count. Nothing is kept between calls:
 * the page passes its state in and stores what comes back. The title and the installed mark both
 * start from the trimmed first line of the message.
 */
#include "gui/history/history_logic.hpp"

#include "lib/i18n.hpp"
#include "lib/text.hpp"

namespace vorda {

std::string history_first_line(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(trim_unicode(line));
}

HistoryTitle history_title(std::string_view message) {
    HistoryTitle t;
    std::string line = history_first_line(message);
    // A line of 44 characters stays whole; one of 45 becomes at most 43 plus the "…". Blanks
    // before the "…" are trimmed.
    if (char_count(line) >= 45) {
        t.title = std::string(trim_end_unicode(truncate_chars(line, 43))) + "…";
        t.shortened = true;
    } else {
        // Text below the first line counts as shortened too: "Fix" followed by a body gives the
        // title "Fix" and true. Compare before the line is moved away.
        t.shortened = std::string_view(trim_unicode(message)) != line;
        t.title = std::move(line);
    }
    return t;
}

bool history_entry_installed(const HistoryEntry& e, const std::optional<std::string>& installed_version,
                             const VersionDetailsState* details) {
    if (!installed_version) return false;
    if (details)
        if (const auto* loaded = std::get_if<DetailsLoaded>(details))
            return loaded->details && loaded->details->manifest.version == *installed_version;
    // Without loaded details the message has to do. The opening parenthesis belongs to the tail,
    // so installed 1.2.0 matches "Pack (1.2.0)" but not "Pack (11.2.0)".
    std::string line = history_first_line(e.message);
    std::string tail = "(" + *installed_version + ")";
    bool ends = line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    return ends || line == "Modpack update " + *installed_version;
}

std::string short_commit_id(std::string_view sha) {
    if (sha.size() <= 8) return std::string(sha);
    // A UTF-8 continuation byte at index 8 means the cut would fall inside a character.
    if ((static_cast<unsigned char>(sha[8]) & 0xC0) == 0x80) return std::string(sha);
    return std::string(sha.substr(0, 8));
}

std::string history_error_text(std::string_view error_text, bool owner, bool login_found) {
    if (owner && error_text.find(kModpackPrivate) != std::string_view::npos) {
        std::string out =
            "Your modpack is private (or your account/organization is not public), so your friends cannot download "
            "it – make the modpack public on its server.";
        if (!login_found) out += " Logged in (above), you can see the history this way too.";
        return out;
    }
    return std::string(error_text);
}

std::string rollback_done_message(const Manifest& m) {
    std::string what;
    constexpr std::string_view prefix = "Rollback: ";
    std::string_view msg = m.message;
    // "Rollback: 1.2.0" gives "version 1.2.0"; with only blanks after the prefix, the general
    // wording is used.
    if (msg.substr(0, prefix.size()) == prefix && !trim_unicode(msg.substr(prefix.size())).empty())
        what = fill_placeholder(tr("version {old}"), "{old}", trim_unicode(msg.substr(prefix.size())));
    else
        what = std::string(tr("the older version"));
    std::string text = fill_placeholder(tr("Done: {what} is the latest again ({version}). Your own profile did not "
                                           "change – if you want to use it, update on the Update page."),
                                        "{what}", what);
    return fill_placeholder(text, "{version}", m.version);
}

bool is_same_version_error(const Error& e) {
    // The refusal may be wrapped in other errors, so each cause is compared as well.
    for (const Error* p = &e; p; p = p->cause())
        if (p->message() == kNothingToRollBack) return true;
    return false;
}

bool accepts_version_result(const std::map<std::string, VersionDetailsState>& details, uint64_t page_generation,
                            uint64_t result_generation, const std::string& sha) {
    if (page_generation != result_generation) return false;
    auto it = details.find(sha);
    return it != details.end() && std::holds_alternative<DetailsLoading>(it->second);
}

}  // namespace vorda
