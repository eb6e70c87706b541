/*
 * Gets a path from the desktop's chooser, or from a text field once the chooser turns out to be
 * unavailable. The caller keeps a PathPromptState between frames: ask_path turns typing on,
 * path_prompt_field draws the field while it is on, and OK, Enter or Cancel turns it off. A path
 * is returned in a single frame, so the caller must use it then.
 */
#include "gui/shell/path_prompt.hpp"

#include <imgui.h>

#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"

namespace fs = std::filesystem;

namespace vorda {

bool text_field(const char* label, std::string& text, float width, const char* hint, int flags) {
    if (width > 0) ImGui::SetNextItemWidth(width);
    auto resize = [](ImGuiInputTextCallbackData* data) {
        if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
            auto* str = static_cast<std::string*>(data->UserData);
            // ImGui edits the string's own buffer. Growing the string may move that buffer, so Buf
            // must be pointed at the new one. The + 1 in the sizes passed below counts the
            // terminating NUL.
            str->resize(static_cast<size_t>(data->BufTextLen));
            data->Buf = str->data();
        }
        return 0;
    };
    flags |= ImGuiInputTextFlags_CallbackResize;
    if (hint)
        return ImGui::InputTextWithHint(label, hint, text.data(), text.capacity() + 1, flags, resize, &text);
    return ImGui::InputText(label, text.data(), text.capacity() + 1, flags, resize, &text);
}

std::optional<fs::path> ask_path(AppState& s, const ChooserRequest& request, PathPromptState& state) {
    ChooserAnswer a = file_chooser().ask(request);
    switch (a.kind) {
        case ChooserAnswer::Kind::Chosen: return a.path;
        case ChooserAnswer::Kind::Cancelled: return std::nullopt;
        case ChooserAnswer::Kind::Unavailable:
            push_log(s, "Folder chooser: " + a.problem);
            state.typing = true;
            // The typed path starts from the name the chooser would have proposed.
            if (request.save && !request.current_name.empty()) state.text = request.current_name;
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> path_prompt_field(std::string_view id, PathPromptState& state) {
    if (!state.typing) return std::nullopt;
    ImGui::PushID(id.data(), id.data() + id.size());
    colored_text(kColorWarning, tr("No file chooser answers on this desktop: type or paste the path here."));
    text_field("##path", state.text, std::min(ImGui::GetContentRegionAvail().x, 560.0f));
    // Leaving the field by a click also ends an edit, so the key is checked too. Enter without an
    // edit does not submit.
    bool enter = ImGui::IsItemDeactivatedAfterEdit() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
    ImGui::SameLine();
    std::string trimmed(trim_unicode(state.text));
    ImGui::BeginDisabled(trimmed.empty());
    bool ok = ImGui::Button(std::string(tr("OK")).c_str());
    ImGui::EndDisabled();
    ImGui::SameLine();
    bool cancel = ImGui::Button(std::string(tr("Cancel")).c_str());
    ImGui::PopID();
    if (cancel) {
        state.typing = false;
        return std::nullopt;
    }
    // Enter does not pass through the disabled OK button, so empty text is tested again here.
    if ((ok || enter) && !trimmed.empty()) {
        state.typing = false;
        state.text.clear();
        std::error_code ec;
        fs::path abs = fs::absolute(fs::path(trimmed), ec);
        // If no absolute path can be worked out, the trimmed text is returned as typed.
        return ec ? fs::path(trimmed) : abs;
    }
    return std::nullopt;
}

std::optional<fs::path> path_prompt(AppState& s, std::string_view id, std::string_view button_label,
                                    const ChooserRequest& request, PathPromptState& state) {
    std::optional<fs::path> chosen;
    ImGui::PushID(id.data(), id.data() + id.size());
    if (ImGui::Button(std::string(button_label).c_str())) chosen = ask_path(s, request, state);
    ImGui::PopID();
    if (chosen) return chosen;
    // When the chooser has just failed, typing is already set and the field appears in this same
    // frame.
    return path_prompt_field(id, state);
}

}  // namespace vorda
