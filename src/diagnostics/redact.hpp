// Replacing secrets by "***" in texts that leave the machine (the
// diagnostics archive): the values the program stores, and anything that
// looks like a secret by its shape or by the name in front of it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "lib/json.hpp"

namespace vorda {

inline constexpr std::string_view kRedacted = "***";

// Member and parameter names whose values are secrets.
extern const char* const kSecretKeyNames[10];
bool is_secret_key_name(std::string_view key);

// The stored secrets: the configuration's tokens (every member named like a
// secret), the logins of credentials_json and the Discord webhook addresses
// of the webhooks.json beside it, each with the other spellings it may take
// in a log (JSON-escaped, percent-encoded) and, for a webhook, its token part.
// At least 6 bytes each, longest first, without repeats.
std::vector<std::string> collect_redaction_values(const AppConfig& config,
                                                  const std::filesystem::path& credentials_json);
// Appends the string values found under secret names anywhere in v.
void collect_secret_json_values(const JsonValue& v, std::vector<std::string>& out);
// Replaces every non-empty string under a secret name by "***".
void redact_json_secrets(JsonValue& v);
// config.json as the archive holds it: keys sorted, secrets replaced.
std::string redact_config_json(const AppConfig& config, const std::vector<std::string>& known);
// Known values first, then the shape and context rules.
std::string redact_log_text(std::string_view text, const std::vector<std::string>& known);

}  // namespace vorda
