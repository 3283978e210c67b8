// The DLL's request writer and answer parser, built natively: the lines they
// make and read must be the protocol's golden lines byte for byte, and
// whatever the host (or anything on the port) sends must end in a clean
// answer or a clean failure.
#include "FileDialogGolden.h"
#include "cvn_fd_config.h"
#include "cvn_fd_json.h"
#include "fd_golden_requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The pointer is only recast, not copied, so the text has to outlive every view that refers to it.
const cvn_fd_wchar *W(const char16_t *text)
{
    return reinterpret_cast<const cvn_fd_wchar *>(text);
}

// Gives calloc the one-argument shape that the heap table takes.
void *nativeAllocZeroed(size_t bytes)
{
    return std::calloc(1, bytes);
}

// The same table goes to the parser and to cvn_fd_answer_free, so blocks are released by the
// allocator family that made them.
const cvn_fd_heap kNativeHeap = {nativeAllocZeroed, std::realloc, std::free};

// A failed build comes back as a marker text that matches no expected line, so the comparison in
// the calling test fails and shows it.
std::string requestLine(const cvn_fd_request_view &view)
{
    string_builder line;
    if (!cvn_fd_build_request_line(&view, &line))
        return "<out of memory>";
    // Copied by length and before the builder is freed, so a zero byte inside the line would show
    // up as a difference.
    std::string text(line.data, line.length);
    cvn_fd_sb_free(&line);
    return text;
}

// What the parser made of an answer, with the paths as UTF-16 text.
struct Parsed {
    bool ok = false;
    // 1 for ok, 2 for cancelled, 3 for error and for an unknown word such as "maybe".
    int status = 0;
    std::vector<std::u16string> paths;
    // Empty when the answer gave no usable number, which is distinct from a given 0.
    std::optional<uint32_t> filterIndex;
};

// Copies the answer into owning types before freeing it. The copy and the free also run after a
// failed parse, so a failure has to leave the answer in a state that can be walked and released.
Parsed parse(const std::string &text)
{
    cvn_fd_answer answer{};
    Parsed parsed;
    parsed.ok = cvn_fd_parse_response_json(text.data(), text.size(), &kNativeHeap, &answer) != 0;
    parsed.status = answer.status;
    for (uint32_t i = 0; i < answer.count; i++)
        parsed.paths.emplace_back(reinterpret_cast<const char16_t *>(answer.paths[i]));
    if (answer.hasFilterIndex)
        parsed.filterIndex = answer.filterIndex;
    cvn_fd_answer_free(&answer, &kNativeHeap);
    // Freeing must also reset the answer, so no stale pointer or count is left behind for a later
    // reader.
    EXPECT_EQ(answer.paths, nullptr);
    EXPECT_EQ(answer.count, 0u);
    return parsed;
}

// Text for the failure message, such as "ok status=1 paths=2 index=none".
std::string describe(const Parsed &parsed)
{
    std::string text = parsed.ok ? "ok" : "failed";
    text += " status=" + std::to_string(parsed.status) + " paths=" + std::to_string(parsed.paths.size());
    text += " index=" + (parsed.filterIndex ? std::to_string(*parsed.filterIndex) : std::string("none"));
    return text;
}

void expectParsed(const std::string &text, const Parsed &expected)
{
    SCOPED_TRACE(text);
    const Parsed parsed = parse(text);
    EXPECT_EQ(parsed.ok, expected.ok) << describe(parsed);
    // After an expected failure only the result flag counts; whatever status or paths the parser
    // had gathered by then is not compared.
    if (!expected.ok)
        return;
    EXPECT_EQ(parsed.status, expected.status);
    EXPECT_EQ(parsed.paths, expected.paths);
    EXPECT_EQ(parsed.filterIndex, expected.filterIndex);
}

// Its ok flag is false by default, and expectParsed looks at nothing else in it.
const Parsed kFailed{};

Parsed answer(int status, std::vector<std::u16string> paths, std::optional<uint32_t> index)
{
    return Parsed{true, status, std::move(paths), index};
}

