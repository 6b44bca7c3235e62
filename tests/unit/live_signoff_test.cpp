#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/roost.h"
#include "common/spool.h"
#include "common/state_dir.h"
#include "live/signoff.h"
#include "live/wrapper/loop_rules.h"
#include "platform/process.h"
#include "platform/process_args.h"
#include "platform/run.h"
#include "support/fork_child.h"
#include "support/live_fixture.h"
#include "support/spawn.h"
#include "support/stream_process.h"

namespace quill::live {
namespace {

namespace fs = std::filesystem;
using test::spit;

TEST(InitSignoffPayload, Forms) {
    const std::string bare = compose_init_signoff_payload("2026-05-13T22:00:00-07:00", std::nullopt);
    EXPECT_EQ(bare,
              R"(<EVENT type="init_signoff" timestamp="2026-05-13T22:00:00-07:00">Signoff initiated by Self</EVENT>)");
    EXPECT_EQ(std::string(R"(<EVENT type="init_signoff" timestamp=")").size(), 38u);
    const std::string night = compose_init_signoff_payload("ts", "shutting down for the night");
    EXPECT_EQ(night, R"(<EVENT type="init_signoff" timestamp="ts">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>shutting down for the night</EVENT>)");
    EXPECT_EQ(compose_init_signoff_payload("ts", "<b>\nx"),
              "<EVENT type=\"init_signoff\" timestamp=\"ts\">Signoff initiated by Self<br><br>FINAL COMMUNE:<br><b>\nx</EVENT>");
    EXPECT_TRUE(compose_init_signoff_payload("ts", "").ends_with("FINAL COMMUNE:<br></EVENT>"));
    // Every composed payload is a signoff the wrapper obeys.
    for (const auto& text : {bare, night, compose_init_signoff_payload("ts", std::nullopt)}) {
        EXPECT_TRUE(wrapper::is_real_signoff(text)) << text;
        EXPECT_EQ(text.find("INIT_SIGNOFF ("), std::string::npos);
    }
    EXPECT_EQ(bare.find("FINAL COMMUNE:"), std::string::npos);
}

TEST(SignoffWords, HasPsycheAndSignalGuard) {
    for (const char* w : {"true", "TRUE", "yes", "1", "on"}) EXPECT_EQ(parse_has_psyche(w), true) << w;
    for (const char* w : {"false", "No", "0", "off"}) EXPECT_EQ(parse_has_psyche(w), false) << w;
    for (const char* w : {"", "maybe", "2", "truee"}) EXPECT_EQ(parse_has_psyche(w), std::nullopt) << w;
    EXPECT_FALSE(may_signal_recorded_pid(0, 100));
    EXPECT_FALSE(may_signal_recorded_pid(1, 100));
    EXPECT_FALSE(may_signal_recorded_pid(100, 100));
    EXPECT_FALSE(may_signal_recorded_pid(0x80000000u, 100));
    EXPECT_TRUE(may_signal_recorded_pid(2, 100));
}

class Signoff : public test::LiveFixture {
protected:
    static fs::path cursor(const std::string& id) { return test::scratch_state().perch(id) / ".last-commune-epoch"; }
    static std::size_t spooled(const std::string& id) {
        const auto rows = peek_all(test::scratch_state(), id);
        return rows ? rows->size() : 0;
    }
};

TEST_F(Signoff, ReadyPsycheGetsEventAndCursorMoves) {
    make_perch("ag", std::string("BUSY"), true);
    make_perch("ag-psyche", std::string("BUSY"), true, PerchState::Psyche);
    spit(state().perch("ag") / ".has-messages", "");
    const auto out = signoff_result(opener(), "ag", true, "bye");
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->stopped);
    EXPECT_TRUE(out->has_psyche);
    const auto rows = peek_all(state(), "ag-psyche");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, "");
    EXPECT_TRUE((*rows)[0].body.ends_with("FINAL COMMUNE:<br>bye</EVENT>"));
    const std::string epoch = test::slurp(cursor("ag"));
    EXPECT_GT(std::stoll(epoch), 0);
    EXPECT_FALSE(fs::exists(state().ready_file("ag")));
    EXPECT_FALSE(fs::exists(state().perch("ag") / ".has-messages"));
    EXPECT_TRUE(fs::exists(state().info_file("ag")));
    EXPECT_TRUE(fs::exists(state().ready_file("ag-psyche")));  // the psyche is not stopped here
}

TEST_F(Signoff, NoEventWithoutReadyPsycheOrFlag) {
    make_perch("ag", std::string("BUSY"), true);
    make_perch("ag-psyche", std::string("BUSY"), false, PerchState::Psyche);
    auto out = signoff_result(opener(), "ag", true, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->has_psyche);
    EXPECT_FALSE(fs::exists(cursor("ag")));
    EXPECT_EQ(spooled("ag-psyche"), 0u);
    EXPECT_FALSE(fs::exists(state().ready_file("ag")));

    make_perch("bg", std::string("BUSY"), true);
    make_perch("bg-psyche", std::string("BUSY"), true, PerchState::Psyche);
    out = signoff_result(opener(), "bg", false, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->has_psyche);
    EXPECT_FALSE(fs::exists(cursor("bg")));
    EXPECT_EQ(spooled("bg-psyche"), 0u);
}

// A psyche that is there but not ready (its agent stopped) is sent nothing and the
// cursor stays. Without words nothing is lost by that, and the signoff succeeds;
// a final commune would be, so it is kept in the psyche's spool as a commune,
// which its next session reads and which does not sign it off, and the outcome
// says the psyche was not told. Words meant for a psyche that has no perch at all
// are kept nowhere, and that is said too.
TEST_F(Signoff, APsycheNotReadyIsNotToldAndItsFinalCommuneIsKept) {
    struct Case {
        const char* id;
        bool psyche_perch;
        std::optional<std::string> message;
        std::optional<std::string> not_told;  // the start of the text; nothing: told, or nobody to tell
        bool kept;
    };
    const std::string not_ready = "its perch is not ready (its wrapper is not running)";
    const Case cases[] = {
        {"ag", true, "last words\nsecond <b>line</b>", not_ready + "; the final commune (", true},
        {"bg", true, std::nullopt, std::nullopt, false},
        {"cg", true, " \n ", std::nullopt, false},
        {"dg", false, "last words", std::string("it has no perch; the final commune is kept nowhere"), false},
        {"eg", false, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string psyche = std::string(c.id) + "-psyche";
        make_perch(c.id, std::string("BUSY"), true);
        if (c.psyche_perch) make_perch(psyche, std::string("BUSY"), false, PerchState::Psyche);
        const auto out = signoff_result(opener(), c.id, true, c.message);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->stopped);
        EXPECT_TRUE(out->has_psyche);
        EXPECT_FALSE(fs::exists(state().ready_file(c.id)));
        EXPECT_FALSE(fs::exists(cursor(c.id)));
        ASSERT_EQ(out->psyche_not_told.has_value(), c.not_told.has_value()) << out->psyche_not_told.value_or("");
        if (c.not_told) {
            EXPECT_TRUE(out->psyche_not_told->starts_with(*c.not_told)) << *out->psyche_not_told;
            EXPECT_EQ(out->psyche_not_told->find('\n'), std::string::npos);
        }
        if (!c.psyche_perch) {
            EXPECT_FALSE(fs::exists(state().perch(psyche))) << "no perch made for the words";
        }
        const auto rows = peek_all(state(), psyche);
        if (!c.kept) {
            EXPECT_EQ(spooled(psyche), 0u);
            continue;
        }
        EXPECT_NE(out->psyche_not_told->find(std::to_string(c.message->size()) + " bytes) is kept in " +
                                             (state().perch(psyche) / "spool.db").string()),
                  std::string::npos)
            << *out->psyche_not_told;
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].from_id, "");
        EXPECT_TRUE((*rows)[0].body.starts_with("COMMUNE (")) << (*rows)[0].body;
        EXPECT_TRUE((*rows)[0].body.ends_with(":\n" + *c.message)) << (*rows)[0].body;
        EXPECT_FALSE(wrapper::is_real_signoff((*rows)[0].body)) << "would sign the next psyche off";
    }
}

