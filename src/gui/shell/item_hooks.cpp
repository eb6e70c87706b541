#include "gui/shell/item_hooks.hpp"

#include <imgui_internal.h>

#include <cstdarg>
#include <string>
#include <cstdio>
#include <cstdlib>

namespace vorda {

std::vector<RecordedItem> g_items;
std::string g_text;
bool g_capturing = false;
ItemAddedHook g_item_added = nullptr;

void set_item_added_hook(ItemAddedHook hook) { g_item_added = hook; }

namespace {

ssize_t capture_write(void*, const char* buf, size_t n) {
    g_text.append(buf, n);
    return static_cast<ssize_t>(n);
}

int capture_close(void*) { return 0; }

}  // namespace

// The toolkit stops its text log at the end of every top-level window; the
// item hook starts it again, into a stream that appends to g_text.
void resume_text_capture() {
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g_capturing || !g || g->LogEnabled || !g->CurrentWindow) return;
    cookie_io_functions_t io{nullptr, capture_write, nullptr, capture_close};
    FILE* f = fopencookie(nullptr, "w", io);
    if (!f) return;
    ImGui::LogBegin(ImGuiLogType_File, 99);
    g->LogFile = f;
}

void start_item_recording() {
    g_items.clear();
    g_text.clear();
    g_capturing = true;
    if (ImGuiContext* g = ImGui::GetCurrentContext()) g->TestEngineHookItems = true;
    resume_text_capture();
}

void stop_item_recording() {
    g_capturing = false;
    if (ImGuiContext* g = ImGui::GetCurrentContext()) {
        g->TestEngineHookItems = false;
        if (g->LogEnabled) ImGui::LogFinish();
    }
}

const std::string& recorded_text() { return g_text; }

const std::vector<RecordedItem>& recorded_items() { return g_items; }

}  // namespace vorda

namespace {
void record_item(ImGuiContext* ctx, ImGuiID id, const ImRect& bb) {
    if (vorda::g_item_added) vorda::g_item_added(ctx);
    if (!vorda::g_capturing) return;
    vorda::resume_text_capture();
    bool disabled = (ctx->LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0;
    vorda::RecordedItem item{id, bb.Min, bb.Max, {}, disabled, ctx->Style.Alpha};
    if (const ImGuiWindow* w = ctx->CurrentWindow) {
        item.clip_min = w->ClipRect.Min;
        item.clip_max = w->ClipRect.Max;
    }
    vorda::g_items.push_back(std::move(item));
}
}  // namespace

// The toolkit's item hooks (compiled in with IMGUI_ENABLE_TEST_ENGINE), on
// while a test records and, on 1.86, for a frame that a Tab moves in. The
// item hook takes the item's id first and its data too in the later releases
// (Debian 13's 1.90), its box first in the earlier ones (Debian 12's 1.86).
#if IMGUI_VERSION_NUM >= 18934
void ImGuiTestEngineHook_ItemAdd(ImGuiContext* ctx, ImGuiID id, const ImRect& bb, const ImGuiLastItemData*) {
    record_item(ctx, id, bb);
}
#else
void ImGuiTestEngineHook_ItemAdd(ImGuiContext* ctx, const ImRect& bb, ImGuiID id) { record_item(ctx, id, bb); }
#endif

void ImGuiTestEngineHook_ItemInfo(ImGuiContext*, ImGuiID id, const char* label, ImGuiItemStatusFlags) {
    if (!vorda::g_capturing) return;
    for (auto it = vorda::g_items.rbegin(); it != vorda::g_items.rend(); ++it)
        if (it->id == id) {
            it->label = label ? label : "";
            it->text_width = label ? ImGui::CalcTextSize(label, nullptr, true).x : 0;
            return;
        }
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }

namespace vorda {

namespace {
[[noreturn]] void abort_on_assert(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "GUI toolkit assertion failed: %s (%s:%d)\n", expr, file, line);
    std::abort();
}
ImguiAssertHandler g_assert_handler = abort_on_assert;
}  // namespace

void set_imgui_assert_handler(ImguiAssertHandler handler) { g_assert_handler = handler ? handler : abort_on_assert; }

void imgui_assert_failed(const char* expr, const char* file, int line) {
    g_assert_handler(expr, file, line);
    std::abort();  // a handler that returns
}

}  // namespace vorda
