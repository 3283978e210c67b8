// Windows dialog filters turned into extensions, MIME types and Qt name
// filters for the host's file panels.
#include "Foundation/FileDialogFilterParser.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

// Lists are compared as one string, such as "[txt, csv]", so that a failed expectation prints both
// in readable form.
std::string show(const QStringList &list)
{
    return ("[" + list.join(", ") + "]").toStdString();
}

TEST(FileDialogFilterParser, PatternsBecomeLowerCaseExtensionsOrAnyFile)
{
    struct Case { QStringList specs; QStringList extensions; bool anyFile; };
    // A leading "*." is dropped and the rest kept whole, so "*.tar.gz" gives "tar.gz", while a
    // plain name such as "archive.tar.gz" gives only what follows its last dot, "gz". Duplicates
    // that differ in case collapse into the first. Specs that yield no extension at all, even an
    // empty list, allow any file, and "*.*" beside "*.txt" sets the flag without losing "txt".
    const Case cases[] = {
        {{"*.TXT;*.txt; *.csv "}, {"txt", "csv"}, false},
        {{"*.*"}, {}, true},
        {{"*"}, {}, true},
        {{"*.txt", "*.*"}, {"txt"}, true},
        {{".CSV", "log", "archive.tar.gz", "*.tar.gz"}, {"csv", "log", "gz", "tar.gz"}, false},
        {{"*."}, {}, true},
        {{"name."}, {}, true},
        {{";;"}, {}, true},
        {{" ; \t;"}, {}, true},
        {{}, {}, true},
        {{"*.map;*.MAP", "*.bin;*.map"}, {"map", "bin"}, false},
    };
    for (const Case &c : cases) {
        const ParsedFileDialogFilter parsed = FileDialogFilterParser::parse({"Maps", c.specs});
        EXPECT_EQ(parsed.name, "Maps");
        EXPECT_EQ(show(parsed.extensions), show(c.extensions)) << "for " << show(c.specs);
        EXPECT_EQ(parsed.allowsAnyFile, c.anyFile) << "for " << show(c.specs);
    }
}

TEST(FileDialogFilterParser, ContentTypesAreTheKnownMimeTypesOfTheExtensions)
{
    // "CSV" and "csv" lead to one text/csv, and the extension without a known type is left out and
    // does not spoil the others.
    const ParsedFileDialogFilter known{"Data", {"txt", "CSV", "csv", "tar.gz", "zzqq-unknown"}, false};
    EXPECT_EQ(show(known.contentTypes()), show({"text/plain", "text/csv", "application/x-compressed-tar"}));

    // Once any file is allowed the types stay empty although txt has one, since a list would
    // narrow the choice.
    const ParsedFileDialogFilter anyFile{"All", {"txt"}, true};
    EXPECT_TRUE(anyFile.contentTypes().isEmpty());

    const ParsedFileDialogFilter onlyUnknown{"Odd", {"zzqq-unknown"}, false};
    EXPECT_TRUE(onlyUnknown.contentTypes().isEmpty());
}

TEST(FileDialogFilterParser, NameFilterListsThePatternsForTheQtDialog)
{
    EXPECT_EQ(FileDialogFilterParser::parse({"Maps", {"*.map;*.BIN"}}).nameFilter(), "Maps (*.map *.bin)");
    EXPECT_EQ(FileDialogFilterParser::parse({"All files", {"*.*"}}).nameFilter(), "All files (*)");
}

TEST(FileDialogFilter, DecodesOnlyObjectsWithBothKeysOfTheRightTypes)
{
    auto decode = [](const char *json) {
        return FileDialogFilter::fromJson(QJsonDocument::fromJson(json).object());
    };
    const std::optional<FileDialogFilter> ok = decode(R"({"name":"Logs","specs":["*.csv;*.log","*.txt"]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (FileDialogFilter{"Logs", {"*.csv;*.log", "*.txt"}}));
    EXPECT_EQ(FileDialogFilter::fromJson(ok->toJson()), ok);

    // In turn: no specs, no name, a name that is a number, specs that are a string, and a list
    // with one number in it, which is refused as a whole and not trimmed to its valid entry.
    for (const char *bad : {R"({"name":"Logs"})", R"({"specs":["*.csv"]})", R"({"name":1,"specs":[]})",
                            R"({"name":"Logs","specs":"*.csv"})", R"({"name":"Logs","specs":["*.csv",2]})"})
        EXPECT_FALSE(decode(bad)) << bad;
}

} // namespace
