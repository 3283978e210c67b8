// The setup run without Wine: how failures are worded, the preconditions
// (package, free space) and the step frame, over a stand-in Wine root whose
// programs are shell scripts.

#include "SetupRunTesting.h"

#include "Foundation/InstallMetadata.h"
#include "Foundation/LogStore.h"
#include "Foundation/AppLocations.h"
#include "Foundation/AppSettings.h"
#include "Setup/AuthenticodeVerifier.h"
#include "Setup/InstallerDownloader.h"
#include "Setup/InstallerExtractor.h"
#include "support/InMemoryAppSettings.h"
#include "support/SetupStandIns.h"
#include "support/TempDir.h"
#include "support/TestEnginePackage.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace SetupRunTesting;

namespace {

// Shown when an error's own text is not meant for the user, such as a setup step's internal record
// or a file system error. The detailed text still goes to the log.
const QString kGeneric =
    QStringLiteral("This step stopped unexpectedly. Click Resume Setup to retry, or open Show Logs for details.");
// Used for the wording itself and again for the status and the log line of step two, so the three
// cannot drift apart.
const QString kNotConfigured = QStringLiteral(
    "The Haltech download address is not configured. Set Orvane.haltechDownloadHost and "
    "Orvane.downloadAllowedDomains in Orvane's settings file, then start Orvane again.");

// Takes the error by its concrete type, because the exception pointer stores a copy of the static
// type; passing a base reference would slice the error and the wording could not tell the kinds
// apart.
template <typename E>
std::exception_ptr errorOf(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// A Wine root whose wine and wineserver succeed without doing anything, so
// a new workspace never gets its registry; with a "hang" file beside bin/,
// wineboot waits until it is stopped.
QString writeInertWineRoot(const TempDir &dir)
{
    const QString root = dir.makeDir(QStringLiteral("inert-wine"));
    // The script looks for the hang file each time it runs, so a test can create it after the root
    // is built. exec replaces the shell with sleep, so stopping the process ends the wait itself
    // and leaves no child behind.
    dir.writeExecutable(QStringLiteral("inert-wine/bin/wine"),
                        QByteArrayLiteral("#!/bin/sh\n"
                                          "if [ \"$1\" = wineboot ] && [ -e \"$(dirname \"$0\")/../hang\" ]; then\n"
                                          "  exec sleep 600\n"
                                          "fi\n"
                                          "exit 0\n"));
    dir.writeExecutable(QStringLiteral("inert-wine/bin/wineserver"));
    return root;
}

// The member order is needed: the package and the Wine root are both built from dir, so dir must
// be constructed before them, and it is destroyed after them.
struct RunFixture {
    TempDir dir;
    TestEnginePackage package{dir.path()};
    QString wineRoot = writeInertWineRoot(dir);
    int probeCalls = 0;

    // Builds a new engine over the same folders on each call, with the free space fixed by the
    // argument. Without a value the space counts as unknown, and the run goes on to its steps
    // instead of stopping.
    SetupEngine engine(std::optional<qint64> freeBytes = std::nullopt)
    {
        EngineConfig::Fields fields = package.fields();
        // Everything else stays as the test package sets it; only the Wine root is exchanged for
        // the inert one.
        fields.wineRoot = wineRoot;
        const EngineConfig config(fields);
        auto logs = std::make_shared<LogStore>(config.logsDirectory());
        SetupEngine engine(config, logs, WineRunner(config, logs));
        // The probe captures the fixture to count its calls, so the fixture must outlive the
        // engines it hands out.
        engine.diskSpaceProbe = [this, freeBytes](const QString &) {
            ++probeCalls;
            return freeBytes;
        };
        return engine;
    }

    // Read back from the log folder, so it also covers engines the test passed on as temporaries.
    QStringList setupLog() const { return logMessages(dir.filePath(QStringLiteral("logs"))); }
};

// The code of a setup error; none for any other outcome.
std::optional<int> setupErrorCode(const std::exception_ptr &error)
{
    // An exception pointer can be examined only by throwing it again. A null pointer skips the
    // throw and falls through to no value, just as an error of another type does.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const SetupError &e) {
        return e.code();
    } catch (...) {
    }
    return std::nullopt;
}

// A hive that is a named pipe fed from the test's own thread: a reader gets
// the text only while that thread's event loop turns, so a parse that held
// up the event loop would read nothing. Each feed is a write, which gives the
// pipe a new modification time, so the registry cache misses every time.
// Should the event loop stall, a watchdog ends the waiting read with an
// empty file after a few seconds: the test then fails instead of hanging.
class HiveFedByEventLoop {
public:
    // Makes the pipe in place of the registry file and starts feeding it. The object must be
    // created on the thread whose event loop is to do the feeding, because the timer belongs to
    // that thread.
    HiveFedByEventLoop(const QString &path, QByteArray text)
        : m_path(QFile::encodeName(path))
        , m_text(std::move(text))
    {
        // The folder may not exist yet, and mkfifo does not create parents. It also fails when the
        // path is already taken, so no ordinary hive may have been written there before.
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (::mkfifo(m_path.constData(), 0600) != 0)
            throw std::runtime_error("cannot make the pipe " + m_path.toStdString());
        QObject::connect(&m_feeder, &QTimer::timeout, [this] { feed(); });
        m_feeder.start(10);
        // Started last, when the pipe and the members the thread reads are ready.
        m_watchdog = std::thread([this] { watch(); });
    }
    ~HiveFedByEventLoop()
    {
        // The flag must be set before the join, or the join would wait for ever; a joinable thread
        // that is destroyed ends the program. The watchdog may be asleep, so this can take about
        // 200 ms.
        m_stop = true;
        m_watchdog.join();
    }

private:
    static qint64 nowMs()
    {
        using namespace std::chrono;
        // A steady clock, so that a change of the system time cannot look like a stalled event
        // loop.
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    // Opening for writing without blocking succeeds only while a reader waits.
    void feed()
    {
        // Set before the pipe is opened, so a tick that finds no reader still counts as a sign of
        // life.
        m_heartbeat = nowMs();
        const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFL, 0);
        // With the non-blocking flag cleared, a write waits for the reader when the pipe is full
        // instead of failing and cutting the hive short. A write may also take just part of the
        // text, so the loop continues from what has been written.
        for (qsizetype written = 0; written < m_text.size();) {
            const ssize_t n = ::write(fd, m_text.constData() + written, size_t(m_text.size() - written));
            if (n <= 0)
                break;
            written += n;
        }
        ::close(fd);
    }
    // Wakes every 200 ms and steps in only when the feeder has not ticked for three seconds. It
    // runs on its own thread, since the event loop it watches is the one that may be blocked.
    void watch()
    {
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (nowMs() - m_heartbeat < 3000)
                continue;
            // Opening the write end and closing it without writing gives the waiting reader an end
            // of file. With no reader the open fails and there is nothing to release.
            const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Kept in the file system's encoding, as the system calls here take raw bytes.
    QByteArray m_path;
    QByteArray m_text;
    QTimer m_feeder;
    // Atomic because the event loop's thread writes it and the watchdog reads it. It starts at the
    // present time rather than zero, which would look like a stall before the first tick.
    std::atomic<qint64> m_heartbeat{nowMs()};
    std::atomic<bool> m_stop{false};
    std::thread m_watchdog;
};

} // namespace

// Sends one error of each kind through the function that words failures and compares whole
// sentences, so a change in the order in which kinds are recognised shows up as the wrong
// sentence.
TEST(SetupRunWording, EachKindOfFailureReadsAsItsOwnSentence)
{
    // Network failures name the host they are given: the one the download uses.
    const QString host = QStringLiteral("downloads.maker.example");
    // Kept in variables so that the expected text comes from the same error object: these kinds
    // already carry a sentence for the user, which must pass through unchanged.
    const InstallerDownloaderError http = InstallerDownloaderError::httpError(503);
    const InstallerExtractorError extraction = InstallerExtractorError::fileTooSmall();
    const AuthenticodeError unsignedFile = AuthenticodeError::unsignedFile();
    // Launch failures are told apart by the program's file name, exit failures by the command
    // line: dotnet48 and msiexec have sentences of their own, while wineboot falls to the general
    // one. In the first case 9,999,999,999 bytes is 9.999 GB, which rounds to 10.0 although it is
    // one byte too few. In the tie, 9.25 is exact in binary and so rounds to the even 9.2.
    const struct {
        const char *what;
        std::exception_ptr error;
        QString text;
    } cases[] = {
        {"disk space", errorOf(SetupDiskSpaceError(9'999'999'999, 10'000'000'000)),
         QStringLiteral("Not enough free disk space to set up Haltech NSP (10.0 GB available, about 10 GB needed "
                        "including NSP's first firmware and map update). Free up some space and try again.")},
        // An exact tie rounds as printf's "%.1f" does: to even.
        {"disk space tie", errorOf(SetupDiskSpaceError(9'250'000'000, 10'000'000'000)),
         QStringLiteral("Not enough free disk space to set up Haltech NSP (9.2 GB available, about 10 GB needed "
                        "including NSP's first firmware and map update). Free up some space and try again.")},
        {"download", errorOf(http), http.userMessage()},
        {"extraction", errorOf(extraction), extraction.userMessage()},
        {"refused", errorOf(DownloadTransferError(QNetworkReply::ConnectionRefusedError, QStringLiteral("refused"))),
         QStringLiteral("Could not reach ") + host + QStringLiteral(". Check your internet connection and click Resume Setup.")},
        {"no host", errorOf(DownloadTransferError(QNetworkReply::HostNotFoundError, QStringLiteral("no host"))),
         QStringLiteral("Could not reach ") + host + QStringLiteral(". Check your internet connection and click Resume Setup.")},
        {"lost", errorOf(DownloadTransferError(QNetworkReply::RemoteHostClosedError, QStringLiteral("closed"))),
         QStringLiteral("Could not reach ") + host + QStringLiteral(". Check your internet connection and click Resume Setup.")},
        {"timed out", errorOf(DownloadTransferError(QNetworkReply::TimeoutError, QStringLiteral("slow"))),
         QStringLiteral("The download from ") + host + QStringLiteral(" timed out. Click Resume Setup to try again.")},
        {"tls", errorOf(DownloadTransferError(QNetworkReply::SslHandshakeFailedError, QStringLiteral("tls"))),
         QStringLiteral("The download from ") + host + QStringLiteral(" failed. Click Resume Setup to try again.")},
        {"wine launch", errorOf(ProcessRunnerError::launchFailed(QStringLiteral("/usr/bin/wine"), QStringLiteral("gone"))),
         QStringLiteral("Could not launch the Haltech runtime. Open Show Logs or Create Support File for details.")},
        {"bridge launch", errorOf(ProcessRunnerError::launchFailed(QStringLiteral("/opt/o/linkwell"), QStringLiteral("x"))),
         QStringLiteral("Could not launch the USB connection helper. Open Show Logs or Create Support File for details.")},
        {"other launch", errorOf(ProcessRunnerError::launchFailed(QStringLiteral("/usr/bin/ditto"), QStringLiteral("x"))),
         QStringLiteral("Could not launch ditto. Open Show Logs or Create Support File for details.")},
        {"time-out", errorOf(ProcessRunnerError::timedOut(QStringLiteral("wineserver"), 15)),
         QStringLiteral("The Haltech runtime took too long and timed out. Click Resume Setup to retry, or open Show Logs "
                        "for details.")},
        {".NET exit", errorOf(ProcessRunnerError::nonZeroExit(QStringLiteral("winetricks -q --force dotnet48"), 1, {})),
         QStringLiteral("Microsoft .NET 4.8 installation did not finish cleanly (code 1). Click Resume Setup to retry, "
                        "or open Show Logs for details.")},
        {"msiexec exit", errorOf(ProcessRunnerError::nonZeroExit(QStringLiteral("msiexec /i NSPSetup_5.msi"), -3, {})),
         QStringLiteral("A Haltech installer did not finish cleanly (code -3). Click Resume Setup to retry, or open "
                        "Show Logs for details.")},
        {"other exit", errorOf(ProcessRunnerError::nonZeroExit(QStringLiteral("wineboot --init"), 67, {})),
         QStringLiteral("A setup step stopped unexpectedly (code 67). Click Resume Setup to retry, or open Show Logs "
                        "for details.")},
        {"signature", errorOf(unsignedFile), unsignedFile.userMessage()},
        {"no download address", errorOf(InstallerDownloaderError::downloadAddressNotConfigured()), kNotConfigured},
        {"own record", errorOf(SetupError(104, QStringLiteral("NSP installer finished, but NSP.exe was not found."))),
         kGeneric},
        {"file system", errorOf(FileSystemError(QStringLiteral("copy"), QStringLiteral("/x"), 13)), kGeneric},
        {"anything else", errorOf(std::runtime_error("boom")), kGeneric},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SetupEngine::plainEnglishError(c.error, host), c.text) << c.what;
}

TEST(SetupRunWording, ProgramsAreNamedForTheUser)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Wine64", "The Haltech runtime"},    {"wineserver", "The Haltech runtime"},
        {"winetricks", "The Haltech runtime"}, {"my-wine-build", "The Haltech runtime"},
        {"LinkWell", "The USB connection helper"}, {"linkwell", "The USB connection helper"},
        {"ditto", "ditto"},                   {"MsiExec.EXE", "MsiExec.EXE"},
    };
    for (const auto &[name, label] : cases)
        EXPECT_EQ(SetupEngine::friendlyExecutableLabel(QString::fromUtf8(name)), QString::fromUtf8(label)) << name;
}

