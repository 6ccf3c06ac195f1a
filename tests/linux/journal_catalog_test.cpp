// The journal's side of a watch: the catalog against the entries Kelvane and its kill helper
// really send, and the entry about the settings in force over runs of a scripted watch.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fake_socket.h"
#include "outputs/journal.h"
#include "outputs/output_health.h"
#include "program_run.h"
#include "report.h"
#include "scripted_form.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using outputs::Journal;
namespace ids = outputs::journal_ids;

// Each entry of the catalog file: its MESSAGE_ID and its text (subject and body).
std::map<std::string, std::string> catalogEntries()
{
    const std::string text = test::TempDir::read(KELVANE_CATALOG);
    std::map<std::string, std::string> entries;
    const std::regex head("^-- ([0-9a-f]{32})$");
    std::string id;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        std::smatch match;
        if (std::regex_match(line, match, head))
            id = match[1];
        else if (!id.empty())
            entries[id] += line + "\n";
        at = end + 1;
    }
    return entries;
}

// The field names of every entry each MESSAGE_ID came with.
using FieldsById = std::map<std::string, std::set<std::string>>;

void collect(const std::vector<std::string>& datagrams, FieldsById& sent)
{
    for (const std::string& datagram : datagrams) {
        const auto fields = test::parseEntry(datagram);
        auto& names = sent[test::field(fields, "MESSAGE_ID")];
        for (const auto& [name, value] : fields)
            names.insert(name);
    }
}

