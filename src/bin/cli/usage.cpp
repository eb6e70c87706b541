/*
 * Turns the usage text into a CliUsage tree of sections, lines and forms, and makes the manual
 * page and the bash, zsh and fish completions from that tree. parse_usage_text sorts the lines,
 * parse_line cuts a command line into forms, and collect_options finds options in the simplified
 * words of outside_words. The usage_ queries filter the forms, completion_cases gathers their
 * answers per command, and the three script renderers write that one table in each shell's syntax.
 * No state is kept between calls: a caller parses first and hands the result on.
 */
#include "bin/cli/usage.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/text.hpp"

namespace vorda {

namespace {

constexpr std::string_view kUsagePrefix = "Usage: vorda-cli ";

// A command or subcommand word: lower-case letters, digits and inner dashes.
bool is_bare_word(std::string_view w) {
    // The first character has to be a letter, which refuses the empty string, an option and the
    // "<>" that stands for a placeholder.
    if (w.empty() || w.front() < 'a' || w.front() > 'z') return false;
    return std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Takes "-y" and "--profile"; "--" alone, "-Y" and "--profile=x" fail, the last because "=" cannot
// be in a bare word.
bool is_option_word(std::string_view w) {
    if (w.size() == 2 && w[0] == '-' && w[1] >= 'a' && w[1] <= 'z') return true;
    return w.size() > 2 && w.substr(0, 2) == "--" && is_bare_word(w.substr(2));
}

// Splits at `separator` where no bracket, angle bracket, parenthesis or
// quotation is open.
std::vector<std::string_view> split_outside(std::string_view s, std::string_view separator) {
    // The pieces are trimmed slices of s, so its text must outlive them. Without a separator the
    // whole of s is the one piece, even when it is empty.
    std::vector<std::string_view> out;
    int depth = 0;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '[' || c == '<' || c == '(') ++depth;
        // One counter serves all three kinds of bracket. The depth test keeps a stray closer from
        // taking it below zero, where the separators after it would be missed.
        if ((c == ']' || c == '>' || c == ')') && depth > 0) --depth;
        if (depth == 0 && s.substr(i, separator.size()) == separator) {
            out.push_back(trim_unicode(s.substr(start, i - start)));
            start = i + separator.size();
            // The loop's ++i then lands on start. With " | " as separator, "list | create <a | b>"
            // gives "list" and "create <a | b>", since the second bar is met at depth 1.
            i = start - 1;
        }
    }
    out.push_back(trim_unicode(s.substr(start)));
    return out;
}

// The words of a form outside placeholders and quotations: options and
// literal words; `[` stays glued to the word it opens.
struct Word {
    std::string text;
    bool opens_bracket = false;
};

// Example: push [--to <name>] "text" gives push, --to with opens_bracket set, "<>" for the name
// and "<>" for the quotation.
std::vector<Word> outside_words(std::string_view s) {
    std::vector<Word> out;
    int angle = 0;
    bool quoted = false;
    std::string current;
    bool current_bracket = false;
    bool placeholder = false;
    auto flush = [&] {
        // A placeholder counts even though none of its letters were collected. Two separators in a
        // row add no word, because the first flush has reset everything.
        if (!current.empty() || placeholder) out.push_back({placeholder ? std::string("<>") : current, current_bracket});
        current.clear();
        current_bracket = false;
        placeholder = false;
    };
    for (char c : s) {
        // Tested before the skip below, so that the closing quotation mark is seen too.
        if (c == '"') {
            quoted = !quoted;
            placeholder = true;
            continue;
        }
        if (quoted) continue;
        if (c == '<') {
            ++angle;
            placeholder = true;
            continue;
        }
        if (c == '>' && angle > 0) {
            --angle;
            continue;
        }
        if (angle > 0) continue;
        if (c == ' ' || c == ']' || c == '|') {
            flush();
            continue;
        }
        if (c == '[') {
            flush();
            // Set after the flush, which clears it. The next flush clears it again, so only the
            // first word after the bracket carries the mark: in "[--to <name>]" that is --to, not
            // the name.
            current_bracket = true;
            continue;
        }
        current += c;
    }
    flush();
    return out;
}

void add_unique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Options of a piece of syntax, and which of them are followed by a value.
void collect_options(std::string_view syntax, std::vector<std::string>& options, std::vector<std::string>& values) {
    auto words = outside_words(syntax);
    for (size_t i = 0; i < words.size(); ++i) {
        if (!is_option_word(words[i].text)) continue;
        add_unique(options, words[i].text);
        // The next word decides: "--to <name>" and "--since DATE" mark the option as taking a
        // value, while "--all [<name>]" does not, as a word that opens its own bracket is
        // optional.
        if (i + 1 < words.size() && !words[i + 1].opens_bracket) {
            const std::string& next = words[i + 1].text;
            bool upper = !next.empty() && std::all_of(next.begin(), next.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
            if (next == "<>" || upper) add_unique(values, words[i].text);
        }
    }
}

// Adds to value_options, which is one list for the whole text: the completion scripts skip an
// option's value by the option's name alone, whatever the command. The options of a form itself
// are kept apart in that form.
UsageLine parse_line(std::string_view body, std::vector<std::string>& value_options) {
    UsageLine line;
    // A remark: two or more spaces, then one parenthesised text to the end.
    if (size_t open = body.find("  ("); open != std::string_view::npos && body.back() == ')') {
        // The 4 is two spaces and two parentheses. In "push -y  (needs login)" open is 7 and the
        // size 22, so 11 characters from position 10 are taken: "needs login".
        line.remark = std::string(trim_unicode(body.substr(open + 3, body.size() - open - 4)));
        body = trim_unicode(body.substr(0, open));
    }
    auto alternatives = split_outside(body, " | ");
    std::string line_command;
    bool has_subcommands = false;
    for (size_t k = 0; k < alternatives.size(); ++k) {
        std::string_view alt = alternatives[k];
        if (alt.empty()) continue;
        auto words = outside_words(alt);
        std::string first = words.empty() ? std::string() : words[0].text;
        UsageForm form;
        // An alternative that repeats the line's command, or follows a command without a plain
        // subcommand, is a form of its own: "status | pull" gives two commands. Otherwise the
        // command is put in front, so "create <name>" after "profiles list" gets the syntax
        // "profiles create <name>"; one that starts with an option gets an empty subcommand.
        if (k > 0 && has_subcommands && first != line_command) {
            // "profiles list | create <name>": a further subcommand of the line's command.
            form = {line_command, is_bare_word(first) ? first : std::string(), line_command + " " + std::string(alt), {}};
        } else {
            std::string sub;
            bool plain_sub = false;
            if (words.size() > 1 && is_bare_word(words[1].text)) {
                sub = words[1].text;
                // A subcommand in brackets is recorded but is optional, so it does not make later
                // alternatives subcommands: in "show [all] | pull", pull stays a command.
                plain_sub = !words[1].opens_bracket;
            }
            form = {first, sub, std::string(alt), {}};
            if (k == 0) {
                line_command = first;
                has_subcommands = plain_sub;
            }
        }
        collect_options(form.syntax, form.options, value_options);
        line.forms.push_back(std::move(form));
    }
    return line;
}

}  // namespace

// The order of the tests matters: synopsis, blank line, indented line, title, and what is left is
// note text. An open note changes how the lines after it are read, until a blank line ends it.
CliUsage parse_usage_text(std::string_view text) {
    CliUsage usage;
    auto lines = split_to_slices(text, '\n');
    std::string note;
    auto end_note = [&] {
        if (!note.empty()) usage.notes.push_back(note);
        note.clear();
    };
    for (size_t index = 0; index < lines.size(); ++index) {
        std::string_view line = lines[index];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, kUsagePrefix.size()) == kUsagePrefix) {
            usage.synopsis = std::string(trim_unicode(line.substr(kUsagePrefix.size())));
            // Options in the synopsis belong to no form; they become the global options, and those
            // with a value join the shared list.
            collect_options(usage.synopsis, usage.global_options, usage.value_options);
            continue;
        }
        if (trim_unicode(line).empty()) {
            end_note();
            continue;
        }
        if (line.substr(0, 2) == "  ") {
            // Indented text is a command line only below a section title and with no note open;
            // otherwise it continues the note, or starts one when no section exists yet.
            if (!usage.sections.empty() && note.empty())
                usage.sections.back().lines.push_back(parse_line(trim_unicode(line), usage.value_options));
            else
                note += (note.empty() ? "" : " ") + std::string(trim_unicode(line));
            continue;
        }
        std::string_view t = trim_unicode(line);
        // A section's title: a line of its own ending in a colon, its commands below it.
        bool commands_follow = index + 1 < lines.size() && lines[index + 1].substr(0, 2) == "  ";
        // t is not empty here, as blank lines were dealt with above, so back() is valid. A line
        // ending in a colon with no indented line below it becomes note text.
        if (t.back() == ':' && note.empty() && commands_follow) {
            usage.sections.push_back(UsageSection{std::string(t.substr(0, t.size() - 1)), {}});
            continue;
        }
        note += (note.empty() ? "" : " ") + std::string(t);
    }
    // The text may end without a blank line, and the last note would then be lost.
    end_note();
    return usage;
}

