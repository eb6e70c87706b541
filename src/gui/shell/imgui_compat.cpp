#include "gui/shell/imgui_compat.hpp"

#include "gui/shell/item_hooks.hpp"

#include <imgui_internal.h>

#include <deque>
#include <map>
#include <set>

namespace vorda {

namespace {

float stick(float v, float from, float to) {
    float t = (v - from) / (to - from);
    return t < 0 ? 0 : t > 1 ? 1 : t;
}

// Left and Right reach only items that share the focused item's height: from
// the page's first widget, with no profile row beside it, Left found nothing
// and the profile list could not be reached. A sideways move that found
// nothing is asked again in the next frame (marked so), scored from a band
// as tall as the window, so that the nearest item that way, at any height,
// is taken.
constexpr ImGuiNavMoveFlags kSidewaysAgain = 1 << 29;

bool sideways(ImGuiDir dir) { return dir == ImGuiDir_Left || dir == ImGuiDir_Right; }

void ask_sideways_again(ImGuiContext* ctx, ImGuiContextHook*) {
    ImGuiContext& g = *ctx;
    if (!g.NavWindow || !sideways(g.NavMoveDir) || !ImGui::NavMoveRequestButNoResultYet()) return;
    if (g.NavMoveFlags & ImGuiNavMoveFlags_Forwarded) return;  // the toolkit's own, or already asked again
    ImGui::NavMoveRequestForward(g.NavMoveDir, g.NavMoveClipDir, g.NavMoveFlags | kSidewaysAgain, g.NavMoveScrollFlags);
}

void score_sideways_from_a_tall_band(ImGuiContext* ctx, ImGuiContextHook*) {
    ImGuiContext& g = *ctx;
    if (!g.NavMoveSubmitted || !(g.NavMoveFlags & kSidewaysAgain) || !g.NavWindow) return;
    // The candidates' middle parts are measured against the band's middle
    // part, which covers the whole window; the band stays centred on the
    // focused item, so that of two items as near that way, the one nearer
    // its height is taken.
    const float h = g.NavWindow->RootWindowForNav->Rect().GetHeight();
    const float middle = g.NavScoringRect.GetCenter().y;
    g.NavScoringRect.Min.y = middle - 10 * h;
    g.NavScoringRect.Max.y = middle + 10 * h;
}

void add_hook(ImGuiContextHookType type, ImGuiContextHookCallback callback) {
    ImGuiContextHook hook;
    hook.Type = type;
    hook.Callback = callback;
    ImGui::AddContextHook(GImGui, &hook);
}

// What both releases need of the navigation.
void navigation_hooks() {
    add_hook(ImGuiContextHookType_EndFramePre, ask_sideways_again);
}

}  // namespace

#if IMGUI_VERSION_NUM < 18700

// Tab on 1.86 stops at text fields only. Its request is widened after each
// NewFrame to every item (the toolkit's own reach for SetKeyboardFocusHere),
// and the items a Tab must pass over (disabled, off the navigation, no tab
// stop, another layer) are taken out again as they are added: the request's
// state is put back as it was before them.
namespace {

// Marks the Tab requests widened here; a request submitted later in the
// frame (SetKeyboardFocusHere) starts with fresh flags and is left alone.
constexpr ImGuiNavMoveFlags kWidenedTab = 1 << 30;

struct TabRequest {
    ImGuiContext* ctx = nullptr;
    bool this_frame = false;  // a Tab of this frame was widened
    bool hooks_on = false;
    ImGuiNavItemData result, first;
    int counter = 0;
    bool scoring = false, any = false;
};
TabRequest g_tab;

bool widened(const ImGuiContext& g) {
    return g_tab.ctx == &g && g_tab.this_frame && (g.NavMoveFlags & kWidenedTab) != 0;
}

void save_tab_request(const ImGuiContext& g) {
    g_tab.result = g.NavMoveResultLocal;
    g_tab.first = g.NavTabbingResultFirst;
    g_tab.counter = g.NavTabbingCounter;
    g_tab.scoring = g.NavMoveScoringItems;
    g_tab.any = g.NavAnyRequest;
}

void restore_tab_request(ImGuiContext& g) {
    g.NavMoveResultLocal = g_tab.result;
    g.NavTabbingResultFirst = g_tab.first;
    g.NavTabbingCounter = g_tab.counter;
    g.NavMoveScoringItems = g_tab.scoring;
    g.NavAnyRequest = g_tab.any;
}

void widen_tab_request(ImGuiContext* ctx, ImGuiContextHook*) {
    ImGuiContext& g = *ctx;
    const bool tab = g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) &&
                     !(g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi);
    if (g_tab.ctx == ctx) g_tab.this_frame = false;
    if (!tab) {
        // The item hooks were on for the last frame's Tab only (a test's
        // recording turns them on again after NewFrame).
        if (g_tab.ctx == ctx && g_tab.hooks_on) g.TestEngineHookItems = false;
        g_tab.hooks_on = false;
        return;
    }
    g.NavMoveFlags |= ImGuiNavMoveFlags_FocusApi | kWidenedTab;
    // Outside a field 1.86 starts every Tab from the window's first item; from
    // a shown focus it goes on from there, as the later releases do.
    if (g.NavTabbingDir == 0 && g.NavId != 0 && !g.NavDisableHighlight) g.NavTabbingDir = +1;
    g_tab.ctx = ctx;
    g_tab.this_frame = true;
    g_tab.hooks_on = true;
    g.TestEngineHookItems = true;
    save_tab_request(g);
}

// Called for every item added while a widened Tab is scored.
void tab_item_added(ImGuiContext* ctx) {
    if (!widened(*ctx)) return;
    ImGuiContext& g = *ctx;
    const ImGuiItemFlags flags = g.LastItemData.InFlags;
    const bool stop = !(flags & (ImGuiItemFlags_Disabled | ImGuiItemFlags_NoNav | ImGuiItemFlags_NoTabStop)) &&
                      g.CurrentWindow && g.CurrentWindow->DC.NavLayerCurrent == g.NavLayer;
    if (stop)
        save_tab_request(g);
    else
        restore_tab_request(g);
}

}  // namespace

