/*
 * Holds the updater tool's line format to a table: one line of text in, one parsed event or
 * nothing out. parseCases builds the pairs, and the single test passes each line to
 * UpdaterCLIEvent::parse and compares the result with the expected optional. The rows share no
 * state, so their order does not matter, and a new event or default in parse needs a row of its
 * own. UpdatesPrinters.h supplies the text shown for an event in a failed comparison.
 */
#include "Updates/UpdaterCLIEvent.h"

#include "UpdatesPrinters.h"

#include <gtest/gtest.h>

namespace {

using E = UpdaterCLIEvent;

struct ParseCase {
    const char *name;
    QString line;
    // std::nullopt means the line must yield no event at all, which differs from an event filled
    // with defaults: a bare done line still gives Done with the outcome "Unknown".
    std::optional<UpdaterCLIEvent> expected;
};

// Trimming is not uniform, and the rows pin which texts get it: the knock message "  hi " becomes
// "hi" and the category " Firmware " becomes "Firmware", while the outcome " NoUpdate " keeps its
// blanks and capitals. Likewise the progress state is lower-cased but the error stage is not.
std::vector<ParseCase> parseCases()
{
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    // files_done has to be a whole number that fits: 4.0 reads as 4, 2.5 is refused even on busy,
    // which has no such field, and 1e30 lies far beyond the signed 64-bit limit of about 9.2e18. A
    // null state or progress is treated as if the key were missing, but a null event leaves
    // nothing to parse.
    return {
        {"capitalised knock with blanks around", s("   {\"event\":\"KNOCK\"}\n"), E::Knock{false, std::nullopt}},
        {"knock with ok and a trimmed message", s("{\"event\":\"knock\",\"ok\":true,\"message\":\"  hi \"}"),
         E::Knock{true, s("hi")}},
        {"plain text", s("Starting updater"), std::nullopt},
        {"json array", s("[{\"event\":\"knock\"}]"), std::nullopt},
        {"empty line", s(""), std::nullopt},
        {"object without event", s("{\"ok\":true}"), std::nullopt},
        {"event of the wrong type", s("{\"event\":7}"), std::nullopt},
        {"event null", s("{\"event\":null}"), std::nullopt},
        {"unknown event", s("{\"event\":\"hello\"}"), std::nullopt},
        {"broken json", s("{\"event\":\"knock\""), std::nullopt},
        {"aborted defaults ok to true", s("{\"event\":\"aborted\"}"), E::Aborted{true}},
        {"aborted with ok false", s("{\"event\":\"aborted\",\"ok\":false}"), E::Aborted{false}},
        {"error with a blank message", s("{\"event\":\"error\",\"message\":\"   \"}"),
         E::Error{s("unknown"), s("Unknown updater error")}},
        {"error keeps the stage's capitals", s("{\"event\":\"error\",\"stage\":\"Download\",\"message\":\"x\"}"),
         E::Error{s("Download"), s("x")}},
        {"done without keys", s("{\"event\":\"done\"}"), E::Done{s("Unknown"), false, false}},
        {"done keeps the outcome as sent", s("{\"event\":\"done\",\"outcome\":\" NoUpdate \",\"new_support\":true}"),
         E::Done{s(" NoUpdate "), false, true}},
        {"progress lower-cases the state", s("{\"event\":\"progress\",\"state\":\"Downloading\"}"),
         E::Progress{s("downloading"), {}, {}, {}, {}, {}}},
        {"progress defaults to checking", s("{\"event\":\"progress\"}"), E::Progress{s("checking"), {}, {}, {}, {}, {}}},
        {"progress with every field",
         s("{\"event\":\"progress\",\"state\":\"downloading\",\"progress\":12.5,\"files_done\":3,"
           "\"files_total\":9,\"category\":\" Firmware \",\"speed_kbps\":880}"),
         E::Progress{s("downloading"), 12.5, 3, 9, s("Firmware"), 880.0}},
        {"blank category is absent", s("{\"event\":\"status\",\"category\":\"  \"}"),
         E::Status{s("unknown"), {}, {}, std::nullopt}},
        {"state defaults to idle", s("{\"event\":\"state\"}"), E::State{s("idle"), {}}},
        {"null counts as absent", s("{\"event\":\"state\",\"state\":null,\"progress\":null}"), E::State{s("idle"), {}}},
        {"busy defaults to checking", s("{\"event\":\"busy\"}"), E::Busy{s("checking")}},
        {"checked with blank errors", s("{\"event\":\"checked\",\"software_success\":true,\"software_error\":\" \","
                                        "\"support_error\":\" down \"}"),
         E::Checked{true, false, false, false, std::nullopt, s("down")}},
        {"unlisted keys are ignored", s("{\"event\":\"busy\",\"files_done\":null,\"extra\":[1,2]}"),
         E::Busy{s("checking")}},
        {"keys are case-sensitive", s("{\"event\":\"state\",\"Progress\":\"50\"}"), E::State{s("idle"), {}}},
        {"whole number written with a fraction part", s("{\"event\":\"progress\",\"files_done\":4.0}"),
         E::Progress{s("checking"), {}, 4, {}, {}, {}}},
        // A listed key of the wrong type spoils the line, whatever the event.
        {"progress as a string", s("{\"event\":\"state\",\"progress\":\"50\"}"), std::nullopt},
        {"fractional files_done on busy", s("{\"event\":\"busy\",\"files_done\":2.5}"), std::nullopt},
        {"files_total as a string", s("{\"event\":\"progress\",\"files_total\":\"9\"}"), std::nullopt},
        {"ok as a number", s("{\"event\":\"knock\",\"ok\":1}"), std::nullopt},
        {"new_support as a string", s("{\"event\":\"done\",\"new_support\":\"true\"}"), std::nullopt},
        {"message as a number", s("{\"event\":\"error\",\"message\":5}"), std::nullopt},
        {"state as a bool on an unrelated event", s("{\"event\":\"aborted\",\"state\":true}"), std::nullopt},
        {"speed as an object", s("{\"event\":\"status\",\"speed_kbps\":{}}"), std::nullopt},
        {"files_done beyond 64 bits", s("{\"event\":\"progress\",\"files_done\":1e30}"), std::nullopt},
    };
}

TEST(UpdaterCLIEventParse, EveryEdgeOfTheLineFormat)
{
    for (const ParseCase &c : parseCases()) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. Two empty
        // optionals compare equal and an empty one never equals an event, so this one comparison
        // covers both refused and accepted lines.
        EXPECT_EQ(UpdaterCLIEvent::parse(c.line), c.expected);
    }
}

} // namespace
