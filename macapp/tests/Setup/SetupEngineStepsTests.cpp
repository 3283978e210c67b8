// Steps 6 to 9 without Wine: the file helpers, the disk checks, and every
// path of the steps that ends before a Wine command runs; and the install
// record that step 2 writes after unpacking a cached installer.
#include "SetupStepsTestAccess.h"

#include "support/RunTask.h"
#include "support/SetupStandIns.h"
#include "support/TempDir.h"
#include "support/TestEnginePackage.h"

#include "Foundation/InstallMetadata.h"
#include "support/FakeDesktopScale.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <limits>

using namespace stepstest;
using Component = TestEnginePackage::Component;

namespace {

QString text(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

// Throws the OrvaneError the task fails with, or fails the test.
template <typename T>
OrvaneError failureOf(QCoro::Task<T> task)
{
    // Only OrvaneError is caught, so another exception type leaves this helper and fails the test
    // by itself. The task's result, if there is one, is thrown away.
    try {
        testsupport::runTask(std::move(task));
    } catch (const OrvaneError &error) {
        return error;
    }
    ADD_FAILURE() << "the task did not fail";
    return OrvaneError(QString(), 0, QString());
}

// A package with a workspace folder that has system32 and syswow64 but no
// Wine in it: enough for every check that comes before a Wine command.
class StepsWithoutWine : public ::testing::Test {
protected:
    // Runs after the members below are initialised, so the package already exists when prefix()
    // asks it for the path. mkpath creates the missing parents, which gives drive_c and windows as
    // well.
    StepsWithoutWine()
    {
        QDir().mkpath(prefix() + QStringLiteral("/drive_c/windows/system32"));
        QDir().mkpath(prefix() + QStringLiteral("/drive_c/windows/syswow64"));
    }

    // Built anew from fields at each call. A test can change fields.wineRoot or
    // fields.fontsDirectory halfway through, and the next config() or engine() sees the change.
    EngineConfig config() const { return EngineConfig(fields); }
    // Returns a new engine each time, while the log store is shared between them. A test that sets
    // a member on the engine, such as installerTrust or desktopScale, has to keep the engine in a
    // variable, because the next call gives one without that setting.
    SetupEngine engine() const { return engineFor(config(), logStore); }
    // Taken from the package and not from fields, so replacing the Wine root or the fonts folder
    // in fields does not move the workspace that the tests plant files in.
    QString prefix() const { return package.config().prefixDirectory(); }
    QString setupLog() const { return logText(config(), QStringLiteral("setup.log")); }
    // Puts a copy of source into the workspace at a path relative to the prefix, creating the
    // folders on the way, and returns the full path. A test also uses it to create Haltech NSP's
    // folder as a side effect.
    QString install(const QString &relative, const QString &source) const
    {
        const QString target = prefix() + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QFile::copy refuses to overwrite, so an earlier copy must go first. Without this, the
        // second install of the syswow64 DLL in the DLL test would fail.
        QFile::remove(target);
        EXPECT_TRUE(QFile::copy(source, target));
        return target;
    }

    // The order of these three members matters: fields is read from package, and logStore takes
    // its folder from fields. Members are initialised in the order of declaration, so moving one
    // up would read another before it is built.
    TestEnginePackage package;
    EngineConfig::Fields fields = package.fields();
    std::shared_ptr<LogStore> logStore = std::make_shared<LogStore>(fields.logsDirectory);
};

// A Wine root of two shell scripts that succeed at everything and change
// nothing: each call is recorded, "reg query" prints the text set by the
// test and "regedit /S" keeps a copy of the file it was given. The
// workspace's registry files stay as they were, so every check after a
// change sees what was there before.
class ScriptedWineRoot {
public:
    // Writes both scripts with the absolute paths of their output files already filled in, so they
    // work from whatever directory and environment the engine starts them in.
    ScriptedWineRoot()
    {
        // Both scripts append to this one file, which keeps the calls of wine and wineserver in
        // their common order.
        const QString calls = m_dir.filePath(QStringLiteral("calls.txt"));
        const QString query = m_dir.filePath(QStringLiteral("reg-query.txt"));
        const QString imported = m_dir.filePath(QStringLiteral("imported.reg"));
        // Only the first two arguments are recorded, so adding any key shows as "wine reg add".
        // For regedit the third argument is a Windows path: sed drops the leading Z: and turns
        // backslashes into slashes, so Z:\tmp\a.reg is copied from /tmp/a.reg. The three paths go
        // into one arg() call, which fills all places in a single pass and leaves a percent sign
        // inside a path alone.
        m_dir.writeExecutable(QStringLiteral("bin/wine"),
                              QStringLiteral("#!/bin/sh\necho \"wine $1 $2\" >> '%1'\n"
                                             "if [ \"$1 $2\" = \"reg query\" ] && [ -f '%2' ]; then cat '%2'; fi\n"
                                             "if [ \"$1\" = regedit ]; then\n"
                                             "  cp \"$(printf '%s' \"$3\" | sed -e 's/^Z://' -e 's#\\\\#/#g')\" '%3'\n"
                                             "fi\n"
                                             "exit 0\n")
                                  .arg(calls, query, imported)
                                  .toUtf8());
        m_dir.writeExecutable(QStringLiteral("bin/wineserver"),
                              QStringLiteral("#!/bin/sh\necho \"wineserver $1\" >> '%1'\nexit 0\n").arg(calls).toUtf8());
    }
    QString root() const { return m_dir.path(); }
    // Until this is called the file does not exist, and "reg query" succeeds while printing
    // nothing.
    void answerRegQuery(const QByteArray &output) const { m_dir.writeFile(QStringLiteral("reg-query.txt"), output); }
    // The text of the last file "regedit /S" imported (UTF-16 with its mark).
    QString lastImport() const
    {
        const QByteArray bytes = TempDir::readFile(m_dir.filePath(QStringLiteral("imported.reg")));
        // The two bytes are the little-endian UTF-16 mark. Anything that does not start with them
        // gives an empty string, so a test that looks for a value in the import fails instead of
        // reading wrong text.
        if (!bytes.startsWith("\xff\xfe"))
            return {};
        // Skips the two mark bytes and halves the rest, because fromUtf16 counts code units and
        // not bytes: a file of 10 bytes holds 4 units.
        return QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData() + 2), (bytes.size() - 2) / 2);
    }
    // The calls in the order they were made, one per entry. Each line ends in a newline, and
    // SkipEmptyParts drops the empty piece after the last one. An empty list means that no Wine
    // command ran.
    QStringList calls() const
    {
        return text(TempDir::readFile(m_dir.filePath(QStringLiteral("calls.txt")))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    TempDir m_dir;
};

} // namespace

// ---- file helpers ----

TEST(SetupFileHelpers, Sha256HexIsTheLowerCaseDigestOfTheWholeFile)
{
    TempDir dir;
    EXPECT_EQ(SetupEngine::sha256Hex(dir.writeFile(QStringLiteral("abc"), "abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // An empty file can be read, so it has a digest, the one of zero bytes. Only a file that
    // cannot be read gives nullopt.
    EXPECT_EQ(SetupEngine::sha256Hex(dir.writeFile(QStringLiteral("empty"))),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

    // Several mebibytes, so a reader that stops at a buffer's end shows.
    QByteArray large;
    // The 17 extra bytes keep the size from being a multiple of a usual buffer size, so the last
    // read is a short one. The pattern repeats every 251 bytes, which does not line up with
    // buffers sized in powers of two, so a block skipped or read twice changes the digest.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
        large.append(static_cast<char>(i * 31 % 251));
    const QString largePath = dir.writeFile(QStringLiteral("large.bin"), large);
    EXPECT_EQ(SetupEngine::sha256Hex(largePath),
              text(QCryptographicHash::hash(large, QCryptographicHash::Sha256).toHex()));

    // The three paths from here on cannot be read as files: one is missing, one is a folder and
    // one is a link to nothing. Each must give nullopt and not the digest of an empty file.
    EXPECT_EQ(SetupEngine::sha256Hex(dir.filePath(QStringLiteral("missing"))), std::nullopt);
    EXPECT_EQ(SetupEngine::sha256Hex(dir.makeDir(QStringLiteral("folder"))), std::nullopt);
    QFile::link(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("dangling")));
    EXPECT_EQ(SetupEngine::sha256Hex(dir.filePath(QStringLiteral("dangling"))), std::nullopt);
}

// The pairs where neither side can be read matter most. Both digests are then nullopt, and two
// empty optionals compare as equal, so a plain comparison would report two missing files as a
// match.
TEST(SetupFileHelpers, FilesMatchOnlyWhenBothCanBeReadAndAgree)
{
    TempDir dir;
    const QString a = dir.writeFile(QStringLiteral("a"), "same bytes");
    const QString b = dir.writeFile(QStringLiteral("b"), "same bytes");
    const QString c = dir.writeFile(QStringLiteral("c"), "other bytes");
    const QString missing = dir.filePath(QStringLiteral("missing"));
    const QString folder = dir.makeDir(QStringLiteral("folder"));
    const QString otherFolder = dir.makeDir(QStringLiteral("other-folder"));

    struct Case {
        QString first, second;
        bool match;
    };
    const Case cases[] = {
        {a, a, true}, {a, b, true}, {a, c, false}, {a, missing, false}, {missing, a, false},
        {missing, missing, false}, {folder, otherFolder, false}, {folder, a, false},
    };
    // The loop variable hides the path c declared above. The table was filled before the loop, so
    // its entries still hold the path.
    for (const Case &c : cases)
        EXPECT_EQ(SetupEngine::filesMatchSHA256(c.first, c.second), c.match)
            << c.first.toStdString() << " vs " << c.second.toStdString();
}

TEST(SetupFileHelpers, ReplaceFileCopiesOntoAMissingTargetAndOverAnExistingOne)
{
    TempDir dir;
    const QString source = dir.writeFile(QStringLiteral("package/FTD2XX.dll"), "new shim");
    const QString target = dir.filePath(QStringLiteral("nsp/FTD2XX.dll"));
    // The target's folder has to exist before the call, as replaceFile does not create it; the
    // test of failed copies below holds it to that.
    dir.makeDir(QStringLiteral("nsp"));

    SetupEngine::replaceFile(target, source);
    EXPECT_EQ(TempDir::readFile(target), "new shim");

    // The old content is longer than the new, so writing over it without cutting the file would
    // leave a tail of old bytes that the comparison shows.
    dir.writeFile(QStringLiteral("nsp/FTD2XX.dll"), "old shim, longer than the new one");
    SetupEngine::replaceFile(target, source);
    EXPECT_EQ(TempDir::readFile(target), "new shim");
    // Hidden entries are listed too, so a temporary file left beside the target would be found
    // even if its name began with a dot.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("nsp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("FTD2XX.dll")});
}

// Reading the target alone cannot tell the two outcomes apart, because a copy written through the
// link also reads back as the shipped font. The test therefore checks that the link is gone and
// that the file it pointed to kept its bytes.
TEST(SetupFileHelpers, ReplaceFileReplacesALinkInsteadOfWritingThroughIt)
{
    TempDir dir;
    const QString source = dir.writeFile(QStringLiteral("package/cvnsansui.ttf"), "shipped font");
    const QString elsewhere = dir.writeFile(QStringLiteral("system-fonts/cvnsansui.ttf"), "a font outside");
    dir.makeDir(QStringLiteral("Fonts"));
    const QString target = dir.filePath(QStringLiteral("Fonts/cvnsansui.ttf"));
    ASSERT_TRUE(QFile::link(elsewhere, target));

    SetupEngine::replaceFile(target, source);
    EXPECT_FALSE(QFileInfo(target).isSymLink());
    EXPECT_EQ(TempDir::readFile(target), "shipped font");
    EXPECT_EQ(TempDir::readFile(elsewhere), "a font outside");
}

TEST(SetupFileHelpers, AFailedCopyLeavesTheOldFileInPlace)
{
    TempDir dir;
    const QString target = dir.writeFile(QStringLiteral("nsp/FTD2XX.dll"), "old shim");
    // A folder that bears the DLL's name: the source exists but cannot be copied as a file, which
    // is another way to fail than the missing source.
    const QString folderSource = dir.makeDir(QStringLiteral("package/FTD2XX.dll"));
    const QStringList sources = {dir.filePath(QStringLiteral("package/missing.dll")), folderSource};

    // The same target serves both rounds, so the old content must survive the first failure for
    // the second round to start from it.
    for (const QString &source : sources) {
        EXPECT_THROW(SetupEngine::replaceFile(target, source), OrvaneError) << source.toStdString();
        EXPECT_EQ(TempDir::readFile(target), "old shim") << source.toStdString();
        // No half-written copy is left beside it either.
        EXPECT_EQ(QDir(dir.filePath(QStringLiteral("nsp")))
                      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("FTD2XX.dll")});
    }

    // A target folder that is missing fails too; nothing is created.
    const QString source = dir.writeFile(QStringLiteral("package/real.dll"), "new");
    EXPECT_THROW(SetupEngine::replaceFile(dir.filePath(QStringLiteral("absent/FTD2XX.dll")), source), OrvaneError);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("absent"))));
}

