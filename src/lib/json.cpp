/*
 * Reads JSON text into a tree of JsonValue with source positions, writes such trees back as text,
 * and extracts typed fields with located error messages. For reading, nlohmann's SAX parser pulls
 * bytes through an iterator that publishes its read position; the builder turns that position and
 * the parser's events into values, held on a stack of open containers until they close. Parser
 * failures are reworded from the builder's state and the library's message. The document readers
 * keep repeated keys and mark the object, the plain value readers merge them, and the typed object
 * reader refuses a marked object.
 */
#include "lib/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/text.hpp"

namespace vorda {

namespace {

// Containers may nest this deep; one more level is refused.
constexpr size_t kMaxDepth = 127;

// Positions from the tracker count from 1, except that the end of an empty last line is column 0.
struct LineCol {
    uint32_t line = 0;
    uint32_t column = 0;
};

// Turns byte offsets into line/column. Offsets are asked for in (mostly)
// rising order, so the walk over the input stays linear.
class LineTracker {
public:
    explicit LineTracker(std::string_view in) : in_(in) {}

    // Position of the byte at idx: its line and its 1-based column.
    LineCol at(size_t idx) {
        // An offset before the last one restarts the walk at byte 0: the result stays right, at
        // the cost of another pass.
        if (idx < idx_) { idx_ = 0; line_ = 1; line_start_ = 0; }
        while (idx_ < idx && idx_ < in_.size()) {
            if (in_[idx_] == '\n') { ++line_; line_start_ = idx_ + 1; }
            ++idx_;
        }
        return {clamp(line_), clamp(idx - line_start_ + 1)};
    }

    // Position at the end of the input: the last line and its length.
    LineCol at_end() {
        // The column is that of the last byte, not one past it: 2 for "ab", and 0 for empty input.
        at(in_.size());
        return {clamp(line_), clamp(in_.size() - line_start_)};
    }

private:
    // Very large inputs stop at the highest 32-bit value instead of wrapping round to a small,
    // misleading number.
    static uint32_t clamp(size_t v) {
        return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
    }
    std::string_view in_;
    size_t idx_ = 0, line_ = 1, line_start_ = 0;
};

// Input iterator over the text that publishes how far the parser has read, so
// the SAX events can be given positions.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    // Copies share one cursor, so whichever copy the parser advances reports the progress. The end
    // iterator gets null and reports nothing.
    TrackingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        if (cursor_) *cursor_ = p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator t = *this;
        ++*this;
        return t;
    }
    bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    const char** cursor_ = nullptr;
};

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A test of single bytes, not of grammar: it finds where a number token ends once the lexer has
// dealt with it.
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The last thing the builder took in, from which classify works out the separator that was due. A
// closed container counts as Value, like a scalar.
enum class LastEvent { None, StartObject, StartArray, Key, Value };

// SAX handler that builds the tree. A handler returns true to go on and false to stop the parse.
// Positions come from cursor, which therefore must point at the input before parsing starts.
class TreeBuilder {
public:
    using json = nlohmann::json;

    TreeBuilder(std::string_view in, const JsonStreamHooks* hooks = nullptr) : in_(in), lines_(in), hooks_(hooks) {}

    const char* cursor = nullptr;  // next unread byte, updated by the iterator

    bool null() { return scalar(JsonValue::make_null(), false); }
    bool boolean(bool b) { return scalar(JsonValue::make_bool(b), false); }
    // The library reports negative integers here, and also "-0", whose value is 0. Storing that as
    // UInt keeps the rule that a parsed Int is below zero, which json_as_u64 relies on.
    bool number_integer(json::number_integer_t i) {
        return scalar(i >= 0 ? JsonValue::make_uint(static_cast<uint64_t>(i)) : JsonValue::make_int(i), true);
    }
    bool number_unsigned(json::number_unsigned_t u) { return scalar(JsonValue::make_uint(u), true); }
    bool number_float(json::number_float_t d, const std::string&) { return scalar(JsonValue::make_float(d), true); }
    bool string(std::string& s) { return scalar(JsonValue::make_string(std::move(s)), false); }
    bool binary(json::binary_t&) { return false; }  // not produced by the text reader

    bool start_object(std::size_t) { return open(JsonValue::Kind::Object, LastEvent::StartObject); }
    bool start_array(std::size_t) { return open(JsonValue::Kind::Array, LastEvent::StartArray); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        Frame& f = stack_.back();
        f.pending_key = std::move(k);
        // The cursor is just past the closing quote, so the key's position is that quote: column 4
        // in {"a":1}. A duplicate field error gives this position.
        size_t end = consumed() - 1;
        f.pending_key_pos = lines_.at(end);
        prev_end_ = end + 1;
        last_ = LastEvent::Key;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = classify(position, ex);
        return false;
    }