// One entry of every kind the watch's journal output sends, with every field it can carry.
FieldsById entriesOfTheWatch()
{
    test::TempDir dir;
    test::FakeSocket socket(dir.file("journal"));
    EXPECT_TRUE(socket.bound());
    {
        Journal journal(socket.address());
        const std::vector<RuleWatching> rules{{"web", 1}, {"", 0}};
        RunStarted started{100, 3, 5, 40, "calc.exe", "/usr/bin/pkill", 1};
        started.rules = rules;
        started.settingsInForce = "rules: none; check=calc.exe";
        journal.runStarted(started);
        report("a finding", platform::Priority::Warning, ReportKind::Finding);
        report("an error");

        platform::KillTarget target{4242, "93", -1, std::nullopt, "web"};
        platform::ProcessFacts facts;
        facts.userId = "1000";
        facts.commandLine = "/usr/bin/web --serve";
        facts.unit = "web.service";
        journal.killDue(KillDue{target, "web", "/usr/bin/pkill", 5, facts});
        journal.killStarted(KillStarted{target, "web", "/usr/bin/pkill", "No such file or directory", 5});
        journal.killResult(KillResult{target, facts, "web", "/usr/bin/pkill", 5, KillResult::Kind::Survived, 10'000});

        const std::uint32_t loads[] = {95, 97};
        PolicyActed acted;
        acted.rule = "web";
        acted.pid = 4242;
        acted.name = "web";
        acted.recentLoads = loads;
        acted.limitPercent = 90;
        for (const PolicyActed::Kind kind : {PolicyActed::Kind::Breach, PolicyActed::Kind::Step,
                                             PolicyActed::Kind::Restored, PolicyActed::Kind::Protected,
                                             PolicyActed::Kind::Ended, PolicyActed::Kind::Ineffective}) {
            acted.kind = kind;
            acted.reason = kind == PolicyActed::Kind::Protected ? "pid 1" : "recovered";
            acted.problem = kind == PolicyActed::Kind::Step ? "Operation not permitted" : "";
            journal.policyActed(acted);
        }
    }
    FieldsById sent;
    collect(socket.during(300ms), sent);
    return sent;
}

// The kill helper's entry about a process that had already ended.
FieldsById entryOfTheKillHelper()
{
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    test::TempDir dir;
    test::FakeSocket socket(dir.file("journal"));
    EXPECT_TRUE(socket.bound());
    const auto result = test::Launched({KELVANE_KILL, "web"}, dir.file("out"), dir.file("err"),
                                       {"KELVANE_PID=" + std::to_string(gone), "KELVANE_START_TIME=1",
                                        "KELVANE_RULE=web", "KELVANE_JOURNAL_SOCKET=" + socket.address()})
                             .wait(std::chrono::minutes(1));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    FieldsById sent;
    collect({socket.next(5s)}, sent);
    return sent;
}

// Each catalog entry explains an entry that is sent, and each entry that is sent has one; an
// entry names only fields its MESSAGE_ID carries, and one about a rule's process names the rule.
TEST(JournalCatalog, EachEntryNamesOnlyTheFieldsItsMessageCarriesAndTheRuleWhereThereIsOne)
{
    outputs::resetOutputHealth();
    FieldsById sent = entriesOfTheWatch();
    sent.merge(entryOfTheKillHelper());
    const auto catalog = catalogEntries();

    std::set<std::string> catalogIds, sentIds;
    for (const auto& [id, text] : catalog)
        catalogIds.insert(id);
    for (const auto& [id, fields] : sent)
        sentIds.insert(id);
    EXPECT_EQ(catalogIds, sentIds);
    EXPECT_EQ(sentIds.count(std::string(ids::kKillResult)), 1u);

    const std::regex placeholder("@([A-Z0-9_]+)@");
    for (const auto& [id, text] : catalog) {
        SCOPED_TRACE(id);
        const std::set<std::string>& fields = sent[id];
        for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it)
            EXPECT_EQ(fields.count((*it)[1]), 1u) << "the catalog names " << (*it)[0] << ", which is not sent";
        if (fields.count("KELVANE_RULE") != 0) {
            EXPECT_NE(text.find("@KELVANE_RULE@"), std::string::npos) << text;
        }
    }
}

// The settings-in-force entries that came to the socket, as (KELVANE_SETTINGS, MESSAGE).
struct InForceEntries {
    test::FakeSocket& socket;
    std::vector<std::pair<std::string, std::string>> got;

    void take()
    {
        for (const std::string& datagram : socket.during(150ms)) {
            const auto fields = test::parseEntry(datagram);
            if (test::field(fields, "MESSAGE_ID") != ids::kSettingsInForce)
                continue;
            EXPECT_EQ(test::field(fields, "PRIORITY"), "6");
            EXPECT_EQ(test::field(fields, "SYSLOG_IDENTIFIER"), "kelvane");
            const std::string kept = test::field(fields, "KELVANE_SETTINGS_KEPT");
            EXPECT_EQ(test::field(fields, "MESSAGE"),
                      (kept == "yes" ? "kept settings in force (the file's can't be used): " : "settings in force: ")
                          + test::field(fields, "KELVANE_SETTINGS"));
            got.emplace_back(test::field(fields, "KELVANE_SETTINGS"), kept);
        }
    }
};

// Over runs of a repeating watch, each with a form of its own and one journal for all: the
// first run's settings are an entry; a run whose settings are the last run's writes none; a
// change, a change back and kept settings in place of the file's each write one.
TEST(JournalSettingsInForce, OneEntryAtTheFirstRunAndAtEachRunWhoseSettingsDiffer)
{
    outputs::resetOutputHealth();
    test::TempDir dir;
    test::FakeSocket socket(dir.file("journal"));
    ASSERT_TRUE(socket.bound());
    Journal journal(socket.address());
    InForceEntries entries{socket, {}};

    const std::string first = "[Config]\ncheck=calc.exe\nanzahl=5\nAbtastrate=100\n"
                              "[Watch:web]\nprogram=/usr/bin/web\n";
    const std::string changed = "[Config]\ncheck=calc.exe\nanzahl=7\nAbtastrate=100\n"
                                "[Watch:web]\nprogram=/usr/bin/web\n";
    struct Run {
        const std::string& ini;
        bool kept;
        bool entry;  // whether the run writes one
    };
    const Run runs[] = {
        {first, false, true},   // the first run
        {first, false, false},  // unchanged
        {changed, false, true},
        {first, false, true},   // changed back
        {first, true, true},    // the same settings, now kept in place of the file's
        {first, true, false},
    };
    const std::string defaultLog = dir.file("kelvane.log");
    std::size_t expected = 0;
    for (const Run& run : runs) {
        test::ScriptedForm scripted;
        scripted.listeners.push_back(&journal);
        scripted.world.add(11, "web");
        Services services{scripted.world, scripted.runner,
                          [&run] { return std::make_unique<TextProfile>(run.ini); }, defaultLog, 0,
                          scripted.listeners};
        services.settingsKept = &run.kept;
        scripted.form = std::make_unique<TForm1>(services);
        scripted.form->create();
        entries.take();
        expected += run.entry ? 1 : 0;
        ASSERT_EQ(entries.got.size(), expected) << run.ini;
        if (run.entry) {
            EXPECT_EQ(entries.got.back().second, run.kept ? "yes" : "no");
        }
    }
    EXPECT_EQ(entries.got[0].first, "rules: [Watch:web] program=/usr/bin/web (hits counted per process); pskill=; "
                                    "check=calc.exe; Protokoll=" + defaultLog
                                        + "; Abtastrate=100; Zyklen=10; anzahl=5; perprocess=0");
    EXPECT_TRUE(test::has(entries.got[1].first, "anzahl=7")) << entries.got[1].first;
    EXPECT_EQ(entries.got[2].first, entries.got[0].first);
}

}  // namespace
}  // namespace kelvane