// ---- font list ----

TEST_F(StepsWithoutWine, BundledFontsAreTheTtfEntriesOfTheFontsFolderInPlainNameOrder)
{
    TempDir fonts;
    for (const QString &name : {QStringLiteral("b.ttf"), QStringLiteral("a.ttf"), QStringLiteral("A.TTF"),
                                QStringLiteral("c.otf"), QStringLiteral("readme.txt"), QStringLiteral("font.ttf.bak"),
                                QStringLiteral(".ttf")})
        fonts.writeFile(name, "font");
    // A font in a subfolder must not be listed, since only the entries of the folder itself count.
    fonts.writeFile(QStringLiteral("nested/d.ttf"), "font");
    fields.fontsDirectory = fonts.path();

    // The extension matches in either case, but the order is by plain character value: "A" is 0x41
    // and "a" is 0x61, so A.TTF comes before a.ttf. The file named just ".ttf" is left out.
    const QStringList expected = {fonts.filePath(QStringLiteral("A.TTF")), fonts.filePath(QStringLiteral("a.ttf")),
                                  fonts.filePath(QStringLiteral("b.ttf"))};
    EXPECT_EQ(engine().bundledFontFiles(), expected);

    // A missing folder gives an empty list and no error here. The font step is what turns an empty
    // list into error 109.
    fields.fontsDirectory = fonts.filePath(QStringLiteral("missing"));
    EXPECT_TRUE(engine().bundledFontFiles().isEmpty());
}

