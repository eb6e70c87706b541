#include "scope/scope.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include "lib/fsutil.hpp"
#include "lib/pathutil.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace fs = std::filesystem;

// One instruction of a compiled pattern. Patterns run as a small automaton
// that follows every possible position at once, so matching stays linear in
// the path's length whatever the pattern (patterns come from other people's
// manifests and lists).
struct GlobPattern::Token {
    enum class Op { Char, AnyButSlash, AnyChar, Class, Split, Jump, Match };
    Op op = Op::Match;
    char32_t c = 0;        // Char: the case-folded character
    uint32_t x = 0, y = 0;  // Split: both targets; Jump: x
    bool negated = false;   // Class
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class
};

namespace {

using Token = GlobPattern::Token;
using Op = Token::Op;

char32_t fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

// Code points of a text; invalid bytes become U+FFFD.
void code_points_into(std::string_view s, std::vector<char32_t>& out) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        Utf8Char c = decode_utf8_at(s, i);
        out.push_back(c.cp.value_or(0xFFFD));
        i += c.len;
    }
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    code_points_into(s, out);
    return out;
}

std::string utf8_of(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

// ---- Parsing -------------------------------------------------------------

enum class Kind { Literal, Any, Star, RecursivePrefix, RecursiveSuffix, RecursiveMiddle, RecursiveAll, Class, Alternates };

struct Node {
    Kind kind = Kind::Literal;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<std::vector<Node>> branches;
};

Node mk(Kind k, char32_t c = 0) {
    Node n;
    n.kind = k;
    n.c = c;
    return n;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text), cps_(code_points(text)) {}

    Result<std::vector<Node>> parse() {
        std::vector<Node> top;
        std::vector<std::vector<Node>> branches;
        bool in_group = false;
        std::vector<Node>* cur = &top;
        while (i_ < cps_.size()) {
            char32_t c = cps_[i_++];
            switch (c) {
            case '?': cur->push_back(mk(Kind::Any)); break;
            case '*': star(*cur, in_group); break;
            case '[': {
                auto r = klass();
                if (!r.ok()) return std::move(r).error();
                cur->push_back(std::move(r).value());
                break;
            }
            case '{':
                if (in_group) return fail("nested alternate groups are not allowed");
                in_group = true;
                branches.clear();
                branches.emplace_back();
                cur = &branches.back();
                break;
            case '}': {
                if (!in_group) return fail("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
                in_group = false;
                Node alt = mk(Kind::Alternates);
                for (auto& b : branches)
                    if (!b.empty()) alt.branches.push_back(std::move(b));
                cur = &top;
                top.push_back(std::move(alt));
                break;
            }
            case ',':
                if (in_group) {
                    branches.emplace_back();
                    cur = &branches.back();
                } else {
                    cur->push_back(mk(Kind::Literal, ','));
                }
                break;
            default: cur->push_back(mk(Kind::Literal, c)); break;
            }
        }
        if (in_group) return fail("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
        return top;
    }

private:
    Error fail(std::string_view reason) const {
        return Error(fmt::format("error parsing glob '{}': {}", text_, reason));
    }

    // "**" is recursive only as a whole path component; anywhere else it is "*".
    void star(std::vector<Node>& cur, bool in_group) {
        if (i_ >= cps_.size() || cps_[i_] != '*') {
            cur.push_back(mk(Kind::Star));
            return;
        }
        ++i_;  // the second '*'
        while (i_ < cps_.size() && cps_[i_] == '*') ++i_;  // more stars change nothing
        bool at_end = i_ >= cps_.size();
        bool slash_next = !at_end && cps_[i_] == '/';
        if (!in_group) {
            bool at_start = cur.empty();
            bool after_slash = !cur.empty() && cur.back().kind == Kind::Literal && cur.back().c == '/';
            if (at_start && at_end) { cur.push_back(mk(Kind::RecursiveAll)); return; }
            if (at_start && slash_next) { ++i_; cur.push_back(mk(Kind::RecursivePrefix)); return; }
            if (after_slash && at_end) { cur.pop_back(); cur.push_back(mk(Kind::RecursiveSuffix)); return; }
            if (after_slash && slash_next) { ++i_; cur.pop_back(); cur.push_back(mk(Kind::RecursiveMiddle)); return; }
        }
        cur.push_back(mk(Kind::Star));
    }

    Result<Node> klass() {
        Node n = mk(Kind::Class);
        if (i_ < cps_.size() && (cps_[i_] == '!' || cps_[i_] == '^')) { n.negated = true; ++i_; }
        bool first = true;
        for (;;) {
            if (i_ >= cps_.size()) return fail("unclosed character class; missing ']'");
            char32_t c = cps_[i_++];
            if (c == ']' && !first) break;
            first = false;
            // A range "a-b"; a '-' first or last in the class is literal.
            if (i_ + 1 < cps_.size() && cps_[i_] == '-' && cps_[i_ + 1] != ']') {
                char32_t hi = cps_[i_ + 1];
                i_ += 2;
                if (c > hi) return fail(fmt::format("invalid range; '{}' > '{}'", utf8_of(c), utf8_of(hi)));
                n.ranges.emplace_back(c, hi);
            } else {
                n.ranges.emplace_back(c, c);
            }
        }
        return n;
    }

    std::string_view text_;
    std::vector<char32_t> cps_;
    size_t i_ = 0;
};

// ---- Compiling -------------------------------------------------------------

Token op(Op o) {
    Token t;
    t.op = o;
    return t;
}

class Compiler {
public:
    std::vector<Token> prog;

    void emit_all(const std::vector<Node>& nodes) {
        for (const auto& n : nodes) emit(n);
    }

    void finish() { prog.push_back(op(Op::Match)); }

private:
    uint32_t here() const { return static_cast<uint32_t>(prog.size()); }
    uint32_t push(Token t) { prog.push_back(std::move(t)); return here() - 1; }

    void literal(char32_t c) { Token t = op(Op::Char); t.c = fold(c); push(std::move(t)); }

    // Zero or more characters of one kind.
    void loop(Op any) {
        uint32_t split = push(op(Op::Split));
        push(op(any));
        Token back = op(Op::Jump);
        back.x = split;
        push(std::move(back));
        prog[split].x = split + 1;
        prog[split].y = here();
    }

    // Optionally: any characters then a '/'.
    void optional_folders() {
        uint32_t split = push(op(Op::Split));
        loop(Op::AnyChar);
        literal('/');
        prog[split].x = split + 1;
        prog[split].y = here();
    }

    void emit(const Node& n) {
        switch (n.kind) {
        case Kind::Literal: literal(n.c); break;
        case Kind::Any: push(op(Op::AnyButSlash)); break;
        case Kind::Star: loop(Op::AnyButSlash); break;
        case Kind::RecursiveAll: loop(Op::AnyChar); break;
        case Kind::RecursivePrefix: optional_folders(); break;
        case Kind::RecursiveSuffix: literal('/'); loop(Op::AnyChar); break;
        case Kind::RecursiveMiddle: literal('/'); optional_folders(); break;
        case Kind::Class: {
            Token t = op(Op::Class);
            t.negated = n.negated;
            t.ranges = n.ranges;
            push(std::move(t));
            break;
        }
        case Kind::Alternates: {
            if (n.branches.empty()) break;
            std::vector<uint32_t> jumps;
            for (size_t b = 0; b < n.branches.size(); ++b) {
                uint32_t split = 0;
                bool last = b + 1 == n.branches.size();
                if (!last) split = push(op(Op::Split));
                emit_all(n.branches[b]);
                if (!last) {
                    jumps.push_back(push(op(Op::Jump)));
                    prog[split].x = split + 1;
                    prog[split].y = here();
                }
            }
            for (uint32_t j : jumps) prog[j].x = here();
            break;
        }
        }
    }
};

bool class_has(const Token& t, char32_t c) {
    auto in = [&](char32_t x) {
        for (const auto& [lo, hi] : t.ranges)
            if (x >= lo && x <= hi) return true;
        return false;
    };
    bool hit = in(c) || in(fold(c)) || in(static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)))) ||
               in(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    if (t.negated) return !hit && c != '/';
    return hit;
}

