/*
 * Builds the JSON tool descriptions that an MCP client gets when it asks for the tool list. Two
 * static tables, one of tools that read and one of tools that change a profile, hold the data, and
 * descriptor turns one row into an object with its input schema. The read table is always listed;
 * the write table follows only while the session's write flag is set. A new row makes a tool
 * visible to clients, but nothing here carries the tool out.
 */
#include "bin/mcp/catalogue.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include "bin/mcp/server.hpp"

namespace vorda {

namespace {

// One argument of a tool. The pointers are not owned: the tables fill them with string literals,
// which live as long as the program; text built at run time would have to outlive the table.
struct ArgSpec {
    const char* name;
    const char* type;         // "string", "integer", "boolean"
    const char* description;  // nullptr: no description member
    std::vector<const char*> allowed = {};
};

// Table rows fill the members by position, so swapping name and description here would still
// compile and mix up every row.
struct ToolSpec {
    const char* name;
    const char* description;
    std::vector<ArgSpec> args;
    // Must repeat names from args. Nothing checks this, and a misspelt entry would demand an
    // argument that additionalProperties forbids.
    std::vector<const char*> required;
};

const char* const kProfileArgText = "Profile name or id (default: the active profile)";

// Gives the tools that take a profile the same wording. None of them lists it as required, since
// the text promises a default.
ArgSpec profile_arg() { return {"profile", "string", kProfileArgText}; }

// Built once, on the first call, and returned by reference, so the rows stay valid until the
// program ends. Row order is listing order. Limits such as "max 2000" stand in the descriptions
// only: descriptor writes no minimum or maximum into the schema.
const std::vector<ToolSpec>& read_tools() {
    static const std::vector<ToolSpec> tools = {
        {"list_profiles",
         "List the VORDA profiles (the mod folders VORDA manages), with their role and the modpack they are linked "
         "to. The active one is marked.",
         {},
         {}},
        {"list_mods",
         "List the mods installed in a profile: full Thunderstore name, version, enabled/disabled, and [held] for "
         "mods held at an older version (rolled back on purpose; do not update those without asking), and [local] "
         "for mods installed from a zip file (not Thunderstore packages: no versions, changelog or updates there). "
         "Defaults to the active profile.",
         {profile_arg()},
         {}},
        {"tail_logs",
         "Return the last lines of a log file. Sources: 'vorda' (the VORDA log), 'bepinex' (the game's BepInEx "
         "LogOutput.log in the profile) and 'player' (the game's Player.log).",
         {{"source", "string", "Which log (default: bepinex)", {"vorda", "bepinex", "player"}},
          {"lines", "integer", "How many lines (default 100, max 2000)"}},
         {}},
        {"recent_errors",
         "Scan the recent BepInEx log and the VORDA log for error and warning lines, count how many point at each "
         "installed mod, and list the most frequent offenders with sample lines. Use this first when something is "
         "buggy or does not work.",
         {{"lines", "integer", "How many log lines to scan (default 3000, max 20000)"}, profile_arg()},
         {}},
        {"pack_info",
         "The modpack a profile subscribes to: server, owner/repo, the installed version and the latest published "
         "version on the server (network call).",
         {profile_arg()},
         {}},
        {"mod_versions",
         "List the published versions of an installed mod on Thunderstore (newest first, with dates), marking the "
         "installed and the latest one and whether the mod is held. Use it to pick a known-good older version when "
         "a new release broke something, then roll back with update_mod.",
         {{"mod", "string", "Ns-Name of the installed mod (a version suffix is ignored)"}, profile_arg()},
         {"mod"}},
        {"mod_issues",
         "Bug reports of a mod: the issues of the GitHub repo the mod links (most mods do). With 'query' (e.g. a "
         "distinctive part of an error message or a symptom) GitHub's issue search is used; without it, the most "
         "recently updated issues. Use it after recent_errors blames a mod, to see whether the bug is known and "
         "whether a fix, a workaround or a working older version (see mod_versions) is mentioned. GitHub allows 60 "
         "requests/hour without a token (GITHUB_TOKEN raises it).",
         {{"mod", "string", "Ns-Name of the mod (installed or not)"},
          {"query", "string", "Words to search for in the issues (optional)"},
          {"state", "string", "default: open (with a query: all is often more useful)", {"open", "closed", "all"}},
          {"limit", "integer", "How many issues (default 10, max 30)"},
          profile_arg()},
         {"mod"}},
        {"verify",
         "Run an integrity check of a profile against its modpack: every file is hashed and compared; "
         "missing/modified/extra files are listed. Read-only.",
         {profile_arg()},
         {}},
    };
    return tools;
}

// The "mod" argument differs between rows: update_mod wants the version in it, as in
// Ns-Name-1.2.3, while hold_mod, remove_mod and toggle_mod take Ns-Name alone.
const std::vector<ToolSpec>& write_tools() {
    static const std::vector<ToolSpec> tools = {
        {"update_mod",
         "Install the named version of an installed mod: an update, or a rollback to an older version (see "
         "mod_versions). Downloads, verifies and swaps the files; configs are kept. A version older than the newest "
         "is then HELD (updates skip it until hold_mod releases it); the newest releases the hold. Refuses while "
         "the game runs.",
         {{"mod", "string", "Ns-Name-version to install (e.g. Ns-Name-1.2.3)"}, profile_arg()},
         {"mod"}},
        {"hold_mod",
         "Hold an installed mod at its current version (updates and 'Update all' skip it) or release the hold.",
         {{"mod", "string", "Ns-Name of the installed mod"}, {"held", "boolean", nullptr}, profile_arg()},
         {"mod", "held"}},
        {"remove_mod",
         "Remove an installed mod from the profile. Config files are kept. Refuses BepInExPack and while the game "
         "runs.",
         {{"mod", "string", "Ns-Name of the installed mod"}, profile_arg()},
         {"mod"}},
        {"toggle_mod",
         "Enable or disable an installed mod (enabled mods load at launch). Refuses BepInExPack and while the game "
         "runs.",
         {{"mod", "string", "Ns-Name of the installed mod"}, {"on", "boolean", nullptr}, profile_arg()},
         {"mod", "on"}},
        {"pull",
         "Update the profile to the modpack's latest published version (download, verify, then swap). Refuses "
         "while the game runs and on read-only profiles.",
         {profile_arg()},
         {}},
        {"verify_and_repair",
         "Integrity check, then download the missing and modified files (the modpack's state wins; keep_local "
         "patterns stay). Refuses while the game runs.",
         {profile_arg()},
         {}},
    };
    return tools;
}

// For hold_mod the schema gets the properties mod, held and profile; held has no text, so it is
// just {"type":"boolean"}, and required becomes ["mod","held"].
JsonValue descriptor(const ToolSpec& t) {
    JsonValue properties = JsonValue::make_object();
    for (const ArgSpec& a : t.args) {
        JsonValue prop = JsonValue::make_object();
        prop.set("type", JsonValue::make_string(a.type));
        if (a.description) prop.set("description", JsonValue::make_string(a.description));
        if (!a.allowed.empty()) {
            JsonValue values = JsonValue::make_array();
            for (const char* v : a.allowed) values.items.push_back(JsonValue::make_string(v));
            prop.set("enum", std::move(values));
        }
        properties.set(a.name, std::move(prop));
    }
    JsonValue schema = JsonValue::make_object();
    schema.set("type", JsonValue::make_string("object"));
    schema.set("properties", std::move(properties));
    // A tool without mandatory arguments gets no required member at all, as draft 4 of JSON Schema
    // does not accept an empty array there. The properties member is written even when empty, as
    // for list_profiles.
    if (!t.required.empty()) {
        JsonValue required = JsonValue::make_array();
        for (const char* r : t.required) required.items.push_back(JsonValue::make_string(r));
        schema.set("required", std::move(required));
    }
    // A client that follows the schema sends nothing outside properties, so a new argument needs
    // its entry in the row first.
    schema.set("additionalProperties", JsonValue::make_bool(false));

    JsonValue d = JsonValue::make_object();
    d.set("name", JsonValue::make_string(t.name));
    d.set("description", JsonValue::make_string(t.description));
    d.set("inputSchema", std::move(schema));
    return d;
}

}  // namespace

// The result already holds the write tools while they are enabled; passing it to
// append_write_tool_descriptors again would list them twice.
JsonValue read_tool_descriptors() {
    JsonValue tools = JsonValue::make_array();
    for (const ToolSpec& t : read_tools()) tools.items.push_back(descriptor(t));
    append_write_tool_descriptors(tools);
    return tools;
}

void append_write_tool_descriptors(JsonValue& tools) {
    // Read on each call, so a change of the flag shows the next time the list is built.
    if (!mcp_session().writes.load()) return;
    for (const ToolSpec& t : write_tools()) tools.items.push_back(descriptor(t));
}

}  // namespace vorda
