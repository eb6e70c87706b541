/*
 * Does the slow network and disk work of sharing, importing and exporting profiles as background
 * jobs. Each starter moves its arguments into a job body, and the body returns a second function
 * that hands the result to the page and window state. The import body also stores the new
 * profile's record, so its handler only has to bring the window's own copies up to date. Failures
 * travel as Result values; those of the three operations end as one translated error line.
 */
#include "gui/jobs/profile_code_jobs.hpp"

#include <fmt/format.h>

#include "gui/jobs/profile_jobs.hpp"
#include "gui/profiles/profiles_state.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "lib/applog.hpp"
#include "lib/i18n.hpp"
#include "lib/pathutil.hpp"
#include "profiles/profiles.hpp"

namespace vorda {

namespace fs = std::filesystem;

// Walks from the outermost error down through its causes and translates each message by itself,
// because the table holds single messages and not joined chains. An error "A" caused by "B" gives
// "A: B".
std::string translated_chain(const Error& e) {
    std::string text;
    for (const Error* link = &e; link; link = link->cause()) {
        if (!text.empty()) text += ": ";
        text += tr(link->message());
    }
    return text;
}

void start_task_profile_code_preview(Jobs& jobs, uint64_t request, ProfileCodeSource source,
                                     std::shared_ptr<TsClient> ts) {
    // The request number goes into the task key and comes back with the answer, which lets
    // apply_profile_code_preview match the two.
    start_task(jobs, fmt::format("profilecode:preview:{}", request),
               [request, source = std::move(source), ts = std::move(ts)]() mutable -> JobResult {
                   // The reading sits in a lambda of its own because VORDA_TRY_ASSIGN leaves the
                   // enclosing function with an error, while the job body has to return a
                   // JobResult in every case.
                   auto read = [&]() -> Result<ProfileCodePreview> {
                       if (const auto* file = std::get_if<fs::path>(&source)) {
                           VORDA_TRY_ASSIGN(SharedProfile shared, read_profile_archive_file(*file));
                           return ProfileCodePreview{std::move(shared), path_display(*file)};
                       }
                       const std::string& code = std::get<std::string>(source);
                       VORDA_TRY_ASSIGN(std::string text, fetch_profile_code_text(*ts, code));
                       VORDA_TRY_ASSIGN(SharedProfile shared, read_profile_code_text(text));
                       // The preview is labelled with the parsed form of the code, not with the
                       // text as it was entered.
                       return ProfileCodePreview{std::move(shared), *parse_profile_code(code)};
                   };
                   auto answer = read();
                   return [request, answer = std::move(answer)](AppState&, PageStates& pages) mutable {
                       apply_profile_code_preview(pages.profiles.code_import, request, std::move(answer));
                   };
               });
}

bool start_op_profile_code_import(Jobs& jobs, std::string title, AppConfig config, SharedProfile shared,
                                  std::string name, std::shared_ptr<TsClient> ts) {
    return start_operation(
        jobs, std::move(title),
        [config = std::move(config), shared = std::move(shared), name = std::move(name), ts = std::move(ts)](
            const ProgressCallback& progress, const CancelFlag& cancel) mutable -> JobResult {
            auto run = [&]() -> Result<ProfileCodeImportResult> {
                VORDA_TRY_ASSIGN(ProfileImportOutcome made, import_shared_profile(*ts, shared, name, config.profiles,
                                                                                  profiles_folder(), progress, cancel));
                const std::string id = made.profile.id;
                // store_made_profile looks the record up by id in this config, so it has to be
                // listed there first. Only the job's copy changes here; the window's list follows
                // in the handler.
                add_profile(config, made.profile);
                VORDA_TRY_ASSIGN(std::optional<Profile> stored, store_made_profile(config, id, made.profile.bepinex_pack));
                // An empty optional means that the id was not in config. It is made an error so
                // that the handler has either a whole profile or a message to show.
                if (!stored) return Error("The created profile cannot be found");
                return ProfileCodeImportResult{std::move(*stored), profile_import_notes(made)};
            };
            auto outcome = run();
            return [outcome = std::move(outcome)](AppState& s, PageStates& pages) mutable {
                apply_profile_code_import_result(s, pages, std::move(outcome));
            };
        });
}

void apply_profile_code_import_result(AppState& s, PageStates& pages, Result<ProfileCodeImportResult> outcome) {
    if (!outcome.ok()) {
        // Cancelling is the user's own choice, so it gives a plain status line and not an error.
        if (outcome.error().is_cancelled()) {
            set_status(s, tr("The import was cancelled; no profile was made."));
            return;
        }
        set_error_string(s, fmt::format("{}: {}", tr("Import failed"), translated_chain(outcome.error())));
        return;
    }
    ProfileCodeImportResult r = std::move(outcome).value();
    for (const std::string& note : r.notes) push_log(s, note);
    // The form is cleared only after a success. A failed or cancelled import leaves the previewed
    // code or file in place for another try.
    reset_profile_code_import(pages.profiles.code_import);
    std::string status(tr("The import is done."));
    if (!r.notes.empty())
        status += " " + fill_placeholder(tr("{n} notes in the log (versions replaced, mods not installed)."), "{n}",
                                         std::to_string(r.notes.size()));
    add_saved_profile_and_select(s, std::move(r.profile), status);
}

bool start_op_profile_share_code(Jobs& jobs, std::string title, Profile profile, std::shared_ptr<TsClient> ts) {
    return start_operation(jobs, std::move(title),
                           [profile = std::move(profile), ts = std::move(ts)](const ProgressCallback& progress,
                                                                              const CancelFlag& cancel) mutable -> JobResult {
                               send_step(progress, "Uploading to Thunderstore");
                               auto code = export_profile_code(*ts, profile, cancel);
                               // Logged by the job before the handler runs, so the key is in the
                               // log whatever the page shows later.
                               if (code.ok()) log_line(fmt::format("Profile code made for \"{}\": {}", profile.name, code->key));
                               return [name = profile.name, code = std::move(code)](AppState& s, PageStates& pages) mutable {
                                   apply_profile_share_code_result(s, pages, name, std::move(code));
                               };
                           });
}

void apply_profile_share_code_result(AppState& s, PageStates& pages, const std::string& profile_name,
                                     Result<SharedCode> code) {
    if (!code.ok()) {
        set_error_string(s, fmt::format("{}: {}", tr("Sharing failed"), translated_chain(code.error())));
        return;
    }
    // Reached only on success: a failed upload returns above and leaves the code and the lines of
    // the previous upload on the page. A new success replaces both together, so they belong to the
    // same upload.
    pages.profiles.share.left_out = local_mods_left_out_lines(code->shared);
    for (const std::string& line : pages.profiles.share.left_out) push_log(s, line);
    pages.profiles.share.code = std::make_pair(profile_name, std::move(code->key));
    set_status(s, tr("The profile code is ready."));
}

bool start_op_profile_export_file(Jobs& jobs, std::string title, Profile profile, fs::path target) {
    return start_operation(jobs, std::move(title),
                           [profile = std::move(profile), target = std::move(target)](const ProgressCallback&,
                                                                                      const CancelFlag&) mutable -> JobResult {
                               Result<SharedProfile> written = export_profile_file(profile, target);
                               return [target, written = std::move(written)](AppState& s, PageStates&) mutable {
                                   apply_profile_export_file_result(s, target, std::move(written));
                               };
                           });
}

void apply_profile_export_file_result(AppState& s, const fs::path& target, Result<SharedProfile> outcome) {
    if (!outcome.ok()) {
        set_error_string(s, fmt::format("{}: {}", tr("Export failed"), translated_chain(outcome.error())));
        return;
    }
    std::string status = fmt::format("{}: {}", tr("Exported"), path_display(target));
    // Mods that were left out do not make the export a failure. Each line goes to the log and is
    // also appended to the status, so the user sees at once that the file is not the whole
    // profile.
    for (const std::string& line : local_mods_left_out_lines(*outcome)) {
        push_log(s, line);
        status += " " + line;
    }
    set_status_string(s, std::move(status));
}

}  // namespace vorda