// Turns raw installer output into the few statuses a user sees. A line that says nothing about
// progress, or an empty one, gives no value rather than an empty status.
TEST(SetupRunWording, DotNetInstallerLinesBecomeShortStatuses)
{
    const QString downloading = QStringLiteral("Downloading Microsoft .NET Framework 4.8 installer\u2026");
    const QString verifying = QStringLiteral("Verifying Microsoft .NET Framework 4.8 installer\u2026");
    const QString installing =
        QStringLiteral("Installing .NET Framework 4.8. This takes 8 to 10 minutes and may pause quietly\u2026");
    const QString optimising = QStringLiteral("Optimising .NET Framework 4.8 runtime\u2026");
    // The first line mentions downloading, ndp48 and extracting together and must still read as
    // downloading, so that check has to win over the installing one. A checksum mismatch also
    // reads as verifying, because the status names the activity and not its outcome.
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"Downloading https://x/ndp48.exe and extracting", downloading},
        {"curl -L -o file", downloading},
        {"sha256sum ok", verifying},
        {"Checksum mismatch", verifying},
        {"Running /usr/bin/cabextract -q", installing},
        {"NDP48-x86-x64-AllOS-ENU", installing},
        {"ngen.exe executeQueuedItems", optimising},
        {"Generating Native Image for mscorlib", optimising},
        {"wineserver: starting", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[line, status] : cases)
        EXPECT_EQ(SetupEngine::friendlyDotNetStatus(QString::fromUtf8(line)), status) << line;
}

