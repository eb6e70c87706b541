// The forge login panel: whether the user is logged in to one server, the
// browser and token logins, the OAuth application and the log-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "gui/publish/publish_state.hpp"

namespace vorda {

struct AppState;
struct Jobs;

void draw_login_panel(LoginPanelState& panel, AppState& s, Jobs& jobs, std::string_view server_text);
// The login stored for `server`: credentials.json is read again only when it
// changed; a damaged one is logged once per change and its error kept for
// the panel to say.
void refresh_panel_login(LoginPanelState& panel, AppState& s, const std::string& server);

// Starts "Log out"; tells the user to wait while another operation runs.
void start_logout(AppState& s, Jobs& jobs, const std::string& server);

// After a browser login: stores the client id used for the server when it
// differs from the configured one, and saves.
void save_login_client_id(AppState& s, const std::string& server, const std::optional<std::string>& client_id);

// How long a server address must stay as typed before its forge kind is asked.
inline constexpr std::chrono::milliseconds kServerKindProbeDelay{500};

// Asks for the forge kind of `server` when it has not been asked for the
// panel yet and the address stood for kServerKindProbeDelay (or at once when
// `now_wanted`, as a login starts); otherwise asks for a frame when the delay
// ends.
void probe_server_kind(LoginPanelState& panel, Jobs& jobs, const std::string& server, bool now_wanted);

// Brings every panel's kind cache up to date with a found kind.
void apply_server_kind(LoginPanelState& panel, const std::string& server, std::optional<ServerKind> kind);

}  // namespace vorda