TEST_F(Signoff, KillsOnlyOurOwnRecordedListener) {
    // Stands in for Self's poll: named like this program, with a poll's command
    // line (a shell reading the script `poll`), and holding its mark for the perch
    // as a poll does, so only it is confirmed as Self's.
    const fs::path bin = root() / "bin";
    fs::create_directories(bin);
    spit(bin / "poll", "while :; do sleep 1; done\n");
    fs::create_symlink("/bin/sh", bin / platform::own_executable().filename());
    fs::create_directories(state().perch("ag"));
    const pid_t ours = test::spawn_marked_child(state().perch_file("ag", StateDir::PerchFile::Marks),
                                                {(bin / platform::own_executable().filename()).string(), "poll", "ag", "listen"},
                                                {}, {}, bin);
    ASSERT_TRUE(test::eventually([&] {
        const auto args = platform::process_arguments(static_cast<std::uint32_t>(ours));
        return args && args->size() == 4 && platform::is_own_program(static_cast<std::uint32_t>(ours));
    }));
    make_perch("ag", static_cast<std::uint32_t>(ours), true);
    ASSERT_TRUE(signoff_result(opener(), "ag", false, std::nullopt));
    // Asked to end, not ended at once: it has no handler, so the request ends it.
    EXPECT_EQ(test::wait_child(ours, std::chrono::seconds(20)), 128 + 15);

    // An unrelated program under a recorded pid (as after pid reuse) is left alone.
    test::StreamProcess other({"sleep", "60"});
    // Until its exec the forked child still runs this program.
    ASSERT_TRUE(test::eventually([&] { return !platform::is_own_program(static_cast<std::uint32_t>(other.pid())); }));
    make_perch("bg", static_cast<std::uint32_t>(other.pid()), true);
    ASSERT_TRUE(signoff_result(opener(), "bg", false, std::nullopt));
    EXPECT_FALSE(other.wait(std::chrono::milliseconds(200)));
    EXPECT_FALSE(fs::exists(state().ready_file("bg")));

    // A stand-in poll of perch `id` that holds no mark, once it runs as one.
    const auto unmarked_poll = [&](const std::string& id) {
        const pid_t pid = test::spawn_child({(bin / platform::own_executable().filename()).string(), "poll", id, "listen"},
                                            {}, {}, bin);
        EXPECT_TRUE(test::eventually([&] {
            const auto args = platform::process_arguments(static_cast<std::uint32_t>(pid));
            return args && args->size() == 4 && platform::is_own_program(static_cast<std::uint32_t>(pid));
        }));
        return pid;
    };

    // A poll of this program holding no mark here that started after the record
    // naming its pid was written (of the same perch in another state directory,
    // after pid reuse) is left alone: the signoff would have waited for it to end.
    const pid_t elsewhere = unmarked_poll("hg");
    make_perch("hg", static_cast<std::uint32_t>(elsewhere), true);
    fs::last_write_time(state().info_file("hg"), fs::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(signoff_result(opener(), "hg", false, std::nullopt));
    EXPECT_EQ(::waitpid(elsewhere, nullptr, WNOHANG), 0) << "another state directory's poll was ended";
    EXPECT_FALSE(fs::exists(state().ready_file("hg")));
    ::kill(elsewhere, SIGKILL);
    ::waitpid(elsewhere, nullptr, 0);

    // One holding no mark that already ran when its record was written (Self's
    // poll of an older build) is Self's, and is asked to end.
    const pid_t older = unmarked_poll("ig");
    make_perch("ig", static_cast<std::uint32_t>(older), true);
    ASSERT_TRUE(signoff_result(opener(), "ig", false, std::nullopt));
    EXPECT_EQ(test::wait_child(older, std::chrono::seconds(20)), 128 + 15) << "Self's unmarked poll was not asked to end";

    // Our own pid, "BUSY", no record, a record that is not a perch record: nothing
    // is signalled and the soft stop still runs.
    make_perch("cg", platform::current_pid(), true);
    make_perch("dg", std::string("BUSY"), true);
    fs::create_directories(state().perch("eg"));
    spit(state().ready_file("eg"), "");
    fs::create_directories(state().perch("fg"));
    spit(state().info_file("fg"), R"({"quill_id":"fg","mode":"listen","pid":)" + std::to_string(ours) + "}");
    spit(state().ready_file("fg"), "");
    for (const char* id : {"cg", "dg", "eg", "fg"}) {
        ASSERT_TRUE(signoff_result(opener(), id, true, std::nullopt)) << id;
        EXPECT_FALSE(fs::exists(state().ready_file(id))) << id;
    }
}

TEST_F(Signoff, InvalidIdTouchesNothing) {
    for (const std::string& bad : test::bad_ids()) {
        const auto out = signoff_result(opener(), bad, true, "m");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "invalid agent_id '" + bad + "': must match [A-Za-z0-9_-]{1,64}");
    }
    EXPECT_TRUE(fs::is_empty(state().roost()));
}

}  // namespace
}  // namespace quill::live