// Buffers of one thread's matches, kept between calls: matching runs for every
// file of a profile scan, so it must not allocate per path or per step.
struct MatchScratch {
    std::vector<uint32_t> cur, next, stack;
    std::vector<uint64_t> mark;  // mark[pc] == gen: pc already listed in this step
    uint64_t gen = 0;
    std::vector<char32_t> raw, folded;
};

MatchScratch& match_scratch() {
    thread_local MatchScratch s;
    return s;
}

// Follows every position of the automaton at once over the path's characters.
class Runner {
public:
    Runner(const std::vector<Token>& prog, MatchScratch& s) : prog_(prog), s_(s) {
        if (s_.mark.size() < prog_.size()) s_.mark.resize(prog_.size(), 0);
    }

    bool run(const std::vector<char32_t>& raw, const std::vector<char32_t>& folded) {
        std::vector<uint32_t>& cur = s_.cur;
        std::vector<uint32_t>& next = s_.next;
        cur.clear();
        ++s_.gen;
        add(cur, 0);
        for (size_t i = 0; i < raw.size() && !cur.empty(); ++i) {
            ++s_.gen;
            next.clear();
            for (uint32_t pc : cur) {
                const Token& t = prog_[pc];
                bool ok = false;
                switch (t.op) {
                case Op::Char: ok = t.c == folded[i]; break;
                case Op::AnyButSlash: ok = raw[i] != '/'; break;
                case Op::AnyChar: ok = true; break;
                case Op::Class: ok = class_has(t, raw[i]); break;
                default: break;
                }
                if (ok) add(next, pc + 1);
            }
            std::swap(cur, next);
        }
        for (uint32_t pc : cur)
            if (prog_[pc].op == Op::Match) return true;
        return false;
    }

private:
    void add(std::vector<uint32_t>& list, uint32_t pc) {
        // Explicit stack: epsilon chains can be long.
        std::vector<uint32_t>& stack = s_.stack;
        stack.clear();
        stack.push_back(pc);
        while (!stack.empty()) {
            uint32_t p = stack.back();
            stack.pop_back();
            if (s_.mark[p] == s_.gen) continue;
            s_.mark[p] = s_.gen;
            const Token& t = prog_[p];
            if (t.op == Op::Jump) stack.push_back(t.x);
            else if (t.op == Op::Split) { stack.push_back(t.y); stack.push_back(t.x); }
            else list.push_back(p);
        }
    }

