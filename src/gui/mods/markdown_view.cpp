/*
 * Draws the parsed blocks in order, each with its own indent, and lets Flow place the words of
 * headings, lists, quotes, tables and paragraphs. Flow is needed because a line can mix faces,
 * colours and links, so each word is a separate ImGui item and the wrapping is done by hand. A
 * click on a link is carried up as a string from Flow through draw_spans, and the opener is called
 * once after the last block. The fonts are shared through markdown_fonts.
 */
#include "gui/mods/markdown_view.hpp"

#include <imgui.h>

#include <algorithm>

namespace vorda {

namespace {

constexpr ImU32 kLinkColour = IM_COL32(110, 170, 240, 255);

// Code wins over bold and italic. Bold italic falls back to bold, then to italic, when the
// combined face is absent. Null means the current font.
ImFont* face_for(const MdSpan& s) {
    const MarkdownFonts& f = markdown_fonts();
    if (s.code && f.mono) return f.mono;
    if (s.bold && s.italic && f.bold_italic) return f.bold_italic;
    if (s.bold && f.bold) return f.bold;
    if (s.italic && f.italic) return f.italic;
    return nullptr;
}

// Lays out runs word by word, wrapping at the right edge of the region.
class Flow {
public:
    explicit Flow(float right) : right_(right) {}

    // Draws one word with its trailing blanks. The cursor is first put right behind the previous
    // word, and if the new one would pass the right edge, a new line is begun. The first word of a
    // line is not tested, so a word wider than the region is still drawn.
    void word(std::string_view tok, const MdSpan& span, bool scaled_heading) {
        if (tok.empty()) return;
        bool blank = tok.find_first_not_of(' ') == std::string_view::npos;
        ImVec2 size = ImGui::CalcTextSize(tok.data(), tok.data() + tok.size());
        if (has_content_) {
            ImGui::SameLine(0.0f, 0.0f);
            if (ImGui::GetCursorPosX() + size.x > right_) {
                ImGui::NewLine();
                if (blank) return;  // no blank at the start of a wrapped line
            }
        } else if (blank) {
            return;
        }
        ImVec4 col = ImGui::GetStyleColorVec4(ImGuiCol_Text);
        bool link = !span.link.empty();
        if (link) col = ImGui::ColorConvertU32ToFloat4(kLinkColour);
        else if (span.italic && !markdown_fonts().italic) col.w *= 0.8f;
        ImGui::PushStyleColor(ImGuiCol_Text, col);
        ImVec2 pos = ImGui::GetCursorScreenPos();
        ImGui::TextUnformatted(tok.data(), tok.data() + tok.size());
        // Faux bold where the atlas has no bold face.
        if ((span.bold || scaled_heading) && !markdown_fonts().bold && !span.code)
            ImGui::GetWindowDrawList()->AddText(ImVec2(pos.x + 1.0f, pos.y), ImGui::GetColorU32(col),
                                                tok.data(), tok.data() + tok.size());
        ImGui::PopStyleColor();
        ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        if (span.strike)
            ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, (min.y + max.y) * 0.5f), ImVec2(max.x, (min.y + max.y) * 0.5f),
                                                ImGui::GetColorU32(col));
        if (link) {
            if (ImGui::IsItemHovered()) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, kLinkColour);
                ImGui::SetTooltip("%s", span.link.c_str());
            }
            if (ImGui::IsItemClicked()) clicked_ = span.link;
        }
        has_content_ = true;
    }

    void text(const MdSpan& span, bool scaled_heading) {
        std::string_view t = span.text;
        size_t i = 0;
        while (i < t.size()) {
            if (t[i] == '\n') {
                // After a word, clearing the flag is enough: the next word skips SameLine and
                // lands on a new line. On an already empty line NewLine adds the gap, so "a\n\nb"
                // shows one blank line between a and b.
                if (has_content_) has_content_ = false;
                else ImGui::NewLine();
                ++i;
                continue;
            }
            // A word with the blanks that follow it.
            size_t j = i;
            while (j < t.size() && t[j] != ' ' && t[j] != '\n') ++j;
            while (j < t.size() && t[j] == ' ') ++j;
            word(t.substr(i, j - i), span, scaled_heading);
            i = j;
        }
    }

    const std::string& clicked() const { return clicked_; }
    bool has_content() const { return has_content_; }

private:
    float right_;
    bool has_content_ = false;
    std::string clicked_;
};

