// State of the Publish page and of the forge login panel it shares with the
// History page.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "gui/settings/settings_logic.hpp"
#include "push/push.hpp"
#include "remote/remote.hpp"
#include "schedule/schedule.hpp"

namespace vorda {

// The browser login's page address and whether the browser opened, shared
// between a login panel and the login operation's thread.
struct LoginUrlSlot {
    std::mutex mutex;
    std::optional<std::pair<std::string, bool>> value;

    void set(std::optional<std::pair<std::string, bool>> v) {
        std::lock_guard<std::mutex> g(mutex);
        value = std::move(v);
    }
    std::optional<std::pair<std::string, bool>> get() {
        std::lock_guard<std::mutex> g(mutex);
        return value;
    }
};

struct LoginPanelState {
    std::string client_id_text;
    std::string token_text;
    // credentials.json as last read (again only once it changed), and the
    // login it holds for the server login_cache_key names.
    SavedLogins saved_logins;
    std::optional<std::string> login_cache_key;
    std::optional<std::string> login_name;
    std::optional<std::string> client_id_key;
    std::shared_ptr<LoginUrlSlot> url_slot = std::make_shared<LoginUrlSlot>();
    bool token_open = false;
    bool logout_confirm_open = false;
    // The forge kind of the server, as the library found it.
    std::optional<std::string> kind_key;
    std::optional<ServerKind> kind;
    // The address being typed and since when it stands (its kind is asked
    // once typing pauses).
    std::optional<std::string> kind_typed;
    std::chrono::steady_clock::time_point kind_typed_at{};
};

struct VisibilityChecking {};
struct VisibilityFailed {
    std::optional<std::string> text;  // none: not visible without a login
};
using VisibilityCheck = std::variant<VisibilityChecking, VisibilityFailed, RepoInfo>;

// The inputs of the last "has the pack changed" test and its answer.
struct ChangesCheck {
    std::string pack_name;
    std::string description;
    std::vector<std::string> ignore;
    const PushReview* review = nullptr;
    bool changed = false;
};

struct PublishPageState {
    LoginPanelState login;
    std::string server;
    std::string owner;
    std::string repo;
    std::vector<std::string> owner_choices;
    std::string pack_name;
    std::string description;
    std::string change_note;
    std::string webhook_text;
    std::string schedule_time_text;
    std::string schedule_message_text;
    // The profile the page was set up for, and its link then (publish_setup_link).
    std::optional<std::string> profile_id;
    std::optional<Link> set_up_link;
    std::optional<std::pair<std::string, std::string>> owner_list_key;
    std::optional<std::string> visibility_key;
    std::optional<ChangesCheck> changes_check;
    std::optional<std::string> invite_code;
    std::optional<std::string> stored_webhook;
    // The scheduled publish stored for the profile.
    std::optional<Scheduled> scheduled;
    VisibilityCheck visibility = VisibilityChecking{};
    std::shared_ptr<const PushReview> preview;
    bool another_repo = false;
    bool create_new = false;
};

}  // namespace vorda