// ---- disk checks ----

TEST_F(StepsWithoutWine, InstalledFontsAreCurrentOnlyWhenEveryShippedFontMatches)
{
    EXPECT_FALSE(engine().areBundledFontsUpToDate());
    const QStringList fonts = engine().bundledFontFiles();
    // ASSERT and not EXPECT, because with an empty list the loop below would install nothing and
    // the checks after it would mean little.
    ASSERT_EQ(fonts.size(), 5);
    for (const QString &font : fonts)
        install(QStringLiteral("drive_c/windows/Fonts/") + QFileInfo(font).fileName(), font);
    EXPECT_TRUE(engine().areBundledFontsUpToDate());

    // One added byte leaves the name and the presence of the font as they were, so only a check
    // that compares content notices it.
    QFile changed(prefix() + QStringLiteral("/drive_c/windows/Fonts/cvnsansuil.ttf"));
    ASSERT_TRUE(changed.open(QIODevice::Append));
    changed.write("x");
    changed.close();
    EXPECT_FALSE(engine().areBundledFontsUpToDate());

    // An empty fonts folder never counts as current, whatever is installed.
    TempDir empty;
    // With no shipped fonts, "every font matches" would hold without a single comparison, so the
    // empty list needs its own answer, which is false.
    fields.fontsDirectory = empty.path();
    EXPECT_FALSE(engine().areBundledFontsUpToDate());
}

// In these checks the package is the reference. An installed copy can stop being current without
// being touched, as soon as the file in the package changes or goes away.
TEST_F(StepsWithoutWine, DllAndShimChecksCompareInstalledCopiesWithThePackage)
{
    EXPECT_FALSE(engine().areLocalAuthDLLsUpToDate());
    install(QStringLiteral("drive_c/windows/system32/cvnlocalauth.dll"), package.path(Component::localAuthArm64x));
    // One of the two copies is not enough: system32 is right here, but syswow64 has none yet.
    EXPECT_FALSE(engine().areLocalAuthDLLsUpToDate());
    // The 32-bit folder needs the i686 build, not the other one.
    install(QStringLiteral("drive_c/windows/syswow64/cvnlocalauth.dll"), package.path(Component::localAuthArm64x));
    EXPECT_FALSE(engine().areLocalAuthDLLsUpToDate());
    install(QStringLiteral("drive_c/windows/syswow64/cvnlocalauth.dll"), package.path(Component::localAuthI686));
    EXPECT_TRUE(engine().areLocalAuthDLLsUpToDate());
    package.useVariant(Component::localAuthI686, 1);
    // The installed DLLs are the same as one line earlier. Only the package's i686 build was
    // exchanged, and that alone makes the workspace outdated.
    EXPECT_FALSE(engine().areLocalAuthDLLsUpToDate());

    install(QStringLiteral("drive_c/windows/system32/cvnfiledialog.dll"), package.path(Component::fileDialogArm64x));
    install(QStringLiteral("drive_c/windows/syswow64/cvnfiledialog.dll"), package.path(Component::fileDialogI686));
    EXPECT_TRUE(engine().areNativeFileDialogDLLsUpToDate());
    package.useVariant(Component::fileDialogArm64x, 1);
    EXPECT_FALSE(engine().areNativeFileDialogDLLsUpToDate());

    const QString nspShim = QStringLiteral("drive_c/Program Files (x86)/Haltech/Haltech NSP/FTD2XX.dll");
    EXPECT_FALSE(engine().isShimUpToDate());
    install(nspShim, package.path(Component::ftd2xxShim));
    EXPECT_TRUE(engine().isShimUpToDate());
    // Without the package's file there is nothing to compare with, so the installed shim no longer
    // counts as current although it is unchanged.
    QFile::remove(package.path(Component::ftd2xxShim));
    EXPECT_FALSE(engine().isShimUpToDate());
}