void enable_navigation(ImGuiIO& io) {
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    navigation_hooks();
    add_hook(ImGuiContextHookType_NewFramePost, widen_tab_request);
    add_hook(ImGuiContextHookType_NewFramePost, score_sideways_from_a_tall_band);
    set_item_added_hook(tab_item_added);
}

#else

namespace {

// An arrow's move is scored from a line of the focused item's box. 1.90
// draws that line across the box at the height of its centre (or of where
// the last vertical move landed, kept relative to whichever child panel held
// it, so across the window's flattened panels it points beside the item):
// an item beside it that sits a few pixels lower, as the page's first
// widgets sit beside the profile rows, then counts as below, and Right never
// crosses from the profile list into the page. The line is put back as 1.86
// draws it, down the box's left edge, for every move but a page's.
void score_from_the_focused_item(ImGuiContext* ctx, ImGuiContextHook*) {
    ImGuiContext& g = *ctx;
    if (!g.NavMoveSubmitted || g.NavMoveDir == ImGuiDir_None || !g.NavWindow) return;
    if (g.NavMoveFlags & ImGuiNavMoveFlags_IsPageMove) return;
    ImGuiWindow* w = g.NavWindow;
    ImRect rel = w->NavRectRel[g.NavLayer];
    if (rel.IsInverted()) rel = ImRect(0, 0, 0, 0);
    ImRect r = ImGui::WindowRectRelToAbs(w, rel);
    r.Min.x = ImMin(r.Min.x + 1.0f, r.Max.x);
    r.Max.x = r.Min.x;
    g.NavScoringRect = r;
}

}  // namespace

void enable_navigation(ImGuiIO& io) {
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    navigation_hooks();
    // In this order: the band widens the line drawn first.
    add_hook(ImGuiContextHookType_NewFramePost, score_from_the_focused_item);
    add_hook(ImGuiContextHookType_NewFramePost, score_sideways_from_a_tall_band);
}

#endif

bool named_key_pressed(ImGuiKey key, bool repeat) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), repeat); }

#if IMGUI_VERSION_NUM < 18700