    const std::vector<Token>& prog_;
    MatchScratch& s_;
};

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Fills the scratch's code points (raw and case-folded) of a path.
void prepare_path(std::string_view path, MatchScratch& s) {
    code_points_into(path, s.raw);
    s.folded.clear();
    s.folded.reserve(s.raw.size());
    for (char32_t c : s.raw) s.folded.push_back(c < 0x80 ? ascii_lower(c) : fold(c));
}

// True when a path of n code points, whose case-folded code point at i is
// at(i), begins with the prefix and ends with the suffix, without the two
// overlapping; with literal_only it must be the prefix exactly.
template <typename At>
bool fixed_parts_fit(const std::u32string& prefix, const std::u32string& suffix, bool literal_only, size_t n, At at) {
    if (literal_only ? n != prefix.size() : n < prefix.size() + suffix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (at(i) != prefix[i]) return false;
    size_t base = n - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i)
        if (at(base + i) != suffix[i]) return false;
    return true;
}

Result<GlobSet> build_set(const std::vector<std::string>& texts) {
    GlobSet set;
    for (const auto& raw : texts) {
        std::optional<std::string> prepared = prepared_pattern(raw);
        if (!prepared) continue;
        const std::string& text = *prepared;
        auto compiled = GlobPattern::compile(text);
        if (!compiled.ok()) return glob_pattern_error(text, compiled.error().full());
        set.push(std::move(compiled).value());
    }
    return set;
}

}  // namespace

