// Builds a Gale data folder with a real SQLite database for tests.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

namespace vorda::testing {

// Builds a data.sqlite3 with the tables the tests read, over one connection that is held open
// until destruction. The constructor makes the folder and the empty tables, after which rows are
// added through the insert helpers or through raw SQL given to exec. exec turns an SQLite error
// into a std::runtime_error, which ends the fixture's set-up at the failing statement.
class GaleDb {
public:
    // The tables are created without IF NOT EXISTS, so a folder that already holds them makes this
    // throw. Without with_prefs there is no prefs table, and set_prefs throws.
    explicit GaleDb(const std::filesystem::path& gale_dir, bool with_prefs = true) : dir_(gale_dir) {
        std::filesystem::create_directories(dir_);
        if (sqlite3_open((dir_ / "data.sqlite3").c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
        exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT, path TEXT, mods TEXT, sync_data TEXT, "
             "game_slug TEXT)");
        exec("CREATE TABLE managed_games (id INTEGER PRIMARY KEY, slug TEXT, active_profile_id INTEGER)");
        if (with_prefs) exec("CREATE TABLE prefs (id INTEGER PRIMARY KEY, data TEXT)");
    }
    ~GaleDb() { sqlite3_close(db_); }
    GaleDb(const GaleDb&) = delete;
    GaleDb& operator=(const GaleDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string e = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(e + " in " + sql);
        }
    }

    // Inserts a profile row; null texts are passed as std::nullopt-like empty pointers.
    void add_profile(long long id, const char* name, const std::string& path, const char* mods,
                     const char* sync_data = nullptr, const char* slug = "lethal-company") {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO profiles (id, name, path, mods, sync_data, game_slug) VALUES (?,?,?,?,?,?)",
                           -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, id);
        // A null text becomes SQL NULL, which differs from an empty string. SQLITE_TRANSIENT makes
        // SQLite copy each text.
        name ? sqlite3_bind_text(st, 2, name, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(st, 2);
        sqlite3_bind_text(st, 3, path.c_str(), -1, SQLITE_TRANSIENT);
        mods ? sqlite3_bind_text(st, 4, mods, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(st, 4);
        sync_data ? sqlite3_bind_text(st, 5, sync_data, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(st, 5);
        sqlite3_bind_text(st, 6, slug, -1, SQLITE_TRANSIENT);
        // An INSERT yields no rows, so success is SQLITE_DONE; an id already in the table ends
        // here with an exception.
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        sqlite3_finalize(st);
    }

    // The row id is fixed at 1, so a second call breaks the primary key and throws.
    void set_prefs(const std::string& json) {
        exec("INSERT INTO prefs (id, data) VALUES (1, '" + json + "')");
    }
    void set_active(long long id) {
        exec("INSERT INTO managed_games (id, slug, active_profile_id) VALUES (1, 'lethal-company', " +
             std::to_string(id) + ")");
    }

private:
    std::filesystem::path dir_;
    sqlite3* db_ = nullptr;
};

}  // namespace vorda::testing