    bool failed() const { return error_.has_value(); }
    // After a complete document: "trailing characters" at the first byte after
    // it that is not white space, when there is one.
    std::optional<Error> trailing_error() {
        size_t i = prev_end_;
        while (i < in_.size() && is_json_ws(in_[i])) ++i;
        if (i >= in_.size()) return std::nullopt;
        return at_pos("trailing characters", lines_.at(i));
    }
    // Requires failed() to be true, as the optional is read without a check.
    Error take_error() { return std::move(*error_); }
    JsonValue take_root() { return std::move(root_); }

private:
    // A container whose closing bracket has not come yet. For an object, pending_key holds the
    // name until its value is complete, however deeply that value nests.
    struct Frame {
        JsonValue value;
        std::string pending_key;
        LineCol pending_key_pos;
        std::vector<LineCol> key_pos;  // objects: position of each member's key
        bool streamed = false;         // arrays whose elements go to the hooks
    };

    // Number of bytes read so far. After a number this may include the byte that ended it, which
    // scalar() corrects for.
    size_t consumed() const { return static_cast<size_t>(cursor - in_.data()); }

    // Index of the first byte at or after from that is not white space or a separator.
    size_t next_token_start(size_t from, std::string* gap = nullptr) const {
        size_t i = from;
        while (i < in_.size() && (is_json_ws(in_[i]) || in_[i] == ',' || in_[i] == ':')) {
            if (gap && !is_json_ws(in_[i])) gap->push_back(in_[i]);
            ++i;
        }
        return i;
    }

    // Works out where a value starts and ends from what was read. In [12,3] the lexer has read the
    // comma when it reports 12, so consumed() is 4; end becomes 3, then 2 because the comma is no
    // number character. The value spans columns 2 to 3, and prev_end_ becomes 3, from where the
    // search for the next token starts.
    bool scalar(JsonValue v, bool number) {
        size_t start = next_token_start(prev_end_);
        size_t end = consumed();
        if (end > 0) --end;
        // The lexer reads one byte past a number before it reports it.
        if (number && end > start && !is_number_char(in_[end])) --end;
        if (end < start) end = start;
        LineCol s = lines_.at(start), e = lines_.at(end);
        v.line = s.line; v.column = s.column;
        v.end_line = e.line; v.end_column = e.column;
        prev_end_ = end + 1;
        last_ = LastEvent::Value;
        attach(std::move(v));
        return true;
    }

    bool open(JsonValue::Kind kind, LastEvent ev) {
        size_t at = consumed() - 1;
        // Tested before the push: with 127 containers open the next bracket is refused at its own
        // position. This also bounds the recursion of the functions that later walk a parsed tree.
        if (stack_.size() >= kMaxDepth) {
            LineCol p = lines_.at(at);
            error_ = Error(fmt::format("recursion limit exceeded at line {} column {}", p.line, p.column));
            return false;
        }
        Frame f;
        f.value = kind == JsonValue::Kind::Object ? JsonValue::make_object() : JsonValue::make_array();
        LineCol p = lines_.at(at);
        f.value.line = p.line; f.value.column = p.column;
        // With one frame open, this array sits directly in the root container. The root itself and
        // deeper arrays are not offered to the hooks.
        if (hooks_ && kind == JsonValue::Kind::Array && stack_.size() == 1) {
            const Frame& root = stack_.back();
            const bool object = root.value.kind == JsonValue::Kind::Object;
            // The place this array will take in the root: the number of members or items already
            // attached, since the array itself is attached on closing.
            size_t index = object ? root.value.members.size() : root.value.items.size();
            // The key is passed as a view into the root frame. It is good during this call, but
            // the push_back below may move the frame.
            f.streamed = hooks_->stream_array(root.value.kind, object ? std::string_view(root.pending_key) : "", index);
        }
        stack_.push_back(std::move(f));
        prev_end_ = at + 1;
        last_ = ev;
        return true;
    }

    bool close() {
        size_t at = consumed() - 1;
        // Popped before attach() runs, so that the parent is on top of the stack, or the stack is
        // empty for the root.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        LineCol p = lines_.at(at);
        f.value.end_line = p.line; f.value.end_column = p.column;
        // Has to happen while the frame exists: key_pos belongs to the frame and is not kept in
        // the value.
        if (f.value.kind == JsonValue::Kind::Object) note_duplicates(f);
        prev_end_ = at + 1;
        last_ = LastEvent::Value;
        attach(std::move(f.value));
        return true;
    }