// The workspace folder does not exist before the first setup, so the measurement has to climb to a
// folder that does.
TEST(SetupRunFreeSpace, AFolderNotYetMadeIsMeasuredOnItsNearestParent)
{
    const TempDir dir;
    const std::optional<qint64> parent = SetupEngine::availableDiskSpaceBytes(dir.path());
    const std::optional<qint64> missing =
        SetupEngine::availableDiskSpaceBytes(dir.filePath(QStringLiteral("not/made/yet")));
    // Both values are asserted before they are dereferenced below.
    ASSERT_TRUE(parent.has_value());
    ASSERT_TRUE(missing.has_value());
    EXPECT_GT(*parent, 0);
    // Other programs write meanwhile; the same volume answers nearly alike.
    EXPECT_LT(std::abs(*parent - *missing), qint64(200'000'000));
}

// A volume's figures as statvfs(3) would give them, and the path it was asked
// about.
struct FakeVolume {
    // The cases fill this struct by position: result, fragment size, blocks for users, blocks
    // free. A new field belongs after these, or the tables change their meaning.
    int result = 0;
    unsigned long fragmentBytes = 4096;
    fsblkcnt_t blocksForUsers = 0;
    fsblkcnt_t blocksFree = 0;
    // Shared, because reader() copies the whole struct into its lambda: the copy writes the path
    // through this pointer, and the test reads it from the original.
    std::shared_ptr<QByteArray> askedAbout = std::make_shared<QByteArray>();