// A program on disk settles the question, and the record is asked only when none is found. That is
// why the last case is true although its record says false.
TEST_F(StepsWithoutWine, DatalogViewerCountsAsInstalledFromItsFoldersElseFromTheRecord)
{
    const QString driveC = prefix() + QStringLiteral("/drive_c");
    const QString metadata = config().installMetadataFile();
    struct Case {
        const char *name;
        QStringList files;         // under drive_c
        QByteArray record;         // install-metadata.json, none when empty
        bool installed;
    };
    // A program counts by its .exe ending in either case, and it has to lie directly in the
    // product folder. Folders outside the known names count when their name points to the viewer:
    // "Haltech DLV 2" with run.exe does, "Haltech NSP" with NSP.exe does not.
    const Case cases[] = {
        {"nothing", {}, {}, false},
        {"first folder", {QStringLiteral("Program Files (x86)/Haltech/Haltech Datalog Viewer/DataLogViewer.exe")}, {}, true},
        {"second folder, upper-case name", {QStringLiteral("Program Files (x86)/Haltech/Datalog Viewer/VIEWER.EXE")}, {}, true},
        {"64-bit folder", {QStringLiteral("Program Files/Haltech/Haltech Datalog Viewer/dlv.exe")}, {}, true},
        {"no program in the folder", {QStringLiteral("Program Files (x86)/Haltech/Haltech Datalog Viewer/readme.txt")}, {}, false},
        {"other folder naming the viewer", {QStringLiteral("Program Files (x86)/Haltech/Haltech DLV 2/run.exe")}, {}, true},
        {"other folder, other product", {QStringLiteral("Program Files (x86)/Haltech/Haltech NSP/NSP.exe")}, {}, false},
        {"a program deeper down does not count", {QStringLiteral("Program Files (x86)/Haltech/DataLog/bin/x.exe")}, {}, false},
        {"record says installed", {}, R"({"dlvInstalled": true})", true},
        {"record says not installed", {}, R"({"dlvInstalled": false})", false},
        {"record without the field", {}, R"({"installerVersion": "1.2.3"})", false},
        {"record that is not JSON", {}, "{not json", false},
        {"a program wins over the record", {QStringLiteral("Program Files (x86)/Haltech/Datalog Viewer/a.exe")},
         R"({"dlvInstalled": false})", true},
    };
    for (const Case &c : cases) {
        // The whole drive_c goes before each case, together with the record, so that a program
        // planted for one case cannot answer for the next.
        QDir(driveC).removeRecursively();
        QFile::remove(metadata);
        for (const QString &file : c.files) {
            const QString path = driveC + QLatin1Char('/') + file;
            QDir().mkpath(QFileInfo(path).absolutePath());
            // The planted programs are empty files, since the check goes by name and place and not
            // by content.
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        }
        if (!c.record.isEmpty()) {
            QFile out(metadata);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(c.record);
        }
        EXPECT_EQ(engine().isDLVInstalled(), c.installed) << c.name;
    }
}

// ---- the install record of step 2 ----