    // Hands a finished value to its owner: the root slot when no container is open, otherwise the
    // innermost open container. Scalars and closed containers both come through here.
    void attach(JsonValue v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            root_done_ = true;
            return;
        }
        Frame& f = stack_.back();
        // Elements of a streamed array go to the hook and are not stored, so the array ends up
        // empty in the tree. Containers inside an element are still built as usual, since their
        // own frames are not streamed.
        if (f.streamed) {
            hooks_->element(std::move(v));
        } else if (f.value.kind == JsonValue::Kind::Array) {
            f.value.items.push_back(std::move(v));
        } else {
            f.value.members.emplace_back(std::move(f.pending_key), std::move(v));
            // Grows in step with members, so that the same index finds a member and the position
            // of its key.
            f.key_pos.push_back(f.pending_key_pos);
        }
    }

    // Records the first key (in document order) that repeats an earlier one.
    static void note_duplicates(Frame& f) {
        auto& m = f.value.members;
        if (m.size() < 2) return;
        // The member count serves as "no repeat found", since it is not a valid index.
        size_t first_repeat = m.size();
        // Up to eight names are compared pair by pair, which needs no allocation; larger objects
        // sort an index list instead of doing quadratic work.
        if (m.size() <= 8) {
            for (size_t i = 1; i < m.size() && first_repeat == m.size(); ++i)
                for (size_t j = 0; j < i; ++j)
                    if (m[j].first == m[i].first) { first_repeat = i; break; }
        } else {
            std::vector<size_t> idx(m.size());
            for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
            // Being stable, the sort leaves equal names in document order, so the right one of two
            // equal neighbours is a repeat. With x at 0 and 5 and y at 1 and 3, the repeats are 5
            // and 3, and the minimum picks 3.
            std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return m[a].first < m[b].first; });
            for (size_t i = 1; i < idx.size(); ++i)
                if (m[idx[i]].first == m[idx[i - 1]].first) first_repeat = std::min(first_repeat, idx[i]);
        }
        if (first_repeat == m.size()) return;
        LineCol p = f.key_pos[first_repeat];
        f.value.duplicate_key.emplace(m[first_repeat].first, std::make_pair(p.line, p.column));
    }

    Error at_pos(const std::string& msg, LineCol p) const {
        return Error(fmt::format("{} at line {} column {}", msg, p.line, p.column));
    }

    // Turns a library failure into a message with a line and column. The order of the tests
    // matters: text after a finished document, then number overflow, then faults inside a token,
    // and last a well-formed token in the wrong place.
    Error classify(size_t position, const nlohmann::detail::exception& ex) {
        const std::string what = ex.what();
        // The library adds this fragment when the lexer rejected the token itself, as opposed to
        // the parser not expecting a valid one.
        const bool lexer_fault = what.find("; last read: '") != std::string::npos;
        // nlohmann counts the end of input as one more read byte. Its lexer also
        // takes a NUL byte outside a string for the end: that is a stray byte at
        // its own position, not the end of the input.
        size_t next = next_token_start(prev_end_);
        const bool at_nul = next < in_.size() && in_[next] == '\0';
        const bool at_eof =
            !at_nul && (position > in_.size() || (what.find("unexpected end of input") != std::string::npos));

        // Comes first because the other messages would speak of a value still being read. For "{}
        // x" the scan goes from offset 2 to the x, at column 4.
        if (root_done_ && stack_.empty()) {
            // Only blanks may follow the document; anything else, even a broken token, is trailing.
            size_t i = prev_end_;
            while (i < in_.size() && is_json_ws(in_[i])) ++i;
            return at_pos("trailing characters", lines_.at(i));
        }

        if (ex.id == 406) {  // number overflow
            // The reported position is the last character of the number: column 5 for 1e999.
            size_t start = next_token_start(prev_end_);
            size_t end = start;
            while (end + 1 < in_.size() && is_number_char(in_[end + 1])) ++end;
            return at_pos("number out of range", lines_.at(end));
        }

        if (lexer_fault) {
            // The cause is recognised by fragments of the library's message, so these tests depend
            // on its wording. A text that matches none of them becomes "expected value".
            std::string msg;
            if (what.find("missing closing quote") != std::string::npos) msg = "EOF while parsing a string";
            else if (what.find("control character") != std::string::npos)
                msg = "control character (\\u0000-\\u001F) found while parsing a string";
            else if (what.find("forbidden character after backslash") != std::string::npos) msg = "invalid escape";
            else if (what.find("must be followed by 4 hex digits") != std::string::npos) msg = "invalid escape";
            else if (what.find("surrogate U+D800..U+DBFF") != std::string::npos) msg = "lone leading surrogate in hex escape";
            else if (what.find("surrogate U+DC00..U+DFFF") != std::string::npos) msg = "invalid unicode code point";
            else if (what.find("ill-formed UTF-8") != std::string::npos) msg = "invalid unicode code point";
            else if (what.find("invalid number") != std::string::npos) msg = "invalid number";
            else if (what.find("invalid literal") != std::string::npos) msg = "invalid literal";
            else msg = "expected value";
            // The lexer wanted a byte past the end, so the token is cut off rather than wrong:
            // "tru" gives "EOF while parsing a value" at column 3, not "invalid literal".
            if (position > in_.size()) {
                if (msg != "EOF while parsing a string") msg = "EOF while parsing a value";
                return at_pos(msg, lines_.at_end());
            }
            // The position counts bytes read, so the offending byte is one before it: in [tx]
            // three bytes were read and the fault is at offset 2, column 3.
            return at_pos(msg, lines_.at(position == 0 ? 0 : position - 1));
        }

        // The unexpected token: the first one after the separator that was due, if it came.
        std::string gap;
        // Steps over blanks and then over the one separator that was due, noting it in gap. In
        // [1,] the scan starts at offset 2, takes the comma and stops at the bracket, so the
        // result is "trailing comma" at column 4. In [1 2] gap stays empty and the 2 is reported
        // with "expected `,` or `]`".
        size_t tok = prev_end_;
        while (tok < in_.size() && is_json_ws(in_[tok])) ++tok;
        char due = 0;
        if (!stack_.empty() && last_ == LastEvent::Value) due = ',';
        if (!stack_.empty() && last_ == LastEvent::Key) due = ':';
        if (due && tok < in_.size() && in_[tok] == due) {
            gap.push_back(due);
            ++tok;
            while (tok < in_.size() && is_json_ws(in_[tok])) ++tok;
        }
        if (at_eof) {
            std::string msg = "EOF while parsing a value";
            // The wording depends on whether a value had become due: "[1," lacks a value, while
            // "[1" lacks the rest of the list. Likewise {"a": lacks a value, and {"a" the rest of
            // the object.
            if (!stack_.empty()) {
                bool array = stack_.back().value.kind == JsonValue::Kind::Array;
                if (array) msg = gap == "," ? "EOF while parsing a value" : "EOF while parsing a list";
                else msg = gap == ":" ? "EOF while parsing a value" : "EOF while parsing an object";
            }
            return at_pos(msg, lines_.at_end());
        }
        char c = tok < in_.size() ? in_[tok] : '\0';
        std::string msg = "expected value";
        // Outside a container a value is the one thing that can be due, so the default message
        // stands. Inside one, the last event and gap tell which of its tokens was expected.
        if (!stack_.empty()) {
            bool array = stack_.back().value.kind == JsonValue::Kind::Array;
            if (array) {
                if (last_ == LastEvent::StartArray || gap == ",") msg = (c == ']' && gap == ",") ? "trailing comma" : "expected value";
                else msg = "expected `,` or `]`";
            } else {
                if (last_ == LastEvent::StartObject || gap == ",") msg = (c == '}' && gap == ",") ? "trailing comma" : "key must be a string";
                else if (last_ == LastEvent::Key) msg = gap == ":" ? "expected value" : "expected `:`";
                else msg = "expected `,` or `}`";
            }
        }
        return at_pos(msg, lines_.at(tok));
    }

    std::string_view in_;
    LineTracker lines_;
    // Null for a plain parse. Otherwise the hooks must stay alive until parsing ends.
    const JsonStreamHooks* hooks_;
    std::vector<Frame> stack_;
    JsonValue root_;
    // Set once the root value is complete; from then on a failure is about what follows the
    // document.
    bool root_done_ = false;
    // Offset just past the last finished token or bracket. The start of the next token is searched
    // from here, so the handlers that take a token must move it on.
    size_t prev_end_ = 0;
    LastEvent last_ = LastEvent::None;
    std::optional<Error> error_;
};