    SetupEngine::VolumeStatistics reader() const
    {
        return [volume = *this](const char *path, struct statvfs *figures) {
            *volume.askedAbout = path;
            // The block counts are in units of the fragment size, so the product of the two is the
            // number of bytes.
            figures->f_frsize = volume.fragmentBytes;
            figures->f_bavail = volume.blocksForUsers;
            figures->f_bfree = volume.blocksFree;
            return volume.result;
        };
    }
};

// Checks that the measurement uses the blocks open to ordinary users, not the total of free
// blocks, part of which a file system may reserve for the superuser.
TEST(SetupRunFreeSpace, OnlyTheSpaceAnOrdinaryUserMayWriteCounts)
{
    const TempDir dir;
    struct Case {
        const char *story;
        FakeVolume volume;
        std::optional<qint64> expected;
    };
    // In the first case 2,441,406 blocks of 4096 bytes make 9,999,998,976, while the 3,000,000
    // free blocks would have given 12,288,000,000. In the second, 10,000,000 free blocks count for
    // nothing. A failed call gives no value even though its figures are filled in, which keeps
    // unknown apart from a genuine zero.
    const Case cases[] = {
        {"room for users", {0, 4096, 2'441'406, 3'000'000}, 9'999'998'976},
        {"full for users, only the superuser's reserve left", {0, 4096, 0, 10'000'000}, 0},
        {"an empty volume", {0, 1024, 0, 0}, 0},
        {"a volume that cannot be read", {-1, 4096, 5, 5}, std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SetupEngine::availableDiskSpaceBytes(dir.filePath(QStringLiteral("not/made/yet")), c.volume.reader()),
                  c.expected)
            << c.story;
        // None of the three folders in not/made/yet exists, so the call must have been made for
        // the temporary folder itself.
        EXPECT_EQ(QFile::decodeName(*c.volume.askedAbout), dir.path()) << c.story;
    }
}

// Joins the measurement to the run: 25,000,000 free blocks of 4096 bytes are 102.4 GB, far above
// the need, yet none of them is open to the user, so the run must stop.
TEST(SetupRunPreconditions, AVolumeFullForTheUserStopsTheRunThoughRootStillHasRoom)
{
    RunFixture fixture;
    SetupEngine engine = fixture.engine();
    const FakeVolume volume{0, 4096, 0, 25'000'000};
    // Replaces the fixture's fixed answer with the real measurement over the fake volume, so the
    // path from the system call's figures to the error is covered.
    engine.diskSpaceProbe = [reader = volume.reader()](const QString &folder) {
        return SetupEngine::availableDiskSpaceBytes(folder, reader);
    };
    StepUpdates updates;

    const std::exception_ptr error = runToEnd(engine, updates);

    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const SetupDiskSpaceError &e) {
        EXPECT_EQ(e.availableBytes(), 0);
    } catch (...) {
        ADD_FAILURE() << "expected the disk-space error";
    }
    // The space is checked before the first step, so no step may have reported yet.
    EXPECT_TRUE(updates.all().isEmpty());
}

