/*
 * Draws the login section for one server address and starts the logins, the log-out and the forge
 * kind check behind it. On each draw the address is validated first, and the result keys three
 * caches in the panel state: the stored login, the client id text and the forge kind. The panel
 * then shows one of three states: logged in, a browser login under way, or the login form. The
 * slow work is handed to the jobs; an answer comes back through apply_server_kind, the URL slot
 * shared with the browser login, or the credentials file that refresh_panel_login watches.
 */
#include "gui/publish/login_panel.hpp"

#include <imgui.h>

#include "auth/credentials.hpp"
#include "lib/http.hpp"
#include "gui/jobs/pack_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "gui/publish/publish_logic.hpp"
#include "gui/settings/settings_logic.hpp"
#include "gui/update/pack_ui.hpp"
#include "lib/clock.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"

namespace vorda {

using namespace packui;

void start_logout(AppState& s, Jobs& jobs, const std::string& server) {
    if (!start_op_logout(jobs, s.credentials_path, server)) set_status(s, tr("Wait for the running operation to finish."));
}

// A blank id counts as none, so clearing the field removes a configured id. Nothing is written
// when the configured and wanted ids already agree.
void save_login_client_id(AppState& s, const std::string& server, const std::optional<std::string>& client_id) {
    std::optional<std::string> current = server_client_id(s.config, server);
    std::optional<std::string> wanted = client_id;
    if (wanted && trim_unicode(*wanted).empty()) wanted.reset();
    if (current == wanted) return;
    std::string key = server;
    bool found = false;
    for (const auto& [k, v] : s.config.servers)
        if (trim_trailing_slashes(k) == trim_trailing_slashes(server)) {
            key = k;
            found = true;
            break;
        }
    if (!found) s.config.servers[key] = ServerConfig{};
    s.config.servers[key].client_id = wanted;
    save_settings(s);
}

void probe_server_kind(LoginPanelState& panel, Jobs& jobs, const std::string& server, bool now_wanted) {
    // kind_key is the address already asked about. While it stays the same no second request
    // starts, even if no kind was found.
    if (panel.kind_key == server) return;
    auto now = monotonic_now();
    // A changed address restarts the delay. If the last change came at 0 ms and the panel is drawn
    // at 200 ms, a frame is requested for 500 ms, and the request starts there if the text is
    // still the same.
    if (panel.kind_typed != server) {
        panel.kind_typed = server;
        panel.kind_typed_at = now;
    }
    auto due = panel.kind_typed_at + kServerKindProbeDelay;
    if (!now_wanted && now < due) {
        request_frame_at(due);
        return;
    }
    // The key is set before the task starts so that the next frames don't start it again. The
    // former kind is dropped because it belongs to another address; the kind stays unknown until
    // apply_server_kind brings the answer.
    panel.kind_key = server;
    panel.kind.reset();
    start_task_server_kind(jobs, server);
}

void apply_server_kind(LoginPanelState& panel, const std::string& server, std::optional<ServerKind> kind) {
    // An answer for an address that has since been replaced doesn't match the key and is dropped.
    if (panel.kind_key && *panel.kind_key == server) panel.kind = kind;
}

void refresh_panel_login(LoginPanelState& panel, AppState& s, const std::string& server) {
    // This runs on each draw, so the name is looked up only after a reread or for another address,
    // and an error is logged only on the reread that found it.
    const bool reread = refresh_saved_logins(panel.saved_logins, s.credentials_path);
    if (reread && panel.saved_logins.error) push_log(s, *panel.saved_logins.error);
    if (reread || panel.login_cache_key != server) {
        panel.login_name = stored_login_in(panel.saved_logins.logins, server);
        panel.login_cache_key = server;
    }
}

void draw_login_panel(LoginPanelState& panel, AppState& s, Jobs& jobs, std::string_view server_text) {
    auto valid = validate_server_address(server_text);
    if (!valid.ok()) {
        // Without the key the page no longer counts as logged in, although login_name still holds
        // the name from the last valid address.
        panel.login_cache_key.reset();
        colored_wrapped(kColorWarning,
                        tr("Enter the server's address (e.g. https://git.example.com) so that you can log in."));
        return;
    }
    const std::string S = valid.value();
    refresh_panel_login(panel, s, S);
    // The text is loaded once per address. Loading it on each draw would overwrite what the user
    // is typing in the Advanced field.
    if (panel.client_id_key != S) {
        panel.client_id_text = server_client_id(s.config, S).value_or("");
        panel.client_id_key = S;
    }
    probe_server_kind(panel, jobs, S, false);
    // A kind found for an address typed before is not this one's.
    const bool gitlab = panel.kind_key == S && panel.kind == ServerKind::GitLab;
    const bool op_running = jobs.operation.has_value();
    const bool insecure = is_insecure_http_address(S);
    if (insecure) {
        ImGui::PushFont(ui_font(FontRole::Small));
        colored_wrapped(kColorWarning, std::string("⚠ ") + kInsecureHttpWarning);
        ImGui::PopFont();
    }

    if (panel.login_name) {
        ImGui::PushFont(ui_font(FontRole::Strong));
        colored(kColorGood, fill_placeholder(tr("Logged in: {user}"), "{user}", *panel.login_name));
        ImGui::PopFont();
        ImGui::SameLine();
        small_weak("(" + S + ")");
        ImGui::SameLine();
        // The button only raises the flag. The dialog is drawn from the flag on the following
        // frames too, and the log-out starts when it is confirmed.
        if (button(tr("Log out"), !op_running)) panel.logout_confirm_open = true;
        if (confirm_dialog("login-logout", panel.logout_confirm_open, tr("Log out"),
                           fill_placeholder(tr("Log out of {server}? You will have to log in again to publish."),
                                            "{server}", S),
                           tr("Log out")))
            start_logout(s, jobs, S);
        return;
    }

    if (panel.saved_logins.error) {
        colored_wrapped(kColorError, fill_placeholder(tr("The saved logins cannot be read: {error}; log in again"),
                                                      "{error}", *panel.saved_logins.error));
    }
    strong(tr("Log in"));
    // The operation is recognised by its untranslated title, so the title given when it starts
    // must stay the same as this text. During another operation the form is still drawn, with its
    // login buttons disabled.
    if (op_running && jobs.operation->title == "Log in") {
        spinner();
        ImGui::SameLine();
        ImGui::TextUnformatted(std::string(tr("Authorise VORDA in the browser, then come back here.")).c_str());
        // The slot is empty until the login has an address to show. The pair holds that address
        // and whether the browser could be opened.
        if (auto slot = panel.url_slot->get()) {
            if (!slot->second) colored(kColorWarning, tr("Could not open the browser."));
            small_text(tr("If the browser didn't open, open this address by hand:"));
            ImGui::SameLine();
            hyperlink(tr("login page"), slot->first);
            ImGui::SameLine();
            if (ImGui::SmallButton(std::string(tr("📋 Copy address")).c_str())) ImGui::SetClipboardText(slot->first.c_str());
        }
        small_text(tr("Changed your mind? You can stop it below with Cancel."));
        return;
    }

    if (button(tr("Log in with browser"), !op_running)) {
        // A press skips the typing delay, but still asks nothing if this address was asked about
        // before.
        probe_server_kind(panel, jobs, S, true);
        std::string id(trim_unicode(panel.client_id_text));
        std::optional<std::string> client_id;
        if (!id.empty()) client_id = id;
        // Emptied before the start, otherwise the address of an earlier login would be offered
        // until the new one arrives.
        panel.url_slot->set(std::nullopt);
        start_op_browser_login(jobs, S, s.credentials_path, client_id, panel.url_slot);
    }
    ImGui::SameLine();
    if (button(tr("📋 Paste a token"), !op_running)) {
        // The token page to open depends on the kind.
        probe_server_kind(panel, jobs, S, true);
        panel.token_open = !panel.token_open;
    }
    // The built-in "tea" application exists on Forgejo and Gitea servers only.
    if (trim_unicode(panel.client_id_text).empty() && !gitlab)
        small_weak("It will appear as \"tea\" in the browser.");
    if (panel.token_open) {
        vspace(4);
        // An unknown kind counts as not GitLab, so the Forgejo and Gitea page is offered first and
        // the link changes once GitLab is found.
        TokenPage page = token_page_for(S, gitlab);
        small_text(tr("Create a token here:"));
        ImGui::SameLine();
        hyperlink(tr(page.label), page.url);
        ImGui::SameLine();
        small_weak(tr(page.scopes));
        input_text("##login-token", panel.token_text, 320, "token", true);
        ImGui::SameLine();
        if (button(tr("Save"), !op_running && !trim_unicode(panel.token_text).empty())) {
            // The token leaves the panel state as soon as it is handed over. The clear is needed
            // because a moved-from string has no guaranteed content.
            std::string token = std::move(panel.token_text);
            panel.token_text.clear();
            panel.token_open = false;
            start_op_token_login(jobs, S, token, s.credentials_path);
        }
    }
    ImGui::PushID("login-advanced");
    if (ImGui::CollapsingHeader(std::string(tr("Advanced")).c_str())) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("OAuth client_id:");
        ImGui::SameLine();
        std::string hint(gitlab ? tr("the id of the OAuth application registered on the server")
                                : tr("empty = the built-in \"tea\" application"));
        // The edited id stays in the panel until a browser login uses it; typing alone doesn't
        // change the configuration.
        input_text("##login-client-id", panel.client_id_text, 300, hint.c_str());
        small_weak(tr("The server admin registers a public (non-\"confidential\") OAuth application once, with the "
                      "\"http://127.0.0.1/callback\" redirect; its id goes here."));
    }
    ImGui::PopID();
}

}  // namespace vorda