namespace {

template <class Visit>
void for_each_form(const CliUsage& usage, Visit visit) {
    // Forms are visited in the order of the text, so the lists built from them keep the order in
    // which each word first appears.
    for (const auto& s : usage.sections)
        for (const auto& l : s.lines)
            for (const auto& f : l.forms) visit(f);
}

}  // namespace

std::vector<std::string> usage_commands(const CliUsage& usage) {
    std::vector<std::string> out;
    for_each_form(usage, [&](const UsageForm& f) {
        // Leaves out forms that begin with an option or a placeholder, whose first word is no
        // command.
        if (is_bare_word(f.command)) add_unique(out, f.command);
    });
    return out;
}

std::vector<std::string> usage_subcommands(const CliUsage& usage, std::string_view command) {
    std::vector<std::string> out;
    for_each_form(usage, [&](const UsageForm& f) {
        if (f.command == command && !f.subcommand.empty()) add_unique(out, f.subcommand);
    });
    return out;
}

std::vector<std::string> usage_options(const CliUsage& usage, std::string_view command, std::string_view subcommand) {
    std::vector<std::string> out;
    for_each_form(usage, [&](const UsageForm& f) {
        // Both words must match exactly: an empty subcommand selects only the forms that have
        // none, not those of every subcommand. Forms that share both words have their options
        // merged.
        if (f.command == command && f.subcommand == subcommand)
            for (const auto& o : f.options) add_unique(out, o);
    });
    return out;
}

