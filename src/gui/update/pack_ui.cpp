/*
 * Binds the toolkit's text fields to std::string and draws a clickable link. A field edits the
 * string's own buffer, resize_callback keeps the string's length in step, and a copy from before
 * the call shows whether the text changed.
 */
#include "gui/update/pack_ui.hpp"

#include "gui/jobs/pack_jobs.hpp"

namespace vorda::packui {

namespace {

// Resizing can move the string's storage, so Buf is pointed at the new data before the toolkit
// writes to it again.
int resize_callback(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(data->UserData);
        s->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = s->data();
    }
    return 0;
}

}  // namespace

bool input_text(const char* label, std::string& text, float width, const char* hint, bool password,
                bool* enter_pressed) {
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
    if (password) flags |= ImGuiInputTextFlags_Password;
    if (enter_pressed) flags |= ImGuiInputTextFlags_EnterReturnsTrue;
    // A positive width goes through pt; a negative one reaches the toolkit raw, as a distance from
    // the right edge; 0 keeps the default.
    if (width > 0) ImGui::SetNextItemWidth(pt(width));
    else if (width < 0) ImGui::SetNextItemWidth(width);
    // With EnterReturnsTrue the toolkit's result means Enter, not an edit, so only a comparison
    // with this copy tells of a change.
    std::string before = text;
    bool entered = hint ? ImGui::InputTextWithHint(label, hint, text.data(), text.capacity() + 1, flags,
                                                  resize_callback, &text)
                        : ImGui::InputText(label, text.data(), text.capacity() + 1, flags, resize_callback, &text);
    if (enter_pressed) *enter_pressed = entered;
    return text != before;
}

bool input_multiline(const char* label, std::string& text, ImVec2 size, const char* hint) {
    (void)hint;
    std::string before = text;
    ImGui::InputTextMultiline(label, text.data(), text.capacity() + 1, size, ImGuiInputTextFlags_CallbackResize,
                              resize_callback, &text);
    return text != before;
}

void hyperlink(std::string_view label, const std::string& url) {
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(110, 170, 240, 255));
    ImGui::TextUnformatted(label.data(), label.data() + label.size());
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::SetTooltip("%s", url.c_str());
    }
    if (ImGui::IsItemClicked()) open_web_page(url);
}

}  // namespace vorda::packui
