// Discord announcements of new modpack versions: the webhook store
// (webhooks.json, owner-only), the address check and the post itself.
// Webhook addresses are secrets: they never appear in a log line or an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "manifest/manifest.hpp"
#include "mods/mods.hpp"

namespace vorda {

// The program's web page, put at the end of every announcement.
inline constexpr const char* kAnnouncementLink = "https://codeberg.org/pelmark/vorda";

// Every Discord message is cut to this many characters.
inline constexpr size_t kDiscordMessageLimit = 2000;

std::filesystem::path webhooks_file_path();

// True for "https://{discord host}/api/webhooks/{digits}/{token}..." (already trimmed).
bool is_discord_webhook_url(std::string_view url);

// Stores the trimmed address for the profile id, or removes the entry when
// the address is none or blank. Refuses an address that is not a webhook.
// With `lock_wait`, webhooks.lock is waited for that long only (then a
// failure that is_state_file_busy tells).
Status set_webhook_url(std::string_view id, const std::optional<std::string>& url,
                       std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
std::optional<std::string> webhook_url_for(std::string_view id);

// Posts one message to the webhook.
Status send_webhook(std::string_view url, std::string_view text);

enum class Announced { NotSent, Sent };

// Announces a published version on the profile's webhook (NotSent without one).
Result<Announced> announce_on_discord(std::string_view id, const Manifest& manifest, const ModListDiff& changes,
                                      const std::optional<std::string>& link);

std::string announcement_text(const Manifest& manifest, const ModListDiff& changes,
                              const std::optional<std::string>& link);

// Test seam: sends every webhook request to base + the address's path instead
// of Discord (for a local fake); none restores Discord.
void set_discord_base_for_testing(std::optional<std::string> base);

}  // namespace vorda