// Takes one file out of the package and expects the run to name it with its full path, so the user
// can see what is missing.
TEST(SetupRunPreconditions, APackageMissingAComponentFailsBeforeAnyStep)
{
    RunFixture fixture;
    QFile::remove(fixture.package.path(TestEnginePackage::Component::ftd2xxShim));
    StepUpdates updates;

    const std::exception_ptr error = runToEnd(fixture.engine(), updates);

    ASSERT_TRUE(error);
    try {
        // An error of another type is not caught here; it leaves the test body, and googletest
        // reports it as a failure.
        std::rethrow_exception(error);
    } catch (const SetupError &e) {
        EXPECT_EQ(e.domain(), QStringLiteral("Orvane.Setup"));
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.userMessage(), QStringLiteral("Missing engine files: FTD2XX shim (") +
                                       fixture.package.path(TestEnginePackage::Component::ftd2xxShim) +
                                       QStringLiteral(")"));
        // The same message must also reach the log, marked as an error.
        EXPECT_TRUE(fixture.setupLog().contains(QStringLiteral("ERROR: ") + e.userMessage()));
    }
    EXPECT_TRUE(updates.all().isEmpty());
    // The package is checked first, so a broken one is reported without the disk being measured.
    EXPECT_EQ(fixture.probeCalls, 0);
    EXPECT_EQ(fixture.setupLog().first(), QStringLiteral("=== Starting Orvane setup ==="));
}