// ---- Manual page ----

namespace {

// Escapes text for roff: a backslash becomes \e, and a dash \- so that it prints as the minus sign
// of an option; "--profile" becomes "\-\-profile".
std::string roff_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // A line that starts with a dot or an apostrophe is a roff request and would not be printed;
    // the zero-width \& in front prevents that. It is added after the loop, which would have
    // escaped its backslash. Only the start is tested, so s should be a single line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// These texts go into the page without roff_text, so a new one must be valid roff already, with
// dashes written as \-. An option without a text here gets the last sentence.
std::string global_option_text(std::string_view option) {
    if (option == "--profile") return "Work on this profile (its name or id) instead of the active one.";
    if (option == "-y") return "Answer yes to the command's questions.";
    return "See the commands above.";
}

}  // namespace

std::string render_cli_man_page(const CliUsage& usage, std::string_view version, std::string_view date) {
    std::string m;
    // version and date are inserted unescaped, so they must fit inside a quoted roff argument.
    m += fmt::format(".TH VORDA\\-CLI 1 \"{}\" \"vorda {}\" \"User Commands\"\n", date, version);
    m += ".SH NAME\n";
    m += "vorda\\-cli \\- manage Lethal Company mod profiles and shared modpacks from a terminal\n";
    m += ".SH SYNOPSIS\n";
    m += ".B vorda\\-cli\n" + roff_text(usage.synopsis) + "\n.br\n";
    m += ".B vorda\\-cli\n[\\-h | \\-\\-help | \\-\\-version]\n";
    m += ".SH DESCRIPTION\n";
    m += "vorda\\-cli is the command\\-line program of vorda, for terminals, scripts and cron. It manages the mod\n"
         "profiles of the game Lethal Company (Thunderstore mods on the BepInEx loader) and keeps a group of\n"
         "friends on one identical modpack, published to a Forgejo/Gitea or GitLab server.\n"
         ".PP\n"
         "Every command works on the active profile (chosen with \\fBprofiles select\\fR or in the desktop\n"
         "program) unless \\fB\\-\\-profile\\fR names another. The desktop program \\fBvorda\\fR(1) reads and\n"
         "writes the same settings, so either can be used for any step.\n";
    m += ".SH COMMANDS\n";
    for (const auto& section : usage.sections) {
        m += ".SS " + roff_text(section.title) + "\n.nf\n";
        for (const auto& line : section.lines) {
            for (const auto& form : line.forms) {
                std::string head = form.command + (form.subcommand.empty() ? "" : " " + form.subcommand);
                std::string rest;
                // The command words are set in bold and the rest plain: "profiles create <name>"
                // splits after "create". When the syntax does not start with the head, as in "show
                // [all]" with the head "show all", the whole syntax is bold.
                if (form.syntax.size() > head.size() && form.syntax.substr(0, head.size()) == head)
                    rest = form.syntax.substr(head.size());
                else
                    head = form.syntax;
                m += "\\fBvorda\\-cli " + roff_text(head) + "\\fR" + roff_text(rest) + "\n";
            }
            if (!line.remark.empty()) m += "    (" + roff_text(line.remark) + ")\n";
        }
        m += ".fi\n";
    }
    m += ".SH OPTIONS\n";
    for (const auto& option : usage.global_options) {
        bool takes_value = std::find(usage.value_options.begin(), usage.value_options.end(), option) !=
                           usage.value_options.end();
        m += ".TP\n.B " + roff_text(option) + (takes_value ? " \\fIvalue\\fR" : "") + "\n" +
             global_option_text(option) + "\n";
    }
    m += ".TP\n.BR \\-h \", \" \\-\\-help\nPrint the usage text, as \\fBhelp\\fR does, and exit.\n";
    m += ".TP\n.B \\-\\-version\nPrint the version, as \\fBversion\\fR does, and exit.\n";
    if (!usage.notes.empty()) {
        m += ".SH NOTES\n";
        // The first note follows the heading directly; .PP goes only between notes, to keep them
        // separate paragraphs.
        for (size_t i = 0; i < usage.notes.size(); ++i) m += (i ? ".PP\n" : "") + roff_text(usage.notes[i]) + "\n";
    }
    m += ".SH EXIT STATUS\n"
         "0 when the command succeeded, 1 when it failed or was cancelled, 2 when the command line was wrong\n"
         "(the usage text is then printed on standard error).\n";
    m += ".SH ENVIRONMENT\n.TP\n.B VORDA_HOME\n"
         "When set, the settings, profiles and caches all live under this folder.\n";
    m += ".SH FILES\n.TP\n.I ~/.config/vorda\nSettings and logins.\n"
         ".TP\n.I ~/.local/share/vorda\nProfiles, snapshots and the application log.\n"
         ".TP\n.I ~/.cache/vorda\nDownloaded mod archives.\n";
    m += ".SH SEE ALSO\n.BR vorda (1),\n.BR vorda\\-mcp (1)\n";
    return m;
}