// Generic values keep only the last occurrence of a repeated key (at the place
// of the first one).
void collapse_duplicates(JsonValue& v) {
    // Children come first and without regard to this object's own mark, since a nested object can
    // have repeats when this one has none.
    for (auto& item : v.items) collapse_duplicates(item);
    for (auto& m : v.members) collapse_duplicates(m.second);
    if (!v.duplicate_key) return;
    std::vector<std::pair<std::string, JsonValue>> out;
    std::unordered_map<std::string, size_t> where;
    out.reserve(v.members.size());
    for (auto& m : v.members) {
        // For {"a":1,"b":2,"a":3} the result is a = 3, then b = 2: the map remembers the slot of
        // the first a, and the later value overwrites it there. The name is copied into the map
        // before the member is moved away.
        auto it = where.find(m.first);
        if (it == where.end()) {
            where.emplace(m.first, out.size());
            out.push_back(std::move(m));
        } else {
            out[it->second].second = std::move(m.second);
        }
    }
    v.members = std::move(out);
    // The names are unique now, so the mark has to go, or ObjectReader::open would still refuse
    // the object.
    v.duplicate_key.reset();
}

void append_quoted(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        // Made unsigned so that bytes from 0x80 up do not count as negative, and so as control
        // characters, where char is signed. UTF-8 sequences are thus copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

// Starts a line indented by two spaces per level. Contents are written at depth + 1 and the
// closing bracket at depth.
void newline(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Appends the value and, by recursion, its contents to one shared string. Empty containers stay on
// one line as [] or {} in pretty mode too.
void write_value(std::string& out, const JsonValue& v, bool pretty, bool sort_keys, int depth) {
    switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case JsonValue::Kind::Int: out += std::to_string(v.int_value); return;
    case JsonValue::Kind::UInt: out += std::to_string(v.uint_value); return;
    case JsonValue::Kind::Float: out += write_json_number(v.float_value); return;
    case JsonValue::Kind::String: append_quoted(out, v.string); return;
    case JsonValue::Kind::Array: {
        if (v.items.empty()) { out += "[]"; return; }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v.items) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) newline(out, depth + 1);
            write_value(out, item, pretty, sort_keys, depth + 1);
        }
        if (pretty) newline(out, depth);
        out.push_back(']');
        return;
    }
    case JsonValue::Kind::Object: {
        if (v.members.empty()) { out += "{}"; return; }
        // Each name once: a repeated key is written with its last value.
        std::vector<const std::pair<std::string, JsonValue>*> members;
        members.reserve(v.members.size());
        if (v.duplicate_key) {
            // The map holds views of the names and the list holds pointers to the members, so
            // nothing is copied; both depend on v staying unchanged during the call.
            std::unordered_map<std::string_view, size_t> where;
            for (const auto& m : v.members) {
                auto it = where.find(m.first);
                if (it == where.end()) {
                    where.emplace(m.first, members.size());
                    members.push_back(&m);
                } else {
                    // Swapping the pointer in the old slot keeps the place of the first occurrence
                    // with the value of the last, the same result as collapse_duplicates gives.
                    members[it->second] = &m;
                }
            }
        } else {
            for (const auto& m : v.members) members.push_back(&m);
        }
        // Names are ordered by their bytes, not by a language's alphabet: "Z" comes before "a".
        if (sort_keys)
            std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
        out.push_back('{');
        bool first = true;
        for (const auto* m : members) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) newline(out, depth + 1);
            append_quoted(out, m->first);
            out += pretty ? ": " : ":";
            write_value(out, m->second, pretty, sort_keys, depth + 1);
        }
        if (pretty) newline(out, depth);
        out.push_back('}');
        return;
    }
    }
}