// Step 2 describes the installer it unpacked in the record and keeps what
// other work wrote there; a record it cannot read is kept aside, and one it
// cannot write is logged without failing the step.
TEST_F(StepsWithoutWine, DownloadStepRecordsTheInstallerAndKeepsWhatOthersWrote)
{
    const QString record = config().installMetadataFile();
    const QString aside = record + QStringLiteral(".corrupt");
    // The first two fields describe an older installer and must be replaced by the step. The last
    // three belong to other work and must come through unchanged when the record can be read.
    InstallMetadata earlier;
    earlier.installerFilename = QStringLiteral("NexusInstallPackageWeb_5.0.0.1.exe");
    earlier.installerVersion = QStringLiteral("5.0.0.1");
    earlier.dlvInstalled = true;
    earlier.lastHaltechDataCheckISO8601 = QStringLiteral("2025-03-07T10:00:00Z");
    earlier.lastFirmwarePrewarmISO8601 = QStringLiteral("2025-03-07T11:00:00Z");
    // What a case leaves on disk: the record updated in place, the damaged bytes or the unreadable
    // folder moved to the .corrupt name with a new record in its place, or no record written at
    // all.
    enum class Left { record, damagedAside, folderAside, unwritten };
    struct Case {
        const char *story;
        std::function<void()> plant;
        Left left;
    };
    // The plant functions only capture the paths and the earlier record here. They run inside the
    // loop, after the clean-up, so each case starts from its own state.
    const Case cases[] = {
        {"a sound record", [&] { earlier.save(record); }, Left::record},
        {"a record that does not decode", [&] { QFile f(record); f.open(QIODevice::WriteOnly); f.write("{\"dlv"); },
         Left::damagedAside},
        // A folder is what cannot be read, whoever runs the test.
        {"a record that cannot be read", [&] { QDir().mkpath(record + QStringLiteral("/inside")); },
         Left::folderAside},
        {"a record that can neither be read nor kept aside",
         [&] {
             QDir().mkpath(record + QStringLiteral("/inside"));
             // The folder under the .corrupt name is not empty, so the unreadable record cannot be
             // moved onto it. The record's own path then stays taken by a folder, and writing it
             // fails too.
             QDir().mkpath(aside + QStringLiteral("/inside"));
         },
         Left::unwritten},
    };
    // The installer is placed under the name the step looks for in the downloads folder, so the
    // step unpacks the cached copy and downloads nothing.
    const QString cached = config().downloadsDirectory() + QLatin1Char('/') + SetupStandIns::kInstallerName;
    QDir().mkpath(config().downloadsDirectory());
    ASSERT_TRUE(QFile::copy(SetupStandIns::largeInstaller(), cached));
    // Kept in a variable because installerTrust is set on this one object; an engine from a later
    // engine() call would not have it.
    SetupEngine engine = this->engine();
    engine.installerTrust = SetupStandIns::trust();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.story);
        // The packages unpacked in the round before are removed, so that the step has work to do
        // again and writes the record each time.
        QDir(config().extractedDirectory()).removeRecursively();
        for (const QString &path : {record, aside}) {
            // Both removals are needed, because a case can leave either a file or a folder under
            // these names, and each call deals with only one of the two.
            QFile::remove(path);
            QDir(path).removeRecursively();
        }
        c.plant();
        RecordedUpdates updates;

        // False means that the step did its work; true would mean that it was skipped. It must be
        // false in all four cases, also when the record could not be written.
        EXPECT_FALSE(testsupport::runTask(SetupEngineStepsTestAccess::downloadAndExtract(
            engine, QDateTime::currentDateTimeUtc(), updates.observer())));

        const InstallMetadata written = InstallMetadata::load(record);
        if (c.left == Left::unwritten) {
            // The planted folder is still at the record's path. Nothing was loaded from it, so the
            // field checks below are left out for this case.
            EXPECT_TRUE(QFileInfo(record).isDir());
            EXPECT_TRUE(setupLog().contains(QStringLiteral("Could not record the installer in install-metadata.json: ")));
            continue;
        }
        EXPECT_EQ(written.installerFilename, SetupStandIns::kInstallerName);
        EXPECT_EQ(written.installerVersion, QStringLiteral("5.4.3.21"));
        EXPECT_EQ(written.nspMSIName, QStringLiteral("NSPSetup_5.4.3.21.msi"));
        EXPECT_EQ(written.updaterMSIName, QStringLiteral("NexusUpdaterSetup_2.1.0.msi"));
        EXPECT_EQ(written.dlvMSIName, QStringLiteral("DLVSetup_1.9.7.msi"));
        // ASSERT guards the dereference on the next line. The time itself depends on the clock, so
        // the test only asks that it can be parsed.
        ASSERT_TRUE(written.lastUpdatedISO8601.has_value());
        EXPECT_TRUE(InstallMetadata::parseTime(*written.lastUpdatedISO8601).has_value());
        if (c.left == Left::record) {
            EXPECT_EQ(written.dlvInstalled, true);
            EXPECT_EQ(written.lastHaltechDataCheckISO8601, earlier.lastHaltechDataCheckISO8601);
            EXPECT_EQ(written.lastFirmwarePrewarmISO8601, earlier.lastFirmwarePrewarmISO8601);
            EXPECT_FALSE(QFileInfo::exists(aside));
        } else {
            // The new record starts empty, so the field is unset, which differs from false:
            // nothing is known about the viewer any more.
            EXPECT_EQ(written.dlvInstalled, std::nullopt);
            if (c.left == Left::damagedAside)
                EXPECT_EQ(TempDir::readFile(aside), QByteArray("{\"dlv"));
            else
                EXPECT_TRUE(QFileInfo::exists(aside + QStringLiteral("/inside")));
        }
    }
}

// ---- steps that end before Wine runs ----

TEST_F(StepsWithoutWine, LocalSignInFailsWith106WhenThePackageLacksABuild)
{
    // Even a workspace that already holds correct copies: the package is
    // checked first.
    install(QStringLiteral("drive_c/windows/system32/cvnlocalauth.dll"), package.path(Component::localAuthArm64x));
    install(QStringLiteral("drive_c/windows/syswow64/cvnlocalauth.dll"), package.path(Component::localAuthI686));
    QFile::remove(package.path(Component::localAuthI686));

    // The engine is a temporary that lives until the end of this full expression, so it is still
    // there while failureOf runs the task. Storing the task in a variable and running it later
    // would leave the coroutine with a destroyed engine.
    const OrvaneError error = failureOf(engine().installLocalAuthIfNeeded(QStringLiteral("setup.log")));
    EXPECT_EQ(error.domain(), SetupError::kDomain);
    EXPECT_EQ(error.code(), 106);
    // The message names both builds although only the i686 one is gone.
    EXPECT_EQ(error.userMessage(), QStringLiteral("Missing cvnlocalauth.dll engine files (%1, %2).")
                                       .arg(package.path(Component::localAuthArm64x),
                                            package.path(Component::localAuthI686)));
}

TEST_F(StepsWithoutWine, LocalSignInFailsWith106WhenTheWorkspaceLacksASystemFolder)
{
    // The removals add up: the first round lacks only syswow64, the second lacks both folders.
    // Either way the error tells the user to reinstall and does not name the folder.
    for (const QString &folder : {QStringLiteral("syswow64"), QStringLiteral("system32")}) {
        QDir(prefix() + QStringLiteral("/drive_c/windows/") + folder).removeRecursively();
        const OrvaneError error = failureOf(engine().installLocalAuthIfNeeded(QStringLiteral("setup.log")));
        EXPECT_EQ(error.code(), 106) << folder.toStdString();
        EXPECT_EQ(error.userMessage(),
                  QStringLiteral("Haltech workspace is incomplete. Use Reinstall Haltech NSP\u2026 and run setup again."));
    }
    EXPECT_FALSE(QFileInfo::exists(prefix() + QStringLiteral("/drive_c/windows/system32/cvnlocalauth.dll")));
}

TEST_F(StepsWithoutWine, FontsFailWith109WhenThePackageHasNoTtfFiles)
{
    TempDir fonts;
    fonts.writeFile(QStringLiteral("cvnsansui.otf"), "an OpenType font");
    // The workspace already holds its fonts; the package is still wrong.
    for (const QString &font : engine().bundledFontFiles())
        install(QStringLiteral("drive_c/windows/Fonts/") + QFileInfo(font).fileName(), font);

    // A folder that holds only an .otf file and a folder that does not exist end in the same
    // error, each with its own path in the message.
    for (const QString &folder : {fonts.path(), fonts.filePath(QStringLiteral("missing"))}) {
        fields.fontsDirectory = folder;
        const OrvaneError error = failureOf(engine().installFontsAndDisplayIfNeeded(QStringLiteral("setup.log")));
        EXPECT_EQ(error.code(), 109);
        EXPECT_EQ(error.userMessage(), QStringLiteral("Missing bundled font files in %1.").arg(folder));
    }
}

