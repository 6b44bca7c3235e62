// The echo commune through the real host: a real Self session leaves its
// transcript, the hidden echo-commune run excerpts it, the real `claude` runs the
// summary command against the scripted model, and the brief of its JSON answer
// reaches the psyche perch and Self.
#include <cstdlib>

#include "common/state_dir.h"
#include "common/roost.h"
#include "common/types.h"
#include "realhost/host.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"

namespace quill::realhost {
namespace {

using namespace std::chrono_literals;

constexpr const char* SELF_SESSION = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* BRIEF = "The agent fixed the parser in the tokenizer module.";

class EchoThroughHost : public RealHostTest {
protected:
    // The real `claude` first on the search path, as the program finds it.
    std::vector<std::pair<std::string, std::string>> claude_on_path() {
        const fs::path bin = root() / "bin";
        fs::create_directories(bin);
        if (!fs::exists(bin / "claude")) fs::create_symlink(claude(), bin / "claude");
        const char* path = std::getenv("PATH");
        return {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
    }
};

TEST_F(EchoThroughHost, BriefOfTheSummaryReachesPsycheAndSelf) {
    start_model(nlohmann::json::array({
        {{"when", "FIX-THE-PARSER"}, {"reply", "Parser fixed: the tokenizer now splits on commas."}},
        {{"when", ""}, {"reply", BRIEF}},  // the summary run
    }));
    const auto self_turn = host({"-p", "--session-id", SELF_SESSION, "--", "FIX-THE-PARSER please"});
    ASSERT_EQ(self_turn.exit_code, 0) << describe(self_turn);
    const fs::path transcript =
        home() / ".claude" / "projects" / encode_project_path(project()) / (std::string(SELF_SESSION) + ".jsonl");
    ASSERT_TRUE(fs::exists(transcript)) << "the host keeps transcripts elsewhere than the program looks";
    const auto self_requests = model().requests().size();

    // Self is live in the project folder; its psyche and Self itself listen.
    ASSERT_TRUE(ensure_dir(state().perch("alice")).has_value());
    ASSERT_TRUE(write_info_file(state().info_file("alice"),
                                InfoJson::make("alice", "live", 0, SELF_SESSION, PerchState::Live, std::nullopt,
                                               roost::to_forward_slash(project()))));
    test::StreamProcess psyche({QUILL_BIN, "poll", "alice-psyche", "listen"});
    test::StreamProcess self({QUILL_BIN, "poll", "alice", "listen"});
    ASSERT_TRUE(test::eventually([] { return test::registered("alice-psyche") && test::registered("alice"); }, 60s));

    const auto run = test::run({QUILL_BIN, "_echo-commune", "--forward-to-self", SELF_SESSION, "alice", "alice-psyche"},
                               {}, claude_on_path(), 3min);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_TRUE(run.out.starts_with("echo-commune ok ")) << run.out;
    EXPECT_NE(run.out.find(" briefs=1 "), std::string::npos) << run.out;

    const auto to_psyche = psyche.next_line(60s);
    ASSERT_TRUE(to_psyche) << psyche.err();
    EXPECT_TRUE(to_psyche->starts_with(R"(<EVENT type="echo_commune" from="alice-psyche" )")) << *to_psyche;
    EXPECT_TRUE(to_psyche->ends_with(std::string(">") + BRIEF + "</EVENT>")) << *to_psyche;
    EXPECT_EQ(self.next_line(60s), to_psyche);

    // The summary was one headless run of the small model, shown a prompt that names
    // the excerpt; the excerpt holds the real transcript's conversation.
    const auto requests = model().requests();
    ASSERT_EQ(requests.size(), self_requests + 1);
    const auto& summary = requests.back();
    EXPECT_NE(summary.value("model", std::string()).find("haiku"), std::string::npos) << summary.value("model", "");
    const auto shown = shown_text(summary);
    const auto at = shown.find("echo-input-");
    ASSERT_NE(at, std::string::npos) << shown;
    std::vector<fs::path> excerpts;
    for (const auto& e : fs::directory_iterator(state().psyches()))
        if (e.path().filename().string().starts_with("echo-input-")) excerpts.push_back(e.path());
    ASSERT_EQ(excerpts.size(), 1u);
    EXPECT_NE(shown.find(roost::to_forward_slash(excerpts[0])), std::string::npos) << shown;
    const auto excerpt = test::slurp(excerpts[0]);
    EXPECT_NE(excerpt.find("FIX-THE-PARSER please"), std::string::npos) << excerpt;
    EXPECT_NE(excerpt.find("the tokenizer now splits on commas"), std::string::npos) << excerpt;
}

}  // namespace
}  // namespace quill::realhost