// Tests both sides of the limit: one byte too few stops the run, and exactly 10,000,000,000 lets
// it through.
TEST(SetupRunPreconditions, TenBillionFreeBytesAreNeededBeforeNSPIsInstalled)
{
    {
        RunFixture fixture;
        StepUpdates updates;
        const std::exception_ptr error = runToEnd(fixture.engine(9'999'999'999), updates);
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const SetupDiskSpaceError &e) {
            EXPECT_EQ(e.availableBytes(), 9'999'999'999);
            EXPECT_EQ(e.requiredBytes(), 10'000'000'000);
            // The text of what() must be the sentence meant for the user, so a caller that knows
            // just std::exception still shows something useful. Its 10.0 GB is 9,999,999,999 bytes
            // after rounding.
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      QStringLiteral("Not enough free disk space to set up Haltech NSP (10.0 GB available, about 10 GB "
                                     "needed including NSP's first firmware and map update). Free up some space and "
                                     "try again."));
        }
        EXPECT_TRUE(updates.all().isEmpty());
        // The whole log is compared: a run that stops here has written its opening line and
        // nothing of a step.
        EXPECT_EQ(fixture.setupLog(), QStringList{QStringLiteral("=== Starting Orvane setup ===")});
    }
    {
        // Exactly enough passes; the inert runtime then makes no workspace.
        RunFixture fixture;
        StepUpdates updates;
        const std::exception_ptr error = runToEnd(fixture.engine(10'000'000'000), updates);
        // Shows that the space was really asked for, and just once, so the run did not pass by
        // skipping the check.
        EXPECT_EQ(fixture.probeCalls, 1);
        ASSERT_TRUE(error);
        EXPECT_THROW(std::rethrow_exception(error), SetupError);
        // An update from a step proves that the run got past the space check; the error that
        // follows comes from the inert runtime.
        EXPECT_FALSE(updates.all().isEmpty());
    }
}

// The inert wine exits with success but leaves no registry files, so the step has to judge by the
// result on disk and not by the exit code.
TEST(SetupRunSteps, AWorkspaceThatGetsNoRegistryFailsStepOneWithCode101)
{
    RunFixture fixture;
    StepUpdates updates;

    const std::exception_ptr error = runToEnd(fixture.engine(), updates);

    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const SetupError &e) {
        EXPECT_EQ(e.code(), 101);
        // The error keeps its specific text for the log, while the step's status below shows the
        // user the generic sentence.
        EXPECT_EQ(e.userMessage(),
                  QStringLiteral("Workspace preparation did not finish cleanly. Click Resume Setup to retry."));
    }
    const QList<SetupStepStatus> statuses = updates.of(SetupStepID::initializePrefix);
    // Two working updates, whose details are compared next, and then the failure. The count is
    // asserted so that last() is known to be the third.
    ASSERT_EQ(statuses.size(), 3);
    EXPECT_EQ(updates.details(SetupStepID::initializePrefix),
              (QStringList{QStringLiteral("Checking\u2026"), QStringLiteral("Preparing Haltech workspace\u2026")}));
    EXPECT_EQ(statuses.last(), SetupStepStatus::failed(kGeneric));
    // A failed step ends the run, so no later step may have reported.
    EXPECT_EQ(updates.reportedSteps(), QList<SetupStepID>{SetupStepID::initializePrefix});

    const QStringList log = fixture.setupLog();
    EXPECT_TRUE(log.contains(QStringLiteral("--- Step 1: Prepare Haltech workspace ---")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Step 1 FAILED: Workspace preparation did not finish cleanly. Click Resume Setup to retry.")));
    EXPECT_FALSE(log.contains(QStringLiteral("=== Orvane setup completed successfully ===")));
}

// Cancels in the middle of a step and checks that this is not treated as a failure: the step goes
// back to pending, so it can be run again.
TEST(SetupRunSteps, ACancelWhileAStepWorksPutsItBackToPending)
{
    RunFixture fixture;
    // Makes wineboot sleep, which holds step one open long enough for the cancel to arrive while
    // it works.
    fixture.dir.writeFile(QStringLiteral("inert-wine/hang"));
    StepUpdates updates;
    CancellationToken cancel;
    QTimer poll;
    // Waits for the detail that shows the step is at work; cancelling at a fixed time could strike
    // before the step began. The timer shares the event loop with the run, so the loop has to keep
    // turning while wineboot hangs.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (updates.sawDetail(SetupStepID::initializePrefix, QStringLiteral("Preparing Haltech workspace\u2026")))
            cancel.cancel();
    });
    poll.start(50);

    const std::exception_ptr error = runToEnd(fixture.engine(), updates, cancel);

    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), CancelledError);
    EXPECT_EQ(updates.of(SetupStepID::initializePrefix).last(), SetupStepStatus::pending());
    EXPECT_EQ(updates.reportedSteps(), QList<SetupStepID>{SetupStepID::initializePrefix});
    const QStringList log = fixture.setupLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Step 1 cancelled.")));
    // A cancelled step must leave no line that reads as a failure in the log.
    EXPECT_FALSE(log.filter(QStringLiteral("FAILED")).size());
}

// The token is cancelled before the run begins, so cancellation has to be looked at before
// anything else is done.
TEST(SetupRunSteps, ACancelledTaskStartsNothing)
{
    RunFixture fixture;
    StepUpdates updates;
    CancellationToken cancel;
    cancel.cancel();

    const std::exception_ptr error = runToEnd(fixture.engine(), updates, cancel);

    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), CancelledError);
    EXPECT_TRUE(updates.all().isEmpty());
    // Not even the line that opens a run is written.
    EXPECT_TRUE(fixture.setupLog().isEmpty());
}