void draw_spans(const MdBlock& b, float right, float heading_scale, std::string& clicked) {
    Flow flow(right);
    for (const MdSpan& s : b.spans) {
        ImFont* face = face_for(s);
        if (b.kind == MdBlock::Kind::Heading && markdown_fonts().bold) face = markdown_fonts().bold;
        ImFont* base = face ? face : ImGui::GetFont();
        float old_scale = base->Scale;
        // The scale belongs to the font object, which other text shares. It is set before
        // PushFont, which works out the font size from it, and put back before PopFont, so that
        // the size restored there is the normal one.
        if (heading_scale != 1.0f) base->Scale = old_scale * heading_scale;
        ImGui::PushFont(base);
        flow.text(s, heading_scale != 1.0f);
        base->Scale = old_scale;
        ImGui::PopFont();
    }
    // A block without any runs, such as an empty list item, still takes up one line.
    if (!flow.has_content() && b.spans.empty()) ImGui::NewLine();
    if (!flow.clicked().empty()) clicked = flow.clicked();
}

}  // namespace

MarkdownFonts& markdown_fonts() {
    static MarkdownFonts fonts;
    return fonts;
}

void draw_markdown(MarkdownView& view, std::string_view text, float image_max_width, const LinkOpener& open_link) {
    (void)image_max_width;  // images are shown as links to the picture
    const MdDoc& doc = markdown_doc_for(view, text);
    const float indent_step = 16.0f;
    std::string clicked;
    ImGui::PushID("markdown");
    int id = 0;
    for (const MdBlock& b : doc.blocks) {
        ImGui::PushID(id++);
        // A list item is moved in by one level less than its depth, as its bullet already sets the
        // text off. An item of depth 1 gets 0 pixels and one of depth 2 gets 16, while a quote of
        // depth 1 gets 16, which leaves room for its bar 8 pixels to the left.
        float indent = indent_step * static_cast<float>(b.depth > 0 ? b.depth - (b.kind == MdBlock::Kind::ListItem ? 1 : 0) : 0);
        if (indent > 0) ImGui::Indent(indent);
        // Taken after the indent and before any bullet, so it is the real right edge in the same
        // window coordinates that Flow compares with.
        float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
        switch (b.kind) {
        case MdBlock::Kind::Heading: {
            float scale = b.level <= 1 ? 1.6f : b.level == 2 ? 1.35f : b.level == 3 ? 1.15f : 1.0f;
            ImGui::Spacing();
            draw_spans(b, right, scale, clicked);
            if (b.level <= 2) ImGui::Separator();
            break;
        }
        case MdBlock::Kind::ListItem: {
            ImGui::TextUnformatted(b.bullet.c_str());
            ImGui::SameLine();
            // The group makes wrapped lines start below the item's text and not below its bullet.
            ImGui::BeginGroup();
            draw_spans(b, right, 1.0f, clicked);
            ImGui::EndGroup();
            break;
        }
        case MdBlock::Kind::Code: {
            ImFont* mono = markdown_fonts().mono;
            if (mono) ImGui::PushFont(mono);
            ImVec2 start = ImGui::GetCursorScreenPos();
            ImDrawList* dl = ImGui::GetWindowDrawList();
            // The size of the background is known only after the text is laid out, yet it must lie
            // behind it. The text goes to channel 1 and the rectangle to channel 0, and merging
            // puts channel 0 underneath.
            dl->ChannelsSplit(2);
            dl->ChannelsSetCurrent(1);
            ImGui::BeginGroup();
            for (const MdSpan& s : b.spans) ImGui::TextUnformatted(s.text.data(), s.text.data() + s.text.size());
            ImGui::EndGroup();
            dl->ChannelsSetCurrent(0);
            ImVec2 end = ImGui::GetItemRectMax();
            dl->AddRectFilled(ImVec2(start.x - 4, start.y - 2), ImVec2(std::max(end.x, start.x) + 4, end.y + 2),
                              IM_COL32(40, 40, 48, 255), 3.0f);
            dl->ChannelsMerge();
            if (mono) ImGui::PopFont();
            break;
        }
        case MdBlock::Kind::Quote: {
            ImVec2 start = ImGui::GetCursorScreenPos();
            ImGui::BeginGroup();
            draw_spans(b, right, 1.0f, clicked);
            ImGui::EndGroup();
            ImGui::GetWindowDrawList()->AddLine(ImVec2(start.x - 8, start.y), ImVec2(start.x - 8, ImGui::GetItemRectMax().y),
                                                IM_COL32(120, 120, 120, 255), 2.0f);
            break;
        }
        case MdBlock::Kind::Rule: ImGui::Separator(); break;
        case MdBlock::Kind::TableRow:
        case MdBlock::Kind::Paragraph: draw_spans(b, right, 1.0f, clicked); break;
        }
        if (b.kind == MdBlock::Kind::Paragraph || b.kind == MdBlock::Kind::Code || b.kind == MdBlock::Kind::Quote)
            ImGui::Spacing();
        if (indent > 0) ImGui::Unindent(indent);
        ImGui::PopID();
    }
    ImGui::PopID();
    // Called after the loop and the ID stack are finished, so the opener cannot disturb the
    // document while it is being drawn.
    if (!clicked.empty() && open_link) open_link(clicked);
}

}  // namespace vorda
