// Every input of the fuzzer's corpus against the results recorded for it
// (fuzz/corpus-results.json): the whole snapshot with the text as either hive,
// with and without Wine's first line before it, and every reader over the raw
// text. The corpus holds real hives' sections, every kind of line break and
// white space, non-ASCII and broken UTF-8, and what the fuzzer found; a faster
// reading must give exactly what the recorded one gave.
//
// ORVANE_WRITE_CORPUS_RESULTS=1 writes the file from the build under test
// instead of comparing, for inputs added to the corpus.
#include "Foundation/OfflineRegistrySnapshot.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// A whole snapshot of a text without this line is empty, so each input is also tried with it in
// front; only then do its sections reach the snapshot.
const QByteArray kHiveFirstLine = QByteArrayLiteral("WINE REGISTRY Version 2\n");

QJsonValue json(const std::optional<qint64> &v)
{
    // Decimal text keeps all 64 bits, which a JSON number read as a double would not. Null means
    // absent and stays distinct from "0".
    return v ? QJsonValue(QString::number(*v)) : QJsonValue(QJsonValue::Null);
}

QJsonValue json(const std::optional<QString> &v)
{
    // An empty string is a value that was present; only an absent one becomes null.
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QJsonValue json(const std::optional<QByteArrayView> &v)
{
    // Hex, because the bytes may be broken UTF-8 and a JSON string would replace them: a lone byte
    // ff is recorded as "ff".
    return v ? QJsonValue(QString::fromLatin1(v->toByteArray().toHex())) : QJsonValue(QJsonValue::Null);
}

QJsonArray snapshotJson(const OfflineRegistrySnapshot &s)
{
    const auto &d = s.displayFontState;
    const auto &p = s.dialogPolicyState;
    const auto &f = s.nativeFileDialogState;
    const auto &g = s.dotNetGcEnvState;
    // The values are known by position alone, so adding, removing or moving one changes the
    // results of every input and the results file has to be written again.
    return {json(s.dotNet48Release), s.updaterInstalled, s.lsaPackageState.hasLocalAuth,
            s.lsaPackageState.hasMSV1_0, json(g.dotnetGcConcurrent), json(g.complusGcConcurrent),
            json(g.dotnetUseWindowsThreadPool), d.hasSegoeUISubstitute, d.hasMSSansSerifSubstitute,
            json(d.logPixels), json(d.setupLogPixels), json(d.fontSmoothingType), json(p.showCrashDialog),
            json(p.aeDebugAuto), json(p.aeDebugDebugger), p.mshtmlDisabled, p.winemenubuilderDisabled,
            p.winebusSDLDisabled, f.open64Registered, f.save64Registered, f.open32Registered, f.save32Registered};
}

QJsonObject readersJson(QByteArrayView text)
{
    using S = OfflineRegistrySnapshot;
    // The readers get the raw text directly, without the check for a usable hive, so inputs with
    // broken UTF-8 or no first line still exercise them.
    const LsaPackageState lsa = S::parseSystemRegLsa(text);
    const DotNetGcEnvState gc = S::parseSystemRegDotNetGcEnv(text);
    const S::FontSubstitutes fonts = S::parseSystemRegFontSubstitutes(text);
    const S::UserDisplaySettings display = S::parseUserRegDisplaySettings(text);
    const S::AeDebugValues aeDebug = S::parseSystemRegAeDebug(text);
    const S::UserWineDialogs dialogs = S::parseUserRegWineDialogs(text);
    const NativeFileDialogState fileDialog = S::parseSystemRegNativeFileDialog(text);
    // Note that "display" lists setupLogPixels before logPixels, the other way round from
    // snapshotJson. "usable" needs the extra test for emptiness, since for an empty text both
    // sizes are 0 and would agree.
    return {
        {"usable", S::usableHiveText(text).size() == text.size() && !text.isEmpty()},
        {"dotNetRelease", json(S::parseSystemRegDotNetRelease(text))},
        {"updater", S::parseSystemRegUpdaterInstalled(text)},
        {"lsa", QJsonArray{lsa.hasLocalAuth, lsa.hasMSV1_0}},
        {"gcEnv", QJsonArray{json(gc.dotnetGcConcurrent), json(gc.complusGcConcurrent),
                             json(gc.dotnetUseWindowsThreadPool)}},
        {"fonts", QJsonArray{json(fonts.segoeUI), json(fonts.msSansSerif)}},
        {"display", QJsonArray{json(display.setupLogPixels), json(display.logPixels), json(display.fontSmoothingType)}},
        {"aeDebug", QJsonArray{json(aeDebug.autoValue), json(aeDebug.debugger)}},
        {"wineDialogs", QJsonArray{json(dialogs.showCrashDialog), dialogs.mshtmlDisabled, dialogs.winemenubuilderDisabled}},
        {"winebus", S::parseSystemRegWinebusSDLDisabled(text)},
        {"fileDialog", QJsonArray{fileDialog.open64Registered, fileDialog.save64Registered, fileDialog.open32Registered,
                                  fileDialog.save32Registered}},
        {"stringValueAuto", json(S::parseRegStringValue(text, "Auto"))},
        {"dwordNumber", json(S::parseRegDWORDNumber(text))},
    };
}

QJsonObject resultsOf(const QByteArray &input)
{
    const QByteArray withFirstLine = kHiveFirstLine + input;
    // The other hive is left empty each time, so whatever a snapshot reports comes from the input
    // in that one role.
    return {
        {"asSystem", snapshotJson(OfflineRegistrySnapshot::fromHiveTexts(input, {}))},
        {"asUser", snapshotJson(OfflineRegistrySnapshot::fromHiveTexts({}, input))},
        {"asSystemWithFirstLine", snapshotJson(OfflineRegistrySnapshot::fromHiveTexts(withFirstLine, {}))},
        {"asUserWithFirstLine", snapshotJson(OfflineRegistrySnapshot::fromHiveTexts({}, withFirstLine))},
        {"readers", readersJson(input)},
        {"readersWithFirstLine", readersJson(withFirstLine)},
    };
}

} // namespace