TEST_F(StepsWithoutWine, FileDialogsAreLeftAloneWhenTheyCannotBeInstalled)
{
    // One missing build is enough to skip both. Unlike local sign-in, this step treats that as
    // nothing to do: it returns true and logs the two paths, where local sign-in fails with 106.
    QFile::remove(package.path(Component::fileDialogI686));
    EXPECT_TRUE(testsupport::runTask(engine().installNativeFileDialogIfNeeded(QStringLiteral("setup.log"))));
    EXPECT_TRUE(setupLog().contains(QStringLiteral("Skipping native file dialog setup: DLLs not present (%1, %2).")
                                        .arg(package.path(Component::fileDialogArm64x),
                                             package.path(Component::fileDialogI686))));

    // With the DLLs but without syswow64: done, silently.
    package.useVariant(Component::fileDialogI686, 0);
    QDir(prefix() + QStringLiteral("/drive_c/windows/syswow64")).removeRecursively();
    // The log already holds the line about the missing DLLs from the first half, so silence is
    // shown by comparing the whole text before and after.
    const QString before = setupLog();
    EXPECT_TRUE(testsupport::runTask(engine().installNativeFileDialogIfNeeded(QStringLiteral("setup.log"))));
    EXPECT_EQ(setupLog(), before);
    EXPECT_FALSE(QFileInfo::exists(prefix() + QStringLiteral("/drive_c/windows/system32/cvnfiledialog.dll")));
}

TEST_F(StepsWithoutWine, UsbStepFailsWith108WithoutNspsFolder)
{
    RecordedUpdates updates;
    const OrvaneError error = failureOf(
        SetupEngineStepsTestAccess::installUSBShim(engine(), QDateTime::currentDateTimeUtc(), updates.observer()));
    EXPECT_EQ(error.code(), 108);
    EXPECT_EQ(error.userMessage(),
              QStringLiteral("Haltech NSP installation folder was not found. Click Resume Setup to retry."));
    // The progress text is reported before the folder is looked for, so it appears even though the
    // step then fails.
    EXPECT_EQ(updates.details(), QStringList{QStringLiteral("Configuring USB ECU support\u2026")});
}

TEST_F(StepsWithoutWine, UsbStepReplacesAnOutdatedShimAndSkipsACurrentOne)
{
    const QString nsp = config().nspDirectory();
    // Variant 1 differs from the file in the package, so the installed shim counts as outdated.
    // The call also creates the NSP folder, without which the step would end with 108.
    const QString installed =
        install(QStringLiteral("drive_c/Program Files (x86)/Haltech/Haltech NSP/FTD2XX.dll"),
                TestEnginePackage::placeholderDLL(Component::ftd2xxShim, 1));
    const QDateTime started = QDateTime::currentDateTimeUtc();

    RecordedUpdates first;
    EXPECT_FALSE(testsupport::runTask(SetupEngineStepsTestAccess::installUSBShim(engine(), started, first.observer())));
    EXPECT_TRUE(SetupEngine::filesMatchSHA256(installed, package.path(Component::ftd2xxShim)));
    EXPECT_TRUE(setupLog().contains(QStringLiteral("Copied FTD2XX.dll shim to ") + nsp + QStringLiteral("/FTD2XX.dll")));
    // Exactly one update, and ASSERT because the next line reads its first entry. The start time
    // passed in comes back unchanged in the status, and no progress value is given.
    ASSERT_EQ(first.updates->size(), 1);
    EXPECT_EQ(first.updates->at(0).second,
              SetupStepStatus::running(QStringLiteral("Configuring USB ECU support\u2026"), std::nullopt, started));

    // The Wi-Fi shim went in beside it.
    const QString wifiShim = nsp + QStringLiteral("/iphlpapi.dll");
    EXPECT_TRUE(SetupEngine::filesMatchSHA256(wifiShim, package.path(Component::wifiShim)));

    // A current USB shim ends the step at once, and the Wi-Fi shim is left
    // as it is, even when it is out of date.
    QFile::remove(wifiShim);
    // The Wi-Fi shim was just removed as a marker: if the second run went past the USB check, it
    // would put the file back and the last line would fail.
    RecordedUpdates second;
    EXPECT_TRUE(testsupport::runTask(SetupEngineStepsTestAccess::installUSBShim(engine(), started, second.observer())));
    EXPECT_TRUE(second.updates->isEmpty());
    EXPECT_TRUE(setupLog().contains(QStringLiteral("Step 8 skipped: FTD2XX.dll shim already matches source.")));
    EXPECT_FALSE(QFileInfo::exists(wifiShim));
}

TEST_F(StepsWithoutWine, UsbStepSucceedsAndLogsWhyWhenTheWiFiShimCannotBeInstalled)
{
    // The empty folder lets the step get past the check that fails with 108, so that it reaches
    // the two shims.
    QDir().mkpath(config().nspDirectory());
    // A shim source that cannot be read as a file.
    const QString wifiSource = package.path(Component::wifiShim);
    // The source is replaced by a folder of the same name, so it exists but cannot be copied.
    QFile::remove(wifiSource);
    QDir().mkpath(wifiSource);

    RecordedUpdates updates;
    EXPECT_FALSE(testsupport::runTask(
        SetupEngineStepsTestAccess::installUSBShim(engine(), QDateTime::currentDateTimeUtc(), updates.observer())));
    // The USB shim decides whether the step succeeds. The failure of the Wi-Fi copy is caught and
    // logged, and it does not undo the USB copy.
    EXPECT_TRUE(engine().isShimUpToDate());
    EXPECT_TRUE(setupLog().contains(QStringLiteral("Wi-Fi network shim not installed (ignored): ")));
}