// Feeds the registry through a pipe that needs a turning event loop: a read on the loop's own
// thread would block the feeder it waits for, and the watchdog would then hand it an empty hive.
TEST(SetupRunRegistry, TheRunReadsTheRegistryFilesOffTheEventLoop)
{
    // NSP, the viewer and the updater service are in place but no packages
    // are left: the download step and the run ask the registry whether the
    // software is installed, and the .NET step, whose live query answers
    // nothing, reads the release from the registry files.
    RunFixture fixture;
    // Taken from a throwaway engine; the one that runs later is built from the same fixture and so
    // uses the same paths.
    const EngineConfig config = fixture.engine().config;
    QDir().mkpath(config.prefixDirectory() + QStringLiteral("/drive_c/windows/system32"));
    // writeFile takes a path relative to the temporary folder, so the absolute path from the
    // configuration is converted first.
    fixture.dir.writeFile(QDir(fixture.dir.path()).relativeFilePath(config.nspDirectory() + QStringLiteral("/NSP.exe")),
                          "MZ");
    // The viewer counts as installed through this record, which has to be written before the run
    // reads it.
    InstallMetadata::update(config.installMetadataFile(), [](InstallMetadata &record) { record.dlvInstalled = true; });
    // Must stay alive for the whole run, since it goes on feeding the pipe each time the file is
    // read. The hexadecimal 00080ea8 is 528040 in decimal, the figure expected in the log below.
    const HiveFedByEventLoop hive(config.prefixDirectory() + QStringLiteral("/system.reg"),
                                  QByteArrayLiteral("WINE REGISTRY Version 2\n"
                                                    ";; All keys relative to \\\\Machine\n\n"
                                                    "[Software\\\\Microsoft\\\\NET Framework Setup\\\\NDP\\\\v4\\\\Full] 1\n"
                                                    "\"Release\"=dword:00080ea8\n\n"
                                                    "[System\\\\CurrentControlSet\\\\Services\\\\NexusUpdaterAWS] 1\n"
                                                    "\"Start\"=dword:00000002\n"));
    StepUpdates updates;

    const std::exception_ptr error = runToEnd(fixture.engine(), updates);

    // The inert runtime cannot tell the service's state, so the updater
    // step wants its package, which is gone.
    EXPECT_EQ(setupErrorCode(error), 102);
    // The skip proves that the registry text arrived: an empty hive would have no updater service,
    // and the software would not count as installed.
    EXPECT_TRUE(isSkipSequence(updates.of(SetupStepID::downloadAndExtract)));
    EXPECT_TRUE(isDoneSequence(updates.of(SetupStepID::installDotNet48)));
    const QStringList log = fixture.setupLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Step 2 skipped: Haltech software already installed.")));
    // The logged number comes from the dword in the hive, so it shows that the release was parsed
    // and not assumed.
    EXPECT_TRUE(log.contains(QStringLiteral(".NET 4.8 registry Release = 528040")));
}

// Progress that starts on a pool thread must be handed over to the caller's thread, because code
// that receives updates there may touch objects bound to it.
TEST(SetupRunSteps, EveryUpdateArrivesOnTheThreadThatRunsTheSetup)
{
    // A prepared workspace and a cached installer: the download step
    // verifies and extracts it, and the extractor reports from the thread
    // pool. The inert runtime then leaves .NET uninstalled.
    RunFixture fixture;
    SetupEngine engine = fixture.engine();
    engine.installerTrust = SetupStandIns::trust();
    const QString prefix = engine.config.prefixDirectory();
    QDir().mkpath(prefix + QStringLiteral("/drive_c/windows/system32"));
    // A hive with a header and no keys: the workspace counts as prepared, while none of the
    // software counts as installed, so the download step has work to do.
    fixture.dir.writeFile(QDir(fixture.dir.path()).relativeFilePath(prefix + QStringLiteral("/system.reg")),
                          "WINE REGISTRY Version 2\n");
    QDir().mkpath(engine.config.downloadsDirectory());
    // Placed under the name the download step looks for, so the step takes it from the cache. The
    // copy is asserted, as without it the step would have to download.
    ASSERT_TRUE(QFile::copy(SetupStandIns::largeInstaller(),
                            engine.config.downloadsDirectory() + QLatin1Char('/') + SetupStandIns::kInstallerName));
    StepUpdates updates;

    const std::exception_ptr error = runToEnd(engine, updates);

    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), SetupError);
    EXPECT_TRUE(isDoneSequence(updates.of(SetupStepID::downloadAndExtract)));
    // Picks out the lines that name a single msi file, which come from the extractor rather than
    // from the step itself.
    const QStringList fromExtractor = updates.details(SetupStepID::downloadAndExtract)
                                          .filter(QRegularExpression(QStringLiteral("^Extracting .+\\.msi\\.\\.\\.$")));
    // Without at least one such line the thread check below could pass without having seen an
    // update from the pool.
    EXPECT_FALSE(fromExtractor.isEmpty());
    const QList<const QThread *> threads = updates.threads();
    // The number of updates on this thread must equal the number of all updates, so a single one
    // from elsewhere fails the test.
    EXPECT_EQ(threads.count(QThread::currentThread()), threads.size());
}

// Every connection the program makes goes through this listener, posing as
// the application's proxy, so no name is looked up and nothing leaves the
// machine; each connection is counted and closed at once.
class CountingProxy {
public:
    // The listener has to be open before the proxy is set, because the port is chosen by the
    // system and is known only then.
    CountingProxy()
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++m_connections;
                socket->abort();
                socket->deleteLater();
            }
        });
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_server.serverPort()));
    }
    // The application proxy is shared by the whole process, so it is switched off again here;
    // otherwise later tests would be sent to a listener that no longer exists.
    ~CountingProxy() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }
    int connections() const { return m_connections; }