// The meaning of every answer line of the golden file, by its name.
std::optional<Parsed> goldenAnswerMeaning(const std::string &name)
{
    if (name == "answer.ok-one")
        return answer(1, {u"C:\\users\\tuner\\Documents\\base.map"}, 1);
    if (name == "answer.ok-two")
        return answer(1, {u"Z:\\home\\tuner\\Karten\\\u00e4.map", u"Z:\\home\\tuner\\a/b.map"}, 0);
    if (name == "answer.cancelled")
        return answer(2, {}, 2);
    if (name == "answer.error")
        return answer(3, {}, 0);
    if (name == "answer-in.reordered")
        return answer(1, {u"C:\\x.map"}, 3);
    if (name == "answer-in.surrogate-pair")
        return answer(1, {u"C:\\\U0001F600.map"}, 0);
    // A negative index is dropped as if it were absent, and the answer itself stays valid.
    if (name == "answer-in.negative-index")
        return answer(1, {u"C:\\x.map"}, std::nullopt);
    if (name == "answer-in.null-paths")
        return answer(2, {}, 0);
    // An answer without a status string is no answer at all, whatever else it holds.
    if (name == "answer-in.no-status" || name == "answer-in.status-number" || name == "answer-in.empty-object")
        return kFailed;
    // An unknown name differs from an expected failure: the caller fails the test on it, so a new
    // golden line cannot go in without a meaning here.
    return std::nullopt;
}

TEST(FileDialogGoldenLines, EveryRequestLineIsWhatTheWriterMakesOfItsRecord)
{
    int requests = 0;
    for (const GoldenLine &golden : readGoldenLines()) {
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test.
        if (golden.name.rfind("request.", 0) != 0)
            continue;
        SCOPED_TRACE(golden.name);
        // The 8 characters of "request." are cut off; the rest is the key of the record.
        const cvn_fd_request_view *view = fd_golden_request(golden.name.substr(8).c_str());
        ASSERT_NE(view, nullptr) << "no record for this request line";
        // The writer ends its line with a line feed, which reading the golden file has stripped.
        EXPECT_EQ(requestLine(*view), golden.line + "\n");
        requests++;
    }
    // A lower bound, so the test cannot pass by finding no request entries to compare.
    EXPECT_GE(requests, 4);
}

TEST(FileDialogGoldenLines, EveryAnswerLineParsesToWhatItsNameMeans)
{
    int answers = 0;
    for (const GoldenLine &golden : readGoldenLines()) {
        // Without a dot the prefix covers both the "answer." and the "answer-in." entries.
        if (golden.name.rfind("answer", 0) != 0)
            continue;
        SCOPED_TRACE(golden.name);
        const std::optional<Parsed> meaning = goldenAnswerMeaning(golden.name);
        ASSERT_TRUE(meaning) << "no expectation for this answer line";
        // The host ends its line with a line feed; a closed connection may
        // end it without one.
        expectParsed(golden.line + "\n", *meaning);
        expectParsed(golden.line, *meaning);
        answers++;
    }
    // Eleven names have a meaning above, so losing one of their entries from the file fails here.
    EXPECT_GE(answers, 11);
}

// --- writer ------------------------------------------------------------------

std::string titleMember(const char16_t *title)
{
    // The members not set here stay zero, so the writer also has to cope with null strings and an
    // empty filter list.
    cvn_fd_request_view view{};
    view.token = "t";
    view.title = title ? W(title) : nullptr;
    const std::string line = requestLine(view);
    // 9 is the length of the searched text, so start is the first byte of the value. The cut
    // relies on okLabel following title directly.
    const size_t start = line.find(",\"title\":") + 9;
    return line.substr(start, line.find(",\"okLabel\":") - start);
}