TEST_F(StepsWithoutWine, DatalogViewerStepIsSkippedWithoutTouchingTheRecordWhenInstalled)
{
    // The shim's bytes only serve as content for a file with the right name; the check does not
    // look inside it.
    install(QStringLiteral("drive_c/Program Files (x86)/Haltech/Haltech Datalog Viewer/DataLogViewer.exe"),
            package.path(Component::ftd2xxShim));
    RecordedUpdates updates;
    // The package does not exist: an installer run would fail.
    const ExtractedMSIs packages{QStringLiteral("/nonexistent/NSPSetup.msi"),
                                 QStringLiteral("/nonexistent/NexusUpdaterSetup.msi"),
                                 QStringLiteral("/nonexistent/DLVSetup.msi")};
    EXPECT_TRUE(testsupport::runTask(SetupEngineStepsTestAccess::installDLV(engine(), QDateTime::currentDateTimeUtc(),
                                                                            updates.observer(), packages)));
    EXPECT_TRUE(updates.updates->isEmpty());
    EXPECT_TRUE(setupLog().contains(QStringLiteral("Step 7 skipped: Datalog Viewer already installed.")));
    // The program on disk is enough to skip the step, and skipping does not create a record to say
    // so.
    EXPECT_FALSE(QFileInfo::exists(config().installMetadataFile()));
}

// ---- verification after a change that did not take ----

