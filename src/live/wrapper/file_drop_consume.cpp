// Consuming a drop file named by a file_drop event.
#include <fmt/format.h>

#include <system_error>

#include "common/roost.h"
#include "common/time.h"
#include "common/types.h"
#include "live/signoff.h"
#include "live/wrapper/file_drop_arm.h"
#include "live/wrapper/wrapper.h"
#include "platform/files.h"
#include "platform/file_read_nofollow.h"
#include "platform/utf8.h"
#include "platform/path_text.h"

namespace quill::wrapper {

namespace fs = std::filesystem;

FileDropOutcome WrapperState::process_file_drop(const std::string& kind, const std::string& path) {
    // Only Self's own drop file in Self's own project is read: any agent can send
    // the psyche an event naming some other file.
    const auto self = read_perch_record(state_dir, self_id);
    // The folder is made canonical, the file name is not: a link in the drop's
    // place is never followed (the no-follow open below refuses it).
    std::error_code ec;
    const fs::path given = platform::path_from_utf8(path);
    const fs::path canonical = fs::canonical(given.parent_path(), ec) / given.filename();
    if (ec) {
        log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, ec.message()));
        return FileDropOutcome::Continue;
    }
    bool owned = false;
    if (self && self->cwd) {
        const fs::path expected = fs::weakly_canonical(platform::path_from_utf8(*self->cwd) / ".claude", ec) / (self_id + "-" + kind + ".md");
        owned = !ec && expected == canonical;
    }
    if (!owned) {
        log(fmt::format("[FILE-DROP] refused kind={} path={}: not {}'s own drop file; left in place", kind, path,
                        self_id));
        return FileDropOutcome::Continue;
    }
    auto content = platform::read_file_nofollow(canonical);
    if (content && !utf8::is_valid(*content)) content = std::unexpected(std::string("not valid UTF-8"));
    if (!content) {
        log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, content.error()));
        return FileDropOutcome::Continue;
    }
    const std::string timestamp = format_timestamp();
    std::int32_t exit_code = 0;
    if (kind == "signoff") {
        // A final session that did not run keeps the commune elsewhere (the drop
        // itself would sign off the next psyche): the file stays only when that failed.
        if (!run_final_session(live::compose_init_signoff_payload(timestamp, *content))) {
            log(fmt::format("[FILE-DROP] retained kind={} path={}: the final session did not run and its commune "
                            "could not be kept elsewhere",
                            kind, path));
            return FileDropOutcome::BreakLoop;
        }
    } else if (kind == "commune") {
        exit_code = resume_session_with_exit(compose_commune_payload(timestamp, *content)).second;
    } else {
        log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
        return FileDropOutcome::Continue;
    }
    if (exit_code == 0) {
        ec = platform::remove_name(canonical);
        if (!ec) log(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
        else log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path, ec.message()));
    } else {
        log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)", kind, path,
                        exit_code));
    }
    return kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

}  // namespace quill::wrapper