std::optional<std::string> prepared_pattern(std::string_view line) {
    std::string text(trim_unicode(line));
    if (text.empty() || text[0] == '#') return std::nullopt;
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

Result<GlobPattern> GlobPattern::compile(std::string_view prepared_text) {
    auto nodes = Parser(prepared_text).parse();
    if (!nodes.ok()) return std::move(nodes).error();
    Compiler c;
    c.emit_all(nodes.value());
    c.finish();
    GlobPattern p;
    p.text_ = std::string(prepared_text);
    p.tokens_ = std::make_shared<const std::vector<Token>>(std::move(c.prog));
    // Top-level literals are single Char steps that nothing jumps into the
    // middle of: the leading ones must be a match's first characters, the
    // trailing ones its last.
    const std::vector<Node>& n = nodes.value();
    size_t lead = 0;
    while (lead < n.size() && n[lead].kind == Kind::Literal) p.prefix_.push_back(fold(n[lead++].c));
    p.literal_only_ = lead == n.size();
    size_t trail = n.size();
    while (trail > lead && n[trail - 1].kind == Kind::Literal) --trail;
    for (size_t i = trail; i < n.size(); ++i) p.suffix_.push_back(fold(n[i].c));
    return p;
}

bool GlobPattern::matches(std::string_view path) const {
    if (!tokens_) return false;
    MatchScratch& s = match_scratch();
    prepare_path(path, s);
    return Runner(*tokens_, s).run(s.raw, s.folded);
}

bool GlobSet::is_match(std::string_view relative_path) const {
    if (patterns_.empty()) return false;
    // Nearly every path is ASCII: its bytes are its code points, so the fixed
    // parts are checked on the text itself and the path is decoded only when
    // some automaton has to run.
    bool ascii = std::all_of(relative_path.begin(), relative_path.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    MatchScratch& s = match_scratch();
    bool prepared = false;
    if (!ascii) {
        prepare_path(relative_path, s);
        prepared = true;
    }
    for (const auto& pat : patterns_) {
        if (!pat.tokens_) continue;
        bool fit = ascii ? fixed_parts_fit(pat.prefix_, pat.suffix_, pat.literal_only_, relative_path.size(),
                                           [&](size_t i) { return ascii_lower(static_cast<unsigned char>(relative_path[i])); })
                         : fixed_parts_fit(pat.prefix_, pat.suffix_, pat.literal_only_, s.folded.size(),
                                           [&](size_t i) { return s.folded[i]; });
        if (!fit) continue;
        if (!prepared) {
            prepare_path(relative_path, s);
            prepared = true;
        }
        if (Runner(*pat.tokens_, s).run(s.raw, s.folded)) return true;
    }
    return false;
}

const char* const MANAGED_AREA_EXCLUDES[5] = {
    "BepInEx/cache/**", "BepInEx/dumps/**", "BepInEx/LogOutput*", "BepInEx/**/*.log", "**/*.old",
};

Error glob_pattern_error(std::string_view prepared, std::string_view matcher_error) {
    return Error(fmt::format("Invalid pattern {}: {}", prepared, matcher_error));
}

Result<GlobSet> managed_area_glob_set(const std::vector<std::string>& extra) {
    std::vector<std::string> all(std::begin(MANAGED_AREA_EXCLUDES), std::end(MANAGED_AREA_EXCLUDES));
    all.emplace_back(kConfigBackupPattern);
    all.insert(all.end(), extra.begin(), extra.end());
    return build_set(all);
}

Result<GlobSet> pattern_list_glob_set(const std::vector<std::string>& patterns) { return build_set(patterns); }

Result<GlobSet> copy_scope_glob_set() {
    std::vector<std::string> all;
    for (const char* p : MANAGED_AREA_EXCLUDES)
        if (std::string_view(p) != "**/*.old") all.emplace_back(p);
    all.emplace_back(kConfigBackupPattern);
    return build_set(all);
}

// ---- Manifest paths ----------------------------------------------------------

namespace {

bool is_device_name(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    std::string upper(trim_end_unicode(base));
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static const char* const names[] = {
        "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$",
        "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9",
        "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
        "COM\u00b9", "COM\u00b2", "COM\u00b3", "LPT\u00b9", "LPT\u00b2", "LPT\u00b3",
    };
    for (const char* n : names)
        if (upper == n) return true;
    return false;
}

size_t longest_profile_path(const fs::path& profile_dir) {
    std::string_view dir = profile_dir.native();
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    // The path, its NUL and, below a folder, the folder and one "/".
    size_t used = 1 + (dir.empty() ? 0 : dir.size() + 1);
    return used >= PATH_MAX ? 0 : PATH_MAX - used;
}

}  // namespace

bool manifest_path_fits(std::string_view path, const fs::path& profile_dir) {
    if (path.size() > longest_profile_path(profile_dir)) return false;
    for (auto comp : split_to_slices(path, '/'))
        if (comp.size() > NAME_MAX) return false;
    return true;
}

Status check_manifest_path(std::string_view path, const fs::path& profile_dir) {
    auto invalid = [&] { return Error(fmt::format("Invalid path in the manifest: {}", path)); };
    if (path.empty() || path[0] == '/') return invalid();
    // A longer path could be placed by the writers, which go folder by
    // folder, but every later scan, verification and snapshot would fail on it.
    if (!manifest_path_fits(path, profile_dir))
        return Error(fmt::format("Invalid path in the manifest (too long): {}", path));
    if (path.find('\\') != std::string_view::npos) return invalid();
    if (path.find(':') != std::string_view::npos) return invalid();
    if (path.find('\0') != std::string_view::npos) return invalid();
    for (auto comp : split_to_slices(path, '/')) {
        if (comp.empty() || comp == "." || comp == "..") return invalid();
        char last = comp.back();
        if (last == ' ' || last == '.') return invalid();
        if (is_device_name(comp)) return invalid();
    }
    if (path.rfind("BepInEx/", 0) == 0 || path == "winhttp.dll" || path == "doorstop_config.ini" || path == ".doorstop_version")
        return {};
    return Error(fmt::format("The manifest contains a file outside the managed area: {}", path));
}

// ---- Profile lock --------------------------------------------------------------

Result<ProfileLock> profile_lock(const fs::path& profile_dir) {
    fs::path lock_dir = cache_dir() / "locks";
    std::string key_path = real_path(profile_dir).value_or(profile_dir).native();
    std::string key = to_hex(sha256_digest(lossy_utf8_text(key_path))).substr(0, 16);
    std::error_code ec;
    fs::create_directories(lock_dir, ec);
    if (ec) return io_error("Cannot create: {}", lock_dir, ec);
    fs::path file = lock_dir / (key + ".lock");
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return io_error("Cannot create: {}", file, errno);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EWOULDBLOCK) return Error(kProfileBusy);
        return io_error("Cannot lock: {}", file, err);
    }
    return ProfileLock(std::move(fd));
}

}  // namespace vorda