TEST_F(StepsWithoutWine, LocalSignInFailsWith106WhenTheLsaQueryStillListsMsv10)
{
    ScriptedWineRoot wine;
    // The answer lists both subkeys. Verification needs cvnlocalauth present and MSV1_0 gone, but
    // the scripted "reg delete" removes nothing, so the second half cannot hold.
    wine.answerRegQuery("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Lsa\r\n"
                        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Lsa\\cvnlocalauth\r\n"
                        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Lsa\\MSV1_0\r\n");
    fields.wineRoot = wine.root();

    const OrvaneError error = failureOf(engine().installLocalAuthIfNeeded(QStringLiteral("setup.log")));
    EXPECT_EQ(error.code(), 106);
    EXPECT_EQ(error.userMessage(),
              QStringLiteral("Local sign-in verification failed (dllsUpToDate=true, hasLocalAuth=true, hasMSV1_0=true)."));
    // Both DLLs went in, and the server was stopped before the copy and
    // again after the registry change.
    EXPECT_TRUE(engine().areLocalAuthDLLsUpToDate());
    // The exact list fixes the order: -k stops the server and -w waits until it has ended, so the
    // DLLs are not replaced under running programs. The query comes before the second stop, and
    // that stop happens even though verification fails.
    EXPECT_EQ(wine.calls(), (QStringList{
                                QStringLiteral("wineserver -k"), QStringLiteral("wineserver -w"),
                                QStringLiteral("wine reg add"), QStringLiteral("wine reg delete"),
                                QStringLiteral("wine reg query"),
                                QStringLiteral("wineserver -k"), QStringLiteral("wineserver -w"),
                            }));
    EXPECT_TRUE(setupLog().contains(QStringLiteral("LSA subkeys verified: cvnlocalauth=true, MSV1_0=true")));
}

TEST_F(StepsWithoutWine, DotNetEnvironmentFailsWith106NamingTheValuesItRead)
{
    ScriptedWineRoot wine;
    fields.wineRoot = wine.root();
    // The scripted Wine reports success for each command, so the failure can only come from
    // reading the values back. The registry files did not change, which is why all three show as
    // nil.
    const OrvaneError error = failureOf(engine().installDotNetGcEnvIfNeeded(QStringLiteral("setup.log")));
    EXPECT_EQ(error.code(), 106);
    EXPECT_EQ(error.userMessage(),
              QStringLiteral(".NET runtime environment verification failed (DOTNET_gcConcurrent=nil, "
                             "COMPlus_gcConcurrent=nil, DOTNET_ThreadPool_UseWindowsThreadPool=nil)."));
}

TEST_F(StepsWithoutWine, FontsFailWith109WhenTheDisplaySettingsDoNotReadBack)
{
    ScriptedWineRoot wine;
    fields.wineRoot = wine.root();
    const OrvaneError error = failureOf(engine().installFontsAndDisplayIfNeeded(QStringLiteral("setup.log")));
    EXPECT_EQ(error.code(), 109);
    // The fonts are true because the engine copies them itself, without Wine. The other values
    // were to come from the import, which the script accepts but does not apply.
    EXPECT_EQ(error.userMessage(),
              QStringLiteral("Font/display verification failed (fontsUpToDate=true, segoeUI=false, msSansSerif=false, "
                             "logPixels=nil, setupLogPixels=nil, fontSmoothingType=nil)."));
    // The fonts themselves stay installed.
    EXPECT_TRUE(engine().areBundledFontsUpToDate());
}

TEST(DesktopScaleLogPixels, NinetySixTimesTheScaleInWholeDotsWithinWhatWindowsProgramsExpect)
{
    const struct {
        std::optional<double> scale;
        qint64 logPixels;
    } cases[] = {
        {std::nullopt, 96}, {1.0, 96}, {1.25, 120}, {1.5, 144}, {2.0, 192}, {3.0, 288},
        // Rounded to the nearest dot: 105.6 and 133.44.
        {1.1, 106}, {1.39, 133},
        // Below 100 % and above 500 % Windows programs are not laid out.
        {0.75, 96}, {6.0, 480}, {0.0, 96}, {-2.0, 96},
        {std::numeric_limits<double>::quiet_NaN(), 96}, {std::numeric_limits<double>::infinity(), 96},
    };
    // The -1 only labels the case without a scale in a failure message; it is not passed to the
    // function.
    for (const auto &c : cases)
        EXPECT_EQ(SetupEngine::logPixelsForDesktopScale(c.scale), c.logPixels) << c.scale.value_or(-1);
}

// SetupLogPixels is the record that decides, not LogPixels. The hive with LogPixels 0xbf, which is
// 191, has no record and follows the desktop to 96. The one with SetupLogPixels 0xc0, which is
// 192, keeps 192 on a desktop at scale 1. A recorded 0 is out of range, so the desktop is asked
// and 1.25 gives 120.
TEST_F(StepsWithoutWine, DisplayGetsTheRecordedLogPixelsElseTheDesktopsScaleNow)
{
    const QByteArray userHive = QByteArrayLiteral("WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\User\n\n");
    const struct {
        const char *story;
        QByteArray userBody;
        std::optional<double> desktop;
        qint64 written;
        bool desktopAsked;
        const char *logLine;
    } cases[] = {
        {"a new workspace on a 100 % desktop", {}, 1.0, 96, true,
         "Display scale: LogPixels=96 for the desktop's scale 1 (test desktop at 1)."},
        {"a new workspace at 125 %", {}, 1.25, 120, true,
         "Display scale: LogPixels=120 for the desktop's scale 1.25 (test desktop at 1.25)."},
        {"a new workspace at 200 %", {}, 2.0, 192, true,
         "Display scale: LogPixels=192 for the desktop's scale 2 (test desktop at 2)."},
        {"a new workspace without a display", {}, std::nullopt, 96, true,
         "Display scale: LogPixels=96, no display to take the scale from."},
        {"an earlier version's workspace (191, no record) at 100 %",
         "[Control Panel\\\\Desktop] 1797861004\n\"LogPixels\"=dword:000000bf\n", 1.0, 96, true,
         "Display scale: LogPixels=96 for the desktop's scale 1 (test desktop at 1)."},
        {"set up at 200 %, repaired on a 100 % desktop",
         "[Software\\\\Orvane] 1797861004\n\"SetupLogPixels\"=dword:000000c0\n", 1.0, 192, false,
         "Display scale: LogPixels=192, as recorded when the workspace was set up."},
        {"a record no setup writes counts as none",
         "[Software\\\\Orvane] 1797861004\n\"SetupLogPixels\"=dword:00000000\n", 1.25, 120, true,
         "Display scale: LogPixels=120 for the desktop's scale 1.25 (test desktop at 1.25)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.story);
        // A new Wine root for each case, so that lastImport() cannot return the file of the case
        // before.
        ScriptedWineRoot wine;
        fields.wineRoot = wine.root();
        // Overwrites the user hive of the case before. The workspace itself is shared by all
        // cases, so only this file sets what the engine finds recorded.
        TempDir::writeFileAt(prefix() + QStringLiteral("/user.reg"), userHive + c.userBody);
        const auto desktop = std::make_shared<FakeDesktopScale>(c.desktop);
        // Kept in a variable so that the desktop set on the next line is the one this engine asks.
        SetupEngine setup = engine();
        setup.desktopScale = desktop;
        // The log grows over all cases, and several of them expect the same kind of line. Cutting
        // at this length leaves only what this case wrote.
        const qsizetype logBefore = setupLog().size();

        // The stand-in Wine changes nothing, so the check after the import
        // fails; what counts here is the value the import was given.
        EXPECT_EQ(failureOf(setup.installFontsAndDisplayIfNeeded(QStringLiteral("setup.log"))).code(), 109);
        // Registry files write a dword as eight hexadecimal digits with leading zeros: 120 becomes
        // 00000078 and 192 becomes 000000c0.
        const QString dword = QStringLiteral("dword:%1").arg(c.written, 8, 16, QLatin1Char('0'));
        EXPECT_TRUE(wine.lastImport().contains(QStringLiteral("\"LogPixels\"=") + dword)) << wine.lastImport().toStdString();
        // The same value goes into the record, so that a later repair finds it and keeps the size
        // whatever the desktop's scale is then.
        EXPECT_TRUE(wine.lastImport().contains(QStringLiteral("\"SetupLogPixels\"=") + dword));
        // The scale is read once when it is needed and not at all when the record answers.
        EXPECT_EQ(desktop->reads(), c.desktopAsked ? 1 : 0);
        const QString logged = setupLog().mid(logBefore);
        EXPECT_TRUE(logged.contains(QString::fromUtf8(c.logLine))) << logged.toStdString();
    }
}

TEST_F(StepsWithoutWine, AnIncompleteFileDialogRegistrationIsLoggedAndDoesNotFail)
{
    ScriptedWineRoot wine;
    fields.wineRoot = wine.root();
    // False says that the DLLs were copied in this run. The registration that did not read back is
    // only logged, in contrast to local sign-in and fonts, where failed verification is an error.
    EXPECT_FALSE(testsupport::runTask(engine().installNativeFileDialogIfNeeded(QStringLiteral("setup.log"))));
    EXPECT_TRUE(engine().areNativeFileDialogDLLsUpToDate());
    EXPECT_TRUE(setupLog().contains(QStringLiteral(
        "Native file dialog COM registration verified: open64=false, save64=false, open32=false, save32=false")));
}

TEST_F(StepsWithoutWine, ACancelledTaskChangesNothing)
{
    ScriptedWineRoot wine;
    fields.wineRoot = wine.root();
    CancellationToken cancel;
    // Cancelled before the tasks start, so each has to notice it before its first change.
    cancel.cancel();
    EXPECT_THROW(testsupport::runTask(engine().installLocalAuthIfNeeded(QStringLiteral("setup.log"), {}, cancel)),
                 CancelledError);
    EXPECT_THROW(testsupport::runTask(engine().installFontsAndDisplayIfNeeded(QStringLiteral("setup.log"), {}, cancel)),
                 CancelledError);
    EXPECT_THROW(testsupport::runTask(engine().configureDialogSuppressionIfNeeded(QStringLiteral("setup.log"), cancel)),
                 CancelledError);
    // Not even the server was stopped, which for local sign-in would be the first Wine command.
    // The two lines below show that no files were copied and that the Fonts folder was not
    // created.
    EXPECT_TRUE(wine.calls().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(prefix() + QStringLiteral("/drive_c/windows/system32/cvnlocalauth.dll")));
    EXPECT_FALSE(QFileInfo::exists(prefix() + QStringLiteral("/drive_c/windows/Fonts")));
}