TEST(FileDialogRequestWriter, EscapesEveryStringByteByByte)
{
    // A null title is written as null, an empty one as an empty string. The slash and 0x7f go out
    // unescaped, while control characters without a short escape take the four-digit form. The
    // literals are split before "b" because it would otherwise be read as another hex digit.
    const struct {
        const char16_t *title;
        std::string written;
    } cases[] = {
        {nullptr, "null"},
        {u"", "\"\""},
        {u"q\" b\\ s/", "\"q\\\" b\\\\ s/\""},
        {u"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {u"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
        {u"\u00e9\u20ac", "\"\xc3\xa9\xe2\x82\xac\""},
        {u"\U0001F600", "\"\xf0\x9f\x98\x80\""},
        // Unpaired surrogates become U+FFFD, as the system conversion does.
        {u"a\xd83d" "b", "\"a\xef\xbf\xbd" "b\""},
        {u"\xde00", "\"\xef\xbf\xbd\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(titleMember(c.title), c.written);
    }
}

TEST(FileDialogRequestWriter, SplitsPatternListsAndNeverWritesANullFilterName)
{
    // A null pattern list means every file, but one that is empty or holds only separators gives
    // no patterns. Otherwise blanks around a pattern are trimmed, empty pieces vanish and case is
    // kept: " *.a ;\t*.B\t;;*.c" yields *.a, *.B and *.c.
    const struct {
        const char16_t *name;
        const char16_t *spec;
        std::string written;
    } cases[] = {
        {u"A", nullptr, "{\"name\":\"A\",\"specs\":[\"*.*\"]}"},
        {u"A", u"", "{\"name\":\"A\",\"specs\":[]}"},
        {u"A", u" ; ;\t;", "{\"name\":\"A\",\"specs\":[]}"},
        {u"A", u" *.a ;\t*.B\t;;*.c", "{\"name\":\"A\",\"specs\":[\"*.a\",\"*.B\",\"*.c\"]}"},
        {u"A", u"*.\"x\";*.\u00e9", "{\"name\":\"A\",\"specs\":[\"*.\\\"x\\\"\",\"*.\xc3\xa9\"]}"},
        {nullptr, u"*.a", "{\"name\":\"\",\"specs\":[\"*.a\"]}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        // The view only points at this filter, so it has to live until the line is built.
        const cvn_fd_filter_spec filter{c.name ? W(c.name) : nullptr, c.spec ? W(c.spec) : nullptr};
        cvn_fd_request_view view{};
        view.filters = &filter;
        view.filterCount = 1;
        const std::string line = requestLine(view);
        // Searching up to the closing brace and line feed also proves that the filters and the
        // index are the last members.
        EXPECT_NE(line.find(",\"filters\":[" + c.written + "],\"filterIndex\":0}\n"), std::string::npos) << line;
    }
}

TEST(FileDialogRequestWriter, GrowsPastTheFirstBufferAndKeepsTheLargestIndex)
{
    const std::u16string longTitle(100000, u'x');
    cvn_fd_request_view view{};
    view.token = "t";
    view.title = W(longTitle.c_str());
    // Has to come out as 4294967295; formatting it as a signed number would give -1.
    view.filterIndex = UINT32_MAX;
    const std::string line = requestLine(view);
    EXPECT_NE(line.find("\"title\":\"" + std::string(100000, 'x') + "\","), std::string::npos);
    EXPECT_TRUE(line.ends_with(",\"filters\":[],\"filterIndex\":4294967295}\n")) << line.substr(line.size() - 60);
}

TEST(FileDialogStringBuilder, GrowsFrom512ByDoubling)
{
    string_builder sb{};
    // Even an empty append allocates and terminates, so data is a valid empty string afterwards.
    cvn_fd_sb_append(&sb, "", 0);
    EXPECT_EQ(sb.capacity, 512u);
    EXPECT_STREQ(sb.data, "");
    const std::string chunk(600, 'a');
    // 600 bytes do not fit into 512, and one doubling to 1024 is enough.
    cvn_fd_sb_append(&sb, chunk.data(), chunk.size());
    EXPECT_EQ(sb.capacity, 1024u);
    // 3600 bytes in total need two doublings in a single append: 1024 to 2048 to 4096.
    cvn_fd_sb_append(&sb, std::string(3000, 'b').data(), 3000);
    EXPECT_EQ(sb.capacity, 4096u);
    EXPECT_EQ(sb.length, 3600u);
    EXPECT_EQ(sb.data[sb.length], '\0');
    cvn_fd_sb_free(&sb);
}

// --- parser ------------------------------------------------------------------

TEST(FileDialogAnswerParser, ReadsTheMembersItKnowsAndSkipsTheRest)
{
    // Only the status is required. A filterIndex or paths member of the wrong type is ignored,
    // repeated paths members add up, and unknown values are skipped, even a bare word such as tru.
    // The "]" inside a string must not end the skipped array. Text after the closing brace is not
    // looked at, but a wrong element inside paths fails the whole answer.
    const struct {
        std::string text;
        Parsed parsed;
    } cases[] = {
        {"{\"status\":\"ok\"}", answer(1, {}, std::nullopt)},
        {" \r\n\t{ \"status\" : \"cancelled\" , \"paths\" : [ ] } trailing", answer(2, {}, std::nullopt)},
        {"{\"status\":\"maybe\",\"filterIndex\":12}", answer(3, {}, 12)},
        {"{\"status\":\"ok\",\"filterIndex\":null}", answer(1, {}, std::nullopt)},
        {"{\"status\":\"ok\",\"filterIndex\":\"2\"}", answer(1, {}, std::nullopt)},
        {"{\"status\":\"ok\",\"paths\":\"C:\\\\x\"}", answer(1, {}, std::nullopt)},
        {"{\"x\":[[[{\"y\":{}}]],[],{\"z\":[1,\"]\"]}],\"status\":\"ok\",\"w\":tru}", answer(1, {}, std::nullopt)},
        {"{\"status\":\"ok\",\"paths\":[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\"]}",
         answer(1, {u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h", u"i"}, std::nullopt)},
        {"{\"status\":\"ok\",\"paths\":[\"\"]}", answer(1, {u""}, std::nullopt)},
        {"{\"status\":\"ok\",\"paths\":[\"a\"],\"paths\":[\"b\"]}", answer(1, {u"a", u"b"}, std::nullopt)},
        // A comma as the very last byte ends the answer with what it holds.
        {"{\"status\":\"ok\",", answer(1, {}, std::nullopt)},
        {"{\"filterIndex\":1,", kFailed},
        {"", kFailed},
        {" \n", kFailed},
        {"[]", kFailed},
        {"{", kFailed},
        {"{ \n", kFailed},
        {"{ }", kFailed},
        {"{\"status\":\"ok\"", kFailed},
        {"{\"status\" \"ok\"}", kFailed},
        {"{\"status\":\"ok\";}", kFailed},
        {"{\"status\":null}", kFailed},
        {"{\"status\":\"ok\",\"filterIndex\":12abc}", kFailed},
        {"{\"status\":\"ok\",\"paths\":[\"a\",1]}", kFailed},
        {"{\"status\":\"ok\",\"paths\":[\"a\" \"b\"]}", kFailed},
        {"{\"status\":\"ok\",\"paths\":[\"a\",]}", kFailed},
        {"{\"status\":\"ok\",\"paths\":[\"a\"", kFailed},
        {"{\"status\":\"ok\",\"x\":[1,}", kFailed},
        {"{\"status\":\"ok\",\"x\":{\"a\" 1}}", kFailed},
        {"{\"status\":\"ok\",\"x\":", kFailed},
    };
    for (const auto &c : cases)
        expectParsed(c.text, c.parsed);
}

TEST(FileDialogAnswerParser, DecodesStringEscapesAndUtf8)
{
    // The left side is raw JSON text, escapes included. An unknown escape such as \x just loses
    // its backslash. Replacement counts follow the ill-formed bytes: E2 82 is a valid beginning
    // cut short and gives one U+FFFD, whereas ED A0 80 is invalid from its second byte on and
    // gives three.
    const struct {
        std::string path;
        std::optional<std::u16string> decoded;
    } cases[] = {
        {"C:\\\\a\\/b", u"C:\\a/b"},
        {"\\\"\\b\\f\\n\\r\\t\\x", u"\"\b\f\n\r\tx"},
        {"\\u00e9\\u00E9\\u20ac\\u0041", u"\u00e9\u00e9\u20ac" "A"},
        {"\\ud83d\\ude00", u"\U0001F600"},
        {"\xc3\xa4\x09\x01", u"\u00e4\t\x01"},
        // A lone surrogate is written as its own three bytes, which the
        // UTF-8 conversion then replaces one by one, as it does with every
        // ill-formed sequence.
        {"\\ud83dx", u"\xfffd\xfffd\xfffdx"},
        {"\\ude00", u"\xfffd\xfffd\xfffd"},
        {"\\ud83d\\u0041", u"\xfffd\xfffd\xfffd" "A"},
        {"\xff\xc0\x80", u"\xfffd\xfffd\xfffd"},
        {"\xed\xa0\x80", u"\xfffd\xfffd\xfffd"},
        {"\xe2\x82", u"\xfffd"},
        {"\xf4\x90\x80\x80", u"\xfffd\xfffd\xfffd\xfffd"},
        // A zero would cut the Windows path short, so it is refused.
        {"a\\u0000b", std::nullopt},
        {"\\u12", std::nullopt},
        {"\\u12G4", std::nullopt},
        {"\\ud83d\\u12", std::nullopt},
        {"a\\", std::nullopt},
    };
    for (const auto &c : cases) {
        // The path goes in unescaped, so in the last case its backslash escapes the closing quote;
        // the string then swallows the brackets and runs to the end of the text.
        const std::string text = "{\"status\":\"ok\",\"paths\":[\"" + c.path + "\"]}";
        if (c.decoded)
            expectParsed(text, answer(1, {*c.decoded}, std::nullopt));
        else
            expectParsed(text, kFailed);
    }
    // A string that runs to the end of the text, escape and all.
    expectParsed("{\"status\":\"ok\",\"paths\":[\"a\\", kFailed);
    expectParsed("{\"status\":\"ok\",\"paths\":[\"abc", kFailed);
}

TEST(FileDialogAnswerParser, RefusesNestingTooDeepForTheWorkerStack)
{
    // Forty levels have to be skipped correctly: the status behind them is still read.
    const std::string nested = std::string(40, '[') + std::string(40, ']');
    expectParsed("{\"x\":" + nested + ",\"status\":\"ok\"}", answer(1, {}, std::nullopt));
    // A mebibyte of opening brackets must come back as a failure; descending one call per bracket
    // could exhaust the stack before that.
    expectParsed("{\"x\":" + std::string(1 << 20, '[') + ",\"status\":\"ok\"}", kFailed);
}

TEST(FileDialogAnswerParser, ReadsOnlyTheBytesItIsGiven)
{
    // The answer is not zero-terminated: a parser that looked past its end
    // would see the closing brace here.
    const std::string text = "{\"status\":\"ok\"}";
    cvn_fd_answer answer{};
    // Passes 14 of the 15 bytes, leaving out only the closing brace that lies right behind them in
    // memory.
    EXPECT_FALSE(cvn_fd_parse_response_json(text.data(), text.size() - 1, &kNativeHeap, &answer));
    cvn_fd_answer_free(&answer, &kNativeHeap);
}

// --- the file-type index and the settings ------------------------------------

TEST(FileDialogTypeIndex, StaysWithinTheFileTypes)
{
    // The incoming index counts from 0 and the result from 1, so index 2 of 3 gives 3, and
    // anything larger is held at 3. Without an index or without types the fallback is used, raised
    // to at least 1. With UINT32_MAX, adding one before the limit check would wrap to 0.
    const struct {
        bool hasIndex;
        uint32_t index, count, fallback, expected;
    } cases[] = {
        {false, 0, 3, 2, 2},
        {false, 0, 3, 0, 1},
        {true, 0, 3, 9, 1},
        {true, 2, 3, 9, 3},
        {true, 3, 3, 1, 3},
        {true, UINT32_MAX, 3, 1, 3},
        {true, UINT32_MAX - 1, UINT32_MAX, 1, UINT32_MAX},
        {true, UINT32_MAX, UINT32_MAX, 1, UINT32_MAX},
        {true, 5, 0, 4, 4},
        {true, 5, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.count));
        EXPECT_EQ(cvn_fd_type_index(c.hasIndex, c.index, c.count, c.fallback), c.expected);
    }
}

TEST(FileDialogSettings, OnlyADottedLoopbackAddressIsAHost)
{
    // All of 127.x.x.x counts, but only as four plain decimal numbers up to 255. Leading zeros are
    // refused, since some address readers take them as octal, and so are names, blanks and a
    // trailing line feed.
    const struct {
        const char *text;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},     {"127.1.2.3", true},      {"127.255.255.255", true}, {"127.0.0.0", true},
        {"128.0.0.1", false},    {"10.0.0.1", false},      {"0.0.0.0", false},        {"localhost", false},
        {"", false},             {"127.0.0", false},       {"127.0.0.1.", false},     {"127.0.0.1.5", false},
        {"127.0.0.01", false},   {"0127.0.0.1", false},    {"127.0.0.256", false},    {"127.0.0.1000", false},
        {" 127.0.0.1", false},   {"127.0.0.1 ", false},    {"127..0.1", false},       {"::1", false},
        {"127.0.0.1\n", false},  {"127.0.0.-1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char address[4] = {};
        EXPECT_EQ(cvn_fd_loopback_ipv4(c.text, address) != 0, c.loopback);
    }
    unsigned char address[4] = {};
    ASSERT_TRUE(cvn_fd_loopback_ipv4("127.10.200.3", address));
    // The bytes come out in written order; as ints they print as numbers when the comparison
    // fails.
    EXPECT_EQ(std::vector<int>(address, address + 4), (std::vector<int>{127, 10, 200, 3}));
}

TEST(FileDialogSettings, ReadsThePortLikeAtoiWithoutOverflow)
{
    // Reading stops at the first character that is not a digit, and no digits give 0. Large values
    // are held at 65536 in either direction, one past the highest port, so 70000 stays
    // recognisable as out of range instead of turning into the valid port 65535.
    const struct {
        const char *text;
        int value;
    } cases[] = {
        {"8080", 8080}, {"65535", 65535}, {"0", 0},          {"-5", -5}, {"70000", 65536},
        {"12abc", 12},  {" \t42", 42},    {"+7", 7},         {"abc", 0}, {"", 0},
        {"999999999999999", 65536},       {"-999999999999999", -65536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cvn_fd_port_value(c.text), c.value);
    }
}

} // namespace