std::string expected_u(const char* bits) { return fmt::format("u{}", bits); }

}  // namespace

// ---- JsonValue ---------------------------------------------------------

const JsonValue* JsonValue::find(std::string_view key) const {
    // Searches from the back so that the last of several equal names wins, in agreement with the
    // writer. The pointer goes stale when members grows or loses entries.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

void JsonValue::set(std::string key, JsonValue v) {
    // A value of another kind is replaced by an empty object, and its old content is lost.
    if (kind != Kind::Object) *this = make_object();
    for (auto& m : members) {
        if (m.first == key) {
            m.second = std::move(v);
            // Later repeats of the name would shadow the new value.
            if (duplicate_key) {
                bool seen = false;
                // Keeps the first match, which was just given the new value, and drops the later
                // ones: a, b, a becomes a, b.
                std::erase_if(members, [&](const auto& x) {
                    if (x.first != key) return false;
                    if (!seen) { seen = true; return false; }
                    return true;
                });
            }
            // Has to leave the loop here, since an erase invalidates the iterators the loop runs
            // on.
            return;
        }
    }
    members.emplace_back(std::move(key), std::move(v));
}

JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

JsonValue JsonValue::make_null() { return {}; }
JsonValue JsonValue::make_bool(bool b) { JsonValue v; v.kind = Kind::Bool; v.boolean = b; return v; }
// Zero and above become UInt, so that a number has one representation: make_int(5) equals
// make_uint(5) in kind and value.
JsonValue JsonValue::make_int(int64_t i) {
    if (i >= 0) return make_uint(static_cast<uint64_t>(i));
    JsonValue v; v.kind = Kind::Int; v.int_value = i; return v;
}
JsonValue JsonValue::make_uint(uint64_t u) { JsonValue v; v.kind = Kind::UInt; v.uint_value = u; return v; }
JsonValue JsonValue::make_float(double d) { JsonValue v; v.kind = Kind::Float; v.float_value = d; return v; }
JsonValue JsonValue::make_string(std::string s) { JsonValue v; v.kind = Kind::String; v.string = std::move(s); return v; }
JsonValue JsonValue::make_array() { JsonValue v; v.kind = Kind::Array; return v; }
JsonValue JsonValue::make_object() { JsonValue v; v.kind = Kind::Object; return v; }

// Names the value as error messages show it. Scalars include their content, such as integer `-5`,
// while containers give just their kind.
std::string JsonValue::describe() const {
    switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Kind::Int: return fmt::format("integer `{}`", int_value);
    case Kind::UInt: return fmt::format("integer `{}`", uint_value);
    case Kind::Float: return fmt::format("floating point `{}`", write_json_number(float_value));
    case Kind::String: {
        std::string q;
        append_quoted(q, string);
        return "string " + q;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "value";
}

// ---- Reading -------------------------------------------------------------

namespace {

// Runs one parse from start to end; hooks may be null. The resulting tree owns its strings, so the
// input needs to live just for the call.
Result<JsonValue> parse_document(std::string_view input, const JsonStreamHooks* hooks) {
    TreeBuilder builder(input, hooks);
    builder.cursor = input.data();
    TrackingIterator first(input.data(), &builder.cursor);
    TrackingIterator last(input.data() + input.size(), nullptr);
    bool ok = false;
    try {
        // The last two arguments ask for the whole input to be consumed and for comments to be
        // rejected.
        ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        // Covers exceptions that pass through the parser, such as one thrown by a hook; they come
        // out as an ordinary error.
        return Error(fmt::format("invalid JSON: {}", e.what()));
    }
    // A stored error has a precise message and position, so it is preferred. The general text is
    // for a stop that left none behind.
    if (!ok || builder.failed()) {
        if (builder.failed()) return builder.take_error();
        return Error("invalid JSON");
    }
    // The lexer stops at a NUL byte as if the input ended there; whatever
    // follows the document must still be white space only.
    if (auto trailing = builder.trailing_error()) return std::move(*trailing);
    return builder.take_root();
}

}  // namespace

Result<JsonValue> parse_json_document(std::string_view input) { return parse_document(input, nullptr); }

Result<JsonValue> parse_json_document_streamed(std::string_view input, const JsonStreamHooks& hooks) {
    return parse_document(input, &hooks);
}

// Unlike parse_json_document this accepts repeated keys and merges them, so nothing is left for
// ObjectReader::open to refuse.
Result<JsonValue> parse_json_value_bytes(std::string_view text) {
    auto r = parse_json_document(text);
    if (!r.ok()) return r;
    collapse_duplicates(r.value());
    return r;
}

Result<JsonValue> parse_json_value(std::string_view bytes) { return parse_json_value_bytes(bytes); }

// ---- Writing -------------------------------------------------------------

std::string write_json(const JsonValue& v, bool pretty, bool sort_keys) {
    // Strings are written without a UTF-8 check; write_json_text does that check first and fails
    // instead.
    std::string out;
    write_value(out, v, pretty, sort_keys, 0);
    return out;
}

namespace {

void append_member_name(std::string& place, std::string_view name) {
    if (!place.empty()) place.push_back('.');
    place += is_valid_utf8(name) ? std::string(name) : lossy_utf8_text(name);
}

// Depth-first search for the first string or name that is not valid UTF-8. All levels share place
// as the current path: it is extended before going down, cut back when nothing was found, and left
// standing on success. A bad second item of a list under "a" gives "a[1]".
bool find_invalid_utf8(const JsonValue& v, std::string& place) {
    switch (v.kind) {
    case JsonValue::Kind::String: return !is_valid_utf8(v.string);
    case JsonValue::Kind::Array:
        for (size_t i = 0; i < v.items.size(); ++i) {
            size_t keep = place.size();
            place += fmt::format("[{}]", i);
            if (find_invalid_utf8(v.items[i], place)) return true;
            place.resize(keep);
        }
        return false;
    case JsonValue::Kind::Object:
        for (const auto& [name, member] : v.members) {
            size_t keep = place.size();
            // A bad name is checked before its value and reported through its parent. The name is
            // shown in a repaired form, so that the message itself is valid text.
            if (!is_valid_utf8(name)) {
                std::string named = place.empty() ? "(name of " : place + ".(name of ";
                place = named + lossy_utf8_text(name) + ")";
                return true;
            }
            append_member_name(place, name);
            if (find_invalid_utf8(member, place)) return true;
            place.resize(keep);
        }
        return false;
    default: return false;
    }
}

}  // namespace

std::optional<std::string> json_invalid_utf8_field(const JsonValue& v) {
    std::string place;
    if (!find_invalid_utf8(v, place)) return std::nullopt;
    // No path was added, so the fault is in the top-level string itself.
    if (place.empty()) place = "(value)";
    return place;
}

Result<std::string> write_json_text(const JsonValue& v, bool pretty, bool sort_keys) {
    if (auto field = json_invalid_utf8_field(v)) return Error(*field).context("Not valid UTF-8");
    return write_json(v, pretty, sort_keys);
}

std::string write_json_number(double d) {
    // JSON has no form for NaN or infinity. A null written here reads back as null, not as a
    // number.
    if (!std::isfinite(d)) return "null";
    char buf[64];
    // Without a given precision this yields the shortest digits that read back as the same double,
    // independent of the locale.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, res.ptr);
    // Keeps a float recognisable as one when read again: 3 becomes 3.0, while 1e+100 already has
    // its exponent and stays as it is.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string json_quote(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

// ---- Record reading --------------------------------------------------------

Error json_error_at(std::string message, const JsonValue& at) {
    // Prefers the end of the value, which for a container is its closing bracket. The start is
    // used when no end is known.
    uint32_t line = at.end_line ? at.end_line : at.line;
    uint32_t col = at.end_line ? at.end_column : at.column;
    // Lines count from 1 in parsed values, so 0 means that there is no position to give.
    if (line == 0) return Error(std::move(message));
    return Error(fmt::format("{} at line {} column {}", message, line, col));
}

Error json_invalid_type(const JsonValue& found, std::string_view expected) {
    return json_error_at(fmt::format("invalid type: {}, expected {}", found.describe(), expected), found);
}

namespace {
// For a value of a fitting type that is out of range, such as -1 for an unsigned field; a wrong
// type goes to json_invalid_type.
Error json_invalid_value(const JsonValue& found, std::string_view expected) {
    return json_error_at(fmt::format("invalid value: {}, expected {}", found.describe(), expected), found);
}
}  // namespace

Error json_unknown_variant(const JsonValue& found, const std::vector<std::string_view>& allowed) {
    std::string list;
    for (size_t i = 0; i < allowed.size(); ++i) {
        // Two names are joined by "or", as in `a` or `b`; three or more are separated by commas
        // alone.
        if (i) list += i + 1 == allowed.size() && allowed.size() == 2 ? " or " : ", ";
        list += fmt::format("`{}`", allowed[i]);
    }
    std::string shown = found.is_string() ? found.string : found.describe();
    std::string msg;
    if (allowed.empty()) msg = fmt::format("unknown variant `{}`, there are no variants", shown);
    else if (allowed.size() == 1) msg = fmt::format("unknown variant `{}`, expected {}", shown, list);
    else msg = fmt::format("unknown variant `{}`, expected one of {}", shown, list);
    return json_error_at(std::move(msg), found);
}

Result<std::string> json_as_string(const JsonValue& v) {
    if (!v.is_string()) return json_invalid_type(v, "a string");
    return v.string;
}

Result<bool> json_as_bool(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Bool) return json_invalid_type(v, "a boolean");
    return v.boolean;
}

// An Int from make_int or the parser is negative, so it is reported as a bad value rather than a
// bad type. A float such as 1.0 is a wrong type and is not converted.
Result<uint64_t> json_as_u64(const JsonValue& v) {
    if (v.kind == JsonValue::Kind::UInt) return v.uint_value;
    if (v.kind == JsonValue::Kind::Int) return json_invalid_value(v, expected_u("64"));
    return json_invalid_type(v, expected_u("64"));
}

Result<int64_t> json_as_i64(const JsonValue& v) {
    if (v.kind == JsonValue::Kind::Int) return v.int_value;
    if (v.kind == JsonValue::Kind::UInt) {
        // Checked before the cast, which would turn 9223372036854775808 into a negative number.
        if (v.uint_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return json_invalid_value(v, "i64");
        return static_cast<int64_t>(v.uint_value);
    }
    return json_invalid_type(v, "i64");
}

// Integers are accepted and widened, and beyond 2^53 they may be rounded to the nearest double.
// Null is refused.
Result<double> json_as_f64(const JsonValue& v) {
    switch (v.kind) {
    case JsonValue::Kind::Float: return v.float_value;
    case JsonValue::Kind::Int: return static_cast<double>(v.int_value);
    case JsonValue::Kind::UInt: return static_cast<double>(v.uint_value);
    default: return json_invalid_type(v, "f64");
    }
}

Result<std::vector<std::string>> json_as_string_list(const JsonValue& v) {
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        // The first item of another type fails the whole list, and the error carries that item's
        // own position.
        if (!item.is_string()) return json_invalid_type(item, "a string");
        out.push_back(item.string);
    }
    return out;
}

// Takes the value itself instead of a key. Null gives an empty optional, but another wrong type is
// still an error.
Result<std::optional<std::string>> optional_string_from_value(const JsonValue& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return json_invalid_type(v, "a string");
    return std::optional<std::string>(v.string);
}

// The way to a reader for a value that may not be an object. It checks this object's own names; a
// nested object is checked when it is opened in turn.
Result<ObjectReader> ObjectReader::open(const JsonValue& v, std::string_view expected) {
    if (!v.is_object()) return json_invalid_type(v, expected);
    if (v.duplicate_key) {
        // The mark names the first repeat in the text and the position of that key, not of the
        // whole object.
        const auto& [name, pos] = *v.duplicate_key;
        return Error(fmt::format("duplicate field `{}` at line {} column {}", name, pos.first, pos.second));
    }
    return ObjectReader(v);
}

// A missing field and an explicit null look the same to the caller, which is what the opt_ readers
// build on.
const JsonValue* ObjectReader::get(std::string_view key) const {
    const JsonValue* f = v_->find(key);
    if (!f || f->is_null()) return nullptr;
    return f;
}

Error ObjectReader::missing(std::string_view key) const {
    // The position is that of the object which lacks the field, so for parsed input it is the
    // closing brace.
    return json_error_at(fmt::format("missing field `{}`", key), *v_);
}

// Unlike get(), this lets null through as a present field. The converter then rejects it with
// "invalid type" rather than "missing field".
Result<const JsonValue*> ObjectReader::req(std::string_view key) const {
    const JsonValue* f = v_->find(key);
    if (!f) return missing(key);
    return f;
}

namespace {
// Shared body of the req_ readers: fetch the field, then convert it. An error from either step is
// passed on as it is.
template <typename T, typename Conv>
Result<T> required(const ObjectReader& r, std::string_view key, Conv conv) {
    auto f = r.req(key);
    if (!f.ok()) return std::move(f).error();
    return conv(*f.value());
}

// Shared body of the opt_ readers. Empty means missing or null; a field that is present with a
// wrong type or range is an error and not silently dropped.
template <typename T, typename Conv>
Result<std::optional<T>> optional(const ObjectReader& r, std::string_view key, Conv conv) {
    const JsonValue* f = r.get(key);
    if (!f) return std::optional<T>();
    auto v = conv(*f);
    if (!v.ok()) return std::move(v).error();
    return std::optional<T>(std::move(v).value());
}
}  // namespace

Result<std::string> ObjectReader::req_string(std::string_view key) const { return required<std::string>(*this, key, json_as_string); }
Result<std::optional<std::string>> ObjectReader::opt_string(std::string_view key) const { return optional<std::string>(*this, key, json_as_string); }
Result<bool> ObjectReader::req_bool(std::string_view key) const { return required<bool>(*this, key, json_as_bool); }
Result<std::optional<bool>> ObjectReader::opt_bool(std::string_view key) const { return optional<bool>(*this, key, json_as_bool); }
Result<uint64_t> ObjectReader::req_u64(std::string_view key) const { return required<uint64_t>(*this, key, json_as_u64); }
Result<std::optional<uint64_t>> ObjectReader::opt_u64(std::string_view key) const { return optional<uint64_t>(*this, key, json_as_u64); }
Result<int64_t> ObjectReader::req_i64(std::string_view key) const { return required<int64_t>(*this, key, json_as_i64); }
Result<std::optional<int64_t>> ObjectReader::opt_i64(std::string_view key) const { return optional<int64_t>(*this, key, json_as_i64); }
Result<std::optional<uint32_t>> ObjectReader::opt_u32(std::string_view key) const {
    return optional<uint32_t>(*this, key, [](const JsonValue& v) -> Result<uint32_t> {
        if (v.kind == JsonValue::Kind::UInt) {
            // The range is tested before narrowing, which would wrap: 4294967296 is reported as an
            // invalid value instead of becoming 0.
            if (v.uint_value > std::numeric_limits<uint32_t>::max()) return json_invalid_value(v, expected_u("32"));
            return static_cast<uint32_t>(v.uint_value);
        }
        if (v.kind == JsonValue::Kind::Int) return json_invalid_value(v, expected_u("32"));
        return json_invalid_type(v, expected_u("32"));
    });
}
Result<double> ObjectReader::req_f64(std::string_view key) const { return required<double>(*this, key, json_as_f64); }
Result<std::optional<double>> ObjectReader::opt_f64(std::string_view key) const { return optional<double>(*this, key, json_as_f64); }
Result<std::vector<std::string>> ObjectReader::req_string_list(std::string_view key) const {
    return required<std::vector<std::string>>(*this, key, json_as_string_list);
}
// An empty array is a present, empty list, as opposed to the empty optional for a missing or null
// field.
Result<std::optional<std::vector<std::string>>> ObjectReader::opt_string_list(std::string_view key) const {
    return optional<std::vector<std::string>>(*this, key, json_as_string_list);
}

}  // namespace vorda