// ---- Completions ----

namespace {

// Only plain words reach a script: nothing in the text can become code.
std::vector<std::string> safe_words(const std::vector<std::string>& words) {
    // Words that fit neither pattern are dropped rather than quoted, so the scripts below can
    // insert what is left without escaping it.
    std::vector<std::string> out;
    for (const auto& w : words)
        if (is_bare_word(w) || is_option_word(w)) out.push_back(w);
    return out;
}

// Filters again, so any list may be passed. The result can be empty, which would make an invalid
// case pattern; the callers test for that before they write a pattern from value_options.
std::string joined(const std::vector<std::string>& words, std::string_view sep = " ") {
    std::string out;
    for (const auto& w : safe_words(words)) out += (out.empty() ? "" : std::string(sep)) + w;
    return out;
}

std::vector<std::string> all_global_options(const CliUsage& usage) {
    std::vector<std::string> out = usage.global_options;
    for (const char* o : kConventionOptions) add_unique(out, o);
    return out;
}

// The one decision table every shell's script spells out: for a command and
// subcommand, the words that may follow and the options.
struct CompletionCase {
    std::string command;
    std::vector<std::string> subcommands;
    // (subcommand, options); the empty subcommand: the command's own forms.
    std::vector<std::pair<std::string, std::vector<std::string>>> options;
};

std::vector<CompletionCase> completion_cases(const CliUsage& usage) {
    std::vector<CompletionCase> out;
    for (const auto& command : safe_words(usage_commands(usage))) {
        CompletionCase c;
        c.command = command;
        c.subcommands = safe_words(usage_subcommands(usage, command));
        // This entry is first for every command, and the subcommands follow from index 1. The
        // renderers rely on it: they read options[0] and start their loops at 1.
        c.options.push_back({"", safe_words(usage_options(usage, command, ""))});
        for (const auto& sub : c.subcommands) c.options.push_back({sub, safe_words(usage_options(usage, command, sub))});
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

std::string render_bash_completion(const CliUsage& usage) {
    std::string s;
    s += "# bash completion for vorda-cli, made from its usage text (vorda-cli help)\n";
    s += "_vorda_cli()\n{\n";
    s += "    local cur=${COMP_WORDS[COMP_CWORD]}\n";
    s += "    local command=\"\" subcommand=\"\" i word\n";
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        word=${COMP_WORDS[i]}\n";
    s += "        case $word in\n";
    // This case has to precede "-*", as the shell takes the first match. With --profile in the
    // list, "--profile x push" steps over x and finds push as the command.
    if (!safe_words(usage.value_options).empty())
        s += "            " + joined(usage.value_options, "|") + ") ((i++)) ;;\n";
    s += "            -*) ;;\n";
    s += "            *)\n";
    s += "                if [[ -z $command ]]; then command=$word\n";
    s += "                elif [[ -z $subcommand ]]; then subcommand=$word\n";
    s += "                fi ;;\n";
    s += "        esac\n";
    s += "    done\n";
    s += "    local subs=\"\" opts=\"\"\n";
    s += "    case $command in\n";
    // With no command typed yet, the commands themselves are the words to offer.
    s += "        \"\") subs=\"" + joined(usage_commands(usage)) + "\" ;;\n";
    for (const auto& c : completion_cases(usage)) {
        if (c.subcommands.empty()) {
            s += "        " + c.command + ") opts=\"" + joined(c.options[0].second) + "\" ;;\n";
            continue;
        }
        s += "        " + c.command + ")\n";
        s += "            case $subcommand in\n";
        s += "                \"\") subs=\"" + joined(c.subcommands) + "\"; opts=\"" + joined(c.options[0].second) +
             "\" ;;\n";
        for (size_t i = 1; i < c.options.size(); ++i)
            s += "                " + c.options[i].first + ") opts=\"" + joined(c.options[i].second) + "\" ;;\n";
        s += "            esac ;;\n";
    }
    s += "    esac\n";
    s += "    if [[ $cur == -* ]]; then\n";
    // Global options are added after any command, even one the table does not know, for which opts
    // is empty.
    s += "        COMPREPLY=($(compgen -W \"$opts " + joined(all_global_options(usage)) + "\" -- \"$cur\"))\n";
    s += "    elif [[ -n $subs ]]; then\n";
    s += "        COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\"))\n";
    s += "    else\n";
    s += "        COMPREPLY=()\n";
    s += "    fi\n";
    s += "}\n";
    // With "-o default" bash completes file names when the function offers nothing, which is why
    // COMPREPLY may be left empty above.
    s += "complete -o default -F _vorda_cli vorda-cli\n";
    return s;
}

std::string render_zsh_completion(const CliUsage& usage) {
    std::string s;
    // compinit looks for the #compdef tag on the first line of a completion file, so nothing may
    // be written before it.
    s += "#compdef vorda-cli\n";
    s += "# zsh completion for vorda-cli, made from its usage text (vorda-cli help)\n";
    s += "_vorda_cli() {\n";
    s += "  local command= subcommand= word\n";
    s += "  local -i skip=0\n";
    s += "  local -a subs opts\n";
    s += "  for word in \"${(@)words[2,CURRENT-1]}\"; do\n";
    // A for loop over words cannot step its index as the bash script does, so an option with a
    // value sets skip and the next word is passed over here.
    s += "    if (( skip )); then skip=0; continue; fi\n";
    s += "    case $word in\n";
    if (!safe_words(usage.value_options).empty()) s += "      (" + joined(usage.value_options, "|") + ") skip=1 ;;\n";
    s += "      (-*) ;;\n";
    s += "      (*)\n";
    s += "        if [[ -z $command ]]; then command=$word\n";
    s += "        elif [[ -z $subcommand ]]; then subcommand=$word\n";
    s += "        fi ;;\n";
    s += "    esac\n";
    s += "  done\n";
    s += "  case $command in\n";
    s += "    ('') subs=(" + joined(usage_commands(usage)) + ") ;;\n";
    for (const auto& c : completion_cases(usage)) {
        if (c.subcommands.empty()) {
            s += "    (" + c.command + ") opts=(" + joined(c.options[0].second) + ") ;;\n";
            continue;
        }
        s += "    (" + c.command + ")\n";
        s += "      case $subcommand in\n";
        s += "        ('') subs=(" + joined(c.subcommands) + "); opts=(" + joined(c.options[0].second) + ") ;;\n";
        for (size_t i = 1; i < c.options.size(); ++i)
            s += "        (" + c.options[i].first + ") opts=(" + joined(c.options[i].second) + ") ;;\n";
        s += "      esac ;;\n";
    }
    s += "  esac\n";
    s += "  if [[ $PREFIX == -* ]]; then\n";
    s += "    opts+=(" + joined(all_global_options(usage)) + ")\n";
    s += "    compadd -a opts\n";
    s += "  elif (( ${#subs} )); then\n";
    s += "    compadd -a subs\n";
    s += "  else\n";
    s += "    _files\n";
    s += "  fi\n";
    s += "}\n";
    // zsh autoloads the file as the function's body: the first call only defines the function, and
    // this line makes that call complete too.
    s += "_vorda_cli \"$@\"\n";
    return s;
}

std::string render_fish_completion(const CliUsage& usage) {
    std::string s;
    s += "# fish completion for vorda-cli, made from its usage text (vorda-cli help)\n";
    s += "function __vorda_cli_complete\n";
    s += "    set -l tokens (commandline -opc)\n";
    s += "    set -l cur (commandline -ct)\n";
    s += "    set -l command ''\n";
    s += "    set -l subcommand ''\n";
    s += "    set -l skip 0\n";
    s += "    for word in $tokens[2..-1]\n";
    s += "        if test $skip -eq 1\n";
    s += "            set skip 0\n";
    s += "            continue\n";
    s += "        end\n";
    s += "        switch $word\n";
    if (!safe_words(usage.value_options).empty()) {
        // fish separates the patterns of a case with spaces, so the default separator is used here
        // instead of "|".
        s += "            case " + joined(usage.value_options) + "\n";
        s += "                set skip 1\n";
    }
    s += "            case '-*'\n";
    s += "            case '*'\n";
    s += "                if test -z \"$command\"\n";
    s += "                    set command $word\n";
    s += "                else if test -z \"$subcommand\"\n";
    s += "                    set subcommand $word\n";
    s += "                end\n";
    s += "        end\n";
    s += "    end\n";
    // Both start as empty local lists, so an unknown command leaves them empty and the script ends
    // up offering paths.
    s += "    set -l subs\n";
    s += "    set -l opts\n";
    s += "    switch \"$command\"\n";
    s += "        case ''\n";
    s += "            set subs " + joined(usage_commands(usage)) + "\n";
    for (const auto& c : completion_cases(usage)) {
        s += "        case " + c.command + "\n";
        if (c.subcommands.empty()) {
            s += "            set opts " + joined(c.options[0].second) + "\n";
            continue;
        }
        s += "            switch \"$subcommand\"\n";
        s += "                case ''\n";
        s += "                    set subs " + joined(c.subcommands) + "\n";
        s += "                    set opts " + joined(c.options[0].second) + "\n";
        for (size_t i = 1; i < c.options.size(); ++i) {
            s += "                case " + c.options[i].first + "\n";
            s += "                    set opts " + joined(c.options[i].second) + "\n";
        }
        s += "            end\n";
    }
    s += "    end\n";
    s += "    if string match -q -- '-*' \"$cur\"\n";
    // One candidate per line, as fish expects; fish itself matches them against the typed word, so
    // there is no filter like compgen's.
    s += "        printf '%s\\n' $opts " + joined(all_global_options(usage)) + "\n";
    s += "    else if set -q subs[1]\n";
    s += "        printf '%s\\n' $subs\n";
    s += "    else\n";
    s += "        __fish_complete_path \"$cur\"\n";
    s += "    end\n";
    s += "end\n";
    // -f turns off fish's own file completion, so paths appear only where the function asks for
    // them.
    s += "complete -c vorda-cli -f -a '(__vorda_cli_complete)'\n";
    return s;
}

}  // namespace vorda