TEST(RegistrySnapshotCorpus, EveryInputGivesItsRecordedResults)
{
    const QDir corpus(QStringLiteral(REGISTRY_SNAPSHOT_CORPUS));
    const QString resultsPath = QStringLiteral(REGISTRY_SNAPSHOT_CORPUS_RESULTS);
    const QStringList names = corpus.entryList(QDir::Files, QDir::Name);
    // A wrong corpus path lists no files, and the loops below would then pass without comparing
    // anything.
    ASSERT_GE(names.size(), 20);

    QJsonObject found;
    for (const QString &name : names)
        found.insert(name, resultsOf(TempDir::readFile(corpus.filePath(name))));

    if (qEnvironmentVariableIsSet("ORVANE_WRITE_CORPUS_RESULTS")) {
        // One line per input, so a change shows as the lines of its inputs.
        QByteArray text = "{\n";
        for (const QString &name : names) {
            // Each input becomes an object of one member, {"name":{...}}, and loses its first and
            // last character. What is left, "name":{...}, is a member line of the outer object.
            text += QJsonDocument(QJsonObject{{name, found.value(name)}}).toJson(QJsonDocument::Compact).chopped(1).sliced(1);
            // JSON allows no comma after the last member. File names in one folder are distinct,
            // so comparing with the last name finds the last line.
            text += name == names.back() ? "\n" : ",\n";
        }
        text += "}\n";
        QFile out(resultsPath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(text);
        // Ends the test here, reported as skipped, so a writing run is not mistaken for a
        // comparison that passed.
        GTEST_SKIP() << "wrote " << resultsPath.toStdString();
    }

    // Text that is not valid JSON gives an empty object, which the comparison of the keys then
    // reports.
    const QJsonObject recorded = QJsonDocument::fromJson(TempDir::readFile(resultsPath)).object();
    // Catches both an input that has no recorded results yet and a record whose input is gone.
    EXPECT_EQ(QStringList(recorded.keys()), QStringList(found.keys()));
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        // QJsonObject keeps its members sorted by key, so equal objects give equal text whatever
        // their order in the file, and a failure prints readable JSON.
        EXPECT_EQ(QString::fromUtf8(QJsonDocument(found.value(name).toObject()).toJson(QJsonDocument::Compact)),
                  QString::fromUtf8(QJsonDocument(recorded.value(name).toObject()).toJson(QJsonDocument::Compact)));
    }
}