namespace {

// 1.86 reads each key as it stands when a frame starts: a press and its
// release that came between two frames (a quick tap, a frame slowed by the
// machine's load, a window woken from sleep by both at once) would never be
// seen down. The window system's key events are kept here and handed on one
// change of a key per frame, as the later releases do with their own queue.
struct KeyEvent {
    int key;
    bool down;
    ModifierKey modifier;
};
struct KeyQueue {
    ImGuiContext* ctx = nullptr;
    std::deque<KeyEvent> waiting;
    std::map<int, std::pair<bool, ModifierKey>> delivered;  // key: down, which modifier it is
};
KeyQueue g_keys;

KeyQueue& key_queue() {
    if (g_keys.ctx != GImGui) {
        g_keys = KeyQueue();
        g_keys.ctx = GImGui;
    }
    return g_keys;
}

void deliver_key_events(ImGuiIO& io) {
    KeyQueue& q = key_queue();
    if (q.delivered.empty() && q.waiting.empty()) return;  // keys set straight into io (the tests)
    std::set<int> changed;
    while (!q.waiting.empty() && !changed.count(q.waiting.front().key)) {
        const KeyEvent e = q.waiting.front();
        q.waiting.pop_front();
        changed.insert(e.key);
        q.delivered[e.key] = {e.down, e.modifier};
    }
    bool ctrl = false, shift = false, alt = false, super = false;
    for (const auto& [key, state] : q.delivered) {
        if (key >= 0 && key < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[key] = state.first;
        if (!state.first) continue;
        ctrl |= state.second == ModifierKey::Ctrl;
        shift |= state.second == ModifierKey::Shift;
        alt |= state.second == ModifierKey::Alt;
        super |= state.second == ModifierKey::Super;
    }
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    io.KeyAlt = alt;
    io.KeySuper = super;
}

}  // namespace

void note_key_event(int key, bool down, ModifierKey modifier) { key_queue().waiting.push_back({key, down, modifier}); }

bool key_events_waiting() { return GImGui && key_queue().waiting.size() > 0; }

bool backend_reads_gamepad() { return false; }

void feed_navigation_input(const std::optional<GamepadState>& pad) {
    ImGuiIO& io = ImGui::GetIO();
    deliver_key_events(io);
    // The backend's reading of the raw buttons is replaced by the mapping's.
    for (float& v : io.NavInputs) v = 0;
    if (pad) {
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        auto button = [&](ImGuiNavInput_ input, int b) {
            if (pad->buttons[static_cast<size_t>(b)]) io.NavInputs[input] = 1.0f;
        };
        button(ImGuiNavInput_Activate, kPadA);
        button(ImGuiNavInput_Cancel, kPadB);
        button(ImGuiNavInput_Menu, kPadX);
        button(ImGuiNavInput_Input, kPadY);
        button(ImGuiNavInput_DpadLeft, kPadDpadLeft);
        button(ImGuiNavInput_DpadRight, kPadDpadRight);
        button(ImGuiNavInput_DpadUp, kPadDpadUp);
        button(ImGuiNavInput_DpadDown, kPadDpadDown);
        button(ImGuiNavInput_FocusPrev, kPadLeftShoulder);
        button(ImGuiNavInput_FocusNext, kPadRightShoulder);
        // GLFW's sticks point down with positive values.
        io.NavInputs[ImGuiNavInput_LStickLeft] = stick(pad->axes[0], -0.3f, -0.9f);
        io.NavInputs[ImGuiNavInput_LStickRight] = stick(pad->axes[0], 0.3f, 0.9f);
        io.NavInputs[ImGuiNavInput_LStickUp] = stick(pad->axes[1], -0.3f, -0.9f);
        io.NavInputs[ImGuiNavInput_LStickDown] = stick(pad->axes[1], 0.3f, 0.9f);
    } else {
        io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
    }
    // Enter presses the focused button; in a field it stays the field's.
    auto down = [&](ImGuiKey k) {
        int index = io.KeyMap[k];
        return index >= 0 && index < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[index];
    };
    if (!io.WantTextInput && (down(ImGuiKey_Enter) || down(ImGuiKey_KeyPadEnter)))
        io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
}

bool cancel_key_pressed() {
    if (ImGui::GetIO().WantTextInput) return false;
    return named_key_pressed(ImGuiKey_Escape) ||
           ImGui::IsNavInputTest(ImGuiNavInput_Cancel, ImGuiInputReadMode_Pressed);
}

int shoulder_step() {
    if (ImGui::GetIO().WantTextInput) return 0;
    if (ImGui::IsNavInputTest(ImGuiNavInput_FocusPrev, ImGuiInputReadMode_Pressed)) return -1;
    if (ImGui::IsNavInputTest(ImGuiNavInput_FocusNext, ImGuiInputReadMode_Pressed)) return 1;
    return 0;
}

#else

// The toolkit keeps its own queue of key events.
void note_key_event(int, bool, ModifierKey) {}

bool key_events_waiting() { return false; }

bool backend_reads_gamepad() { return true; }

void feed_navigation_input(const std::optional<GamepadState>& pad) {
    if (!pad) return;
    ImGuiIO& io = ImGui::GetIO();
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    const std::pair<ImGuiKey, int> buttons[] = {
        {ImGuiKey_GamepadFaceDown, kPadA},        {ImGuiKey_GamepadFaceRight, kPadB},
        {ImGuiKey_GamepadFaceLeft, kPadX},        {ImGuiKey_GamepadFaceUp, kPadY},
        {ImGuiKey_GamepadL1, kPadLeftShoulder},   {ImGuiKey_GamepadR1, kPadRightShoulder},
        {ImGuiKey_GamepadBack, kPadBack},         {ImGuiKey_GamepadStart, kPadStart},
        {ImGuiKey_GamepadDpadUp, kPadDpadUp},     {ImGuiKey_GamepadDpadRight, kPadDpadRight},
        {ImGuiKey_GamepadDpadDown, kPadDpadDown}, {ImGuiKey_GamepadDpadLeft, kPadDpadLeft},
    };
    for (auto [key, b] : buttons) io.AddKeyEvent(key, pad->buttons[static_cast<size_t>(b)]);
    auto analog = [&](ImGuiKey key, float v, float from, float to) {
        float t = stick(v, from, to);
        io.AddKeyAnalogEvent(key, t > 0.1f, t);
    };
    analog(ImGuiKey_GamepadLStickLeft, pad->axes[0], -0.25f, -1.0f);
    analog(ImGuiKey_GamepadLStickRight, pad->axes[0], 0.25f, 1.0f);
    analog(ImGuiKey_GamepadLStickUp, pad->axes[1], -0.25f, -1.0f);
    analog(ImGuiKey_GamepadLStickDown, pad->axes[1], 0.25f, 1.0f);
}

bool cancel_key_pressed() {
    if (ImGui::GetIO().WantTextInput) return false;
    return ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false);
}

int shoulder_step() {
    if (ImGui::GetIO().WantTextInput) return 0;
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadL1, false)) return -1;
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadR1, false)) return 1;
    return 0;
}

#endif

}  // namespace vorda