private:
    QTcpServer m_server;
    int m_connections = 0;
};

// Runs step two twice, with the address unset and with it set. The second run is the control: it
// shows that an attempt would reach the listener, which gives the count of zero in the first its
// meaning.
TEST(SetupRunSteps, StepTwoWithThePlaceholderHostFailsAtOnceAndConnectsNowhere)
{
    // The download address as the shipped settings leave it; another run
    // with a host and domains set shows that the listener sees an attempt.
    const EngineConfig shipped = EngineConfig::defaultConfig(QStringLiteral("/home/nobody"), InMemoryAppSettings(),
                                                             PackageLayout{}, QProcessEnvironment());
    InMemoryAppSettings configured;
    // The invalid top-level domain is reserved and never resolves, so this name cannot belong to a
    // real host.
    configured.setValue(AppSettingsKeys::kHaltechDownloadHost, QStringLiteral("downloads.orvane-test.invalid"));
    configured.setValue(AppSettingsKeys::kDownloadAllowedDomains, QStringList{QStringLiteral("orvane-test.invalid")});
    const EngineConfig set = EngineConfig::defaultConfig(QStringLiteral("/home/nobody"), configured, PackageLayout{},
                                                         QProcessEnvironment());
    // Checks the premise of both runs before anything is started.
    ASSERT_FALSE(shipped.isDownloadAddressConfigured());
    ASSERT_TRUE(set.isDownloadAddressConfigured());

    for (const EngineConfig *address : {&shipped, &set}) {
        SCOPED_TRACE(address->haltechDownloadURL().toString().toStdString());
        RunFixture fixture;
        // Starts from the fixture's configuration and changes just the address and the allowed
        // domains, so the two runs differ in nothing else.
        EngineConfig::Fields fields = fixture.engine().config.fields();
        fields.haltechDownloadURL = address->haltechDownloadURL();
        fields.downloadAllowedDomains = address->downloadAllowedDomains();
        const EngineConfig config(fields);
        auto logs = std::make_shared<LogStore>(config.logsDirectory());
        SetupEngine engine(config, logs, WineRunner(config, logs));
        // Unknown free space does not stop a run, which keeps the outcome independent of the disk
        // the tests run on.
        engine.diskSpaceProbe = [](const QString &) { return std::nullopt; };
        // A workspace that step 1 finds made, and no installer anywhere.
        const QString prefix = config.prefixDirectory();
        QDir().mkpath(prefix + QStringLiteral("/drive_c/windows/system32"));
        fixture.dir.writeFile(QDir(fixture.dir.path()).relativeFilePath(prefix + QStringLiteral("/system.reg")),
                              "WINE REGISTRY Version 2\n");
        // Made anew in each pass, so the count starts at zero and belongs to this run alone.
        const CountingProxy proxy;
        StepUpdates updates;

        const std::exception_ptr error = runToEnd(engine, updates);

        ASSERT_TRUE(error);
        const QStringList details = updates.details(SetupStepID::downloadAndExtract);
        if (address == &set) {
            // The listener counts from the event loop, so the connection may not have been counted
            // when the run ends; the wait allows ten seconds for it.
            EXPECT_TRUE(testsupport::waitUntil([&] { return proxy.connections() > 0; }, 10'000));
            EXPECT_TRUE(details.contains(QStringLiteral("Connecting to downloads.orvane-test.invalid\u2026")));
            // The remaining checks are for the address that is not set.
            continue;
        }
        try {
            std::rethrow_exception(error);
        } catch (const InstallerDownloaderError &e) {
            EXPECT_EQ(e.kind(), InstallerDownloaderError::Kind::downloadAddressNotConfigured);
        } catch (...) {
            ADD_FAILURE() << "not the downloader's error";
        }
        EXPECT_EQ(updates.of(SetupStepID::downloadAndExtract).last(), SetupStepStatus::failed(kNotConfigured));
        // The step never got as far as announcing a connection, which the configured run does.
        EXPECT_EQ(details, QStringList{QStringLiteral("Checking\u2026")});
        EXPECT_EQ(proxy.connections(), 0);
        const QStringList log = fixture.setupLog();
        EXPECT_TRUE(log.contains(QStringLiteral("Step 2 FAILED: ") + kNotConfigured)) << log.join('\n').toStdString();
        EXPECT_TRUE(log.filter(QStringLiteral("Downloading Haltech installer from")).isEmpty());
        // The extraction folder is there, but no installer and no partial download beside it.
        EXPECT_EQ(QDir(config.downloadsDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("extracted")});
    }
}
