// The application's own updater end to end against a loopback HTTPS feed,
// with a key pair made here: what installs and relaunches, and what is
// refused with the installed program left exactly as it was.
#include "Foundation/Clock.h"
#include "Foundation/AppSettings.h"
#include "SelfUpdate/ApplicationRelauncher.h"
#include "SelfUpdate/FeedUpdater.h"
#include "SelfUpdate/InstallFolderMarker.h"
#include "SelfUpdate/SelfUpdateError.h"
#include "SelfUpdate/UpdateController.h"
#include "SelfUpdate/UpdaterDialogs.h"
#include "UpdateArchives.h"
#include "support/FullDisk.h"
#include "support/InMemoryAppSettings.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace {

// An Ed25519 key pair of this test run.
class TestSigningKey {
public:
    // Generates a fresh pair for each object, so a second TestSigningKey acts as a stranger whose
    // signatures do not verify against the first one's public key.
    TestSigningKey()
        : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free)
    {
    }
    // Returns the raw 32 bytes of the key without any encoding around them. The rig passes them on
    // both as they are and in base64.
    QByteArray publicKey() const
    {
        QByteArray raw(32, '\0');
        // Goes in as the size of the buffer and comes back as the number of bytes written.
        size_t length = 32;
        EVP_PKEY_get_raw_public_key(m_key.get(), reinterpret_cast<unsigned char *>(raw.data()), &length);
        return raw;
    }
    QByteArray sign(const QByteArray &message) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        QByteArray signature(64, '\0');
        size_t length = 64;
        // Ed25519 takes the whole message in one call and does its own hashing, so no digest is
        // named here and EVP_DigestSign is used without update steps. The signature is 64 bytes
        // long.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get());
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()), message.size());
        return signature;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// Builds the feed in two layers. The inner document describes the archive and carries the
// archive's signature; the outer object holds that document in base64 with a signature over it. A
// test can therefore spoil either signature on its own. Undefined notes leave the field out
// altogether.
QByteArray feedFor(const TestSigningKey &key, const QString &version, const QUrl &archiveUrl, qint64 length,
                   const QByteArray &archiveSignature, const QJsonValue &notes = QJsonValue::Undefined)
{
    QJsonObject fields{
        {QStringLiteral("version"), version},
        {QStringLiteral("build"), QStringLiteral("42")},
        {QStringLiteral("url"), archiveUrl.toString()},
        {QStringLiteral("length"), double(length)},
        {QStringLiteral("signature"), QString::fromLatin1(archiveSignature.toBase64())},
    };
    if (!notes.isUndefined())
        fields.insert(QStringLiteral("notes"), notes);
    // Serialized once and kept, because the signature covers these exact bytes and the same bytes
    // must go into the envelope.
    const QByteArray document = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    return QJsonDocument(QJsonObject{{QStringLiteral("document"), QString::fromLatin1(document.toBase64())},
                                     {QStringLiteral("signature"), QString::fromLatin1(key.sign(document).toBase64())}})
        .toJson(QJsonDocument::Compact);
}

// Plays a user who accepts every offer, and writes down what would have been shown. The events
// list belongs to the rig and is shared with the relauncher, so a test can compare the order of
// dialogs and relaunch in one list.
class RecordingDialogs final : public UpdaterDialogs {
public:
    // What the download's window was shown: the bytes received, in order,
    // and whether it is still open.
    struct Download {
        QList<qint64> received;
        bool open = true;
        // The token the updater passed in, kept so that a test can cancel from within onProgress.
        CancellationToken cancel;
    };
    // Its lifetime is that of the window: when the updater drops the object, the destructor marks
    // the download as closed. It writes to the last entry of downloads, so it relies on one
    // download being shown at a time.
    class RecordingProgress final : public UpdateDownloadProgress {
    public:
        explicit RecordingProgress(RecordingDialogs &dialogs)
            : m_dialogs(dialogs)
        {
        }
        ~RecordingProgress() override { m_dialogs.downloads.last().open = false; }
        void setReceived(qint64 received) override
        {
            m_dialogs.downloads.last().received << received;
            // Runs after the new value is recorded, so the callback sees it as the last one
            // received.
            if (m_dialogs.onProgress)
                m_dialogs.onProgress(m_dialogs.downloads.last());
        }

    private:
        RecordingDialogs &m_dialogs;
    };

    explicit RecordingDialogs(QStringList &events)
        : events(events)
    {
    }
    QCoro::Task<bool> offerUpdate(UpdateItem item, QString currentVersion) override
    {
        events << QStringLiteral("offer %1 over %2").arg(item.displayVersion, currentVersion);
        offeredNotes = item.releaseNotes;
        // Runs before the answer is given. What the callback changes, such as NSP starting, is
        // therefore in place before the updater goes on to download.
        if (onOffer)
            onOffer();
        co_return true;
    }
    std::unique_ptr<UpdateDownloadProgress> showDownloadProgress(const UpdateItem &, CancellationToken cancel) override
    {
        // The entry has to exist before the progress object does, since that object finds its
        // record through downloads.last().
        downloads.append(Download{{}, true, cancel});
        return std::make_unique<RecordingProgress>(*this);
    }
    void showUpToDate(const QString &currentVersion) override { events << QStringLiteral("up to date ") + currentVersion; }
    void showUpdateError(const QString &message) override
    {
        // Checks the order as well as the text: the updater must have dropped its progress object
        // by the time it reports an error. With no download shown there is nothing to close.
        EXPECT_TRUE(downloads.isEmpty() || !downloads.last().open) << "the progress window closes before an error shows";
        events << QStringLiteral("error: ") + message;
    }
    QStringList &events;
    QString offeredNotes;
    std::function<void()> onOffer;
    QList<Download> downloads;
    std::function<void(Download &)> onProgress;
};

// Writes down the program that would be started and starts nothing. The arguments are not
// recorded.
class RecordingRelauncher final : public ApplicationRelauncher {
public:
    explicit RecordingRelauncher(QStringList &events)
        : events(events)
    {
    }
    void relaunch(const QString &program, const QStringList &) override { events << QStringLiteral("relaunch ") + program; }
    QStringList &events;
};

// Spelled the way showUpdateError records a message, so it can be compared with an entry of events
// as it stands.
const QString kIntegrityError = QStringLiteral("error: ") + SelfUpdateError::kIntegrityMessage;
const QString kNotOwnFolderError = QStringLiteral("error: ") + SelfUpdateError::kNotOwnFolderMessage;
const QString kBundle = kTestBundle;

// An installed Orvane 1.0.0, a feed that offers 1.1.0, and the controller
// with the real updater behind it.
class SelfUpdateRig {
public:
    SelfUpdateRig()
    {
        installRoot = makeInstalledOrvane(temp);
        // The new version as a zip: an executable program, its version, the marker that makes the
        // folder Orvane's own, and an empty lib folder. The octal values are Unix modes with the
        // file type, 0100755 for an executable file and 040755 for a folder.
        archive = makeZip(temp, {{QStringLiteral("bin/Orvane"), "new program\n", 0100755},
                                 {QStringLiteral("VERSION"), "1.1.0\n"},
                                 {InstallFolderMarker::kFileName, InstallFolderMarker::contents(kBundle)},
                                 {QStringLiteral("lib/"), {}, 040755}});
        // Reads the rig's members when a request arrives and not when the rig is made. Tests can
        // therefore change the feed, the served archive or the speed after construction, up to the
        // moment of the check.
        server.handler = [this](const HttpRequest &request) {
            if (request.target == "/feed.json")
                return HttpResponse::ok(feed);
            if (request.target == "/Orvane-1.1.0.zip") {
                // A null servedArchive means that the archive the feed describes is served.
                // Setting it makes the server send something other than what was signed.
                HttpResponse response = HttpResponse::ok(servedArchive.isNull() ? archive : servedArchive);
                if (slowArchive) {
                    response.chunkBytes = 100;
                    response.chunkDelayMs = 120;
                }
                response.cutAfterBytes = archiveCutAfterBytes;
                return response;
            }
            return HttpResponse{404};
        };
    }

    // Signs archiveBytes but takes the length from the archive member, and the address names 1.1.0
    // whatever version is offered. The feed is fixed at this call, so a test that replaces archive
    // has to do so first.
    void offer(const QString &version, const QByteArray &archiveBytes, const TestSigningKey &archiveSigner,
               const TestSigningKey &feedSigner)
    {
        feed = feedFor(feedSigner, version, server.url(QStringLiteral("/Orvane-1.1.0.zip")), archive.size(),
                       archiveSigner.sign(archiveBytes));
    }
    void offer(const QString &version = QStringLiteral("1.1.0")) { offer(version, archive, key, key); }

    // Makes the controller with a real FeedUpdater and replaces an earlier one. updater and
    // dialogs are filled in by the factory below, so tests use them only after this call. The
    // options take installRoot as it is when the factory runs; a later change to the member does
    // not reach the updater.
    UpdateController &controller(const QString &feedUrl = {})
    {
        UpdateBundleInfo bundle;
        bundle.bundleIdentifier = kBundle;
        bundle.feedURL = feedUrl.isEmpty() ? server.url(QStringLiteral("/feed.json")).toString() : feedUrl;
        bundle.publicKey = QString::fromLatin1(key.publicKey().toBase64());
        bundle.shortVersion = QStringLiteral("1.0.0");
        // Asks for nspRunning at each call, so a test starts or stops NSP just by setting the
        // member.
        m_controller = std::make_unique<UpdateController>(
            bundle, settings, [this] { return nspRunning; },
            [this, bundle](UpdaterDelegate &delegate, SelfUpdaterFlags flags) {
                FeedUpdaterOptions options;
                options.feedUrl = QUrl(*bundle.feedURL);
                options.publicKey = key.publicKey();
                options.currentVersion = *bundle.shortVersion;
                options.installRoot = installRoot;
                options.bundleIdentifier = kBundle;
                options.relaunchProgram = QStringLiteral("bin/Orvane");
                options.downloadFolder = temp.filePath(QStringLiteral("downloads"));
                // Lets the updater's HTTPS connection accept the loopback server's certificate.
                options.additionalCaCertificates = {server.certificate()};
                // Shared with the rig, so the daily schedule moves when a test advances the clock
                // and no test waits for real hours.
                options.clock = clock;
                auto dialogs = std::make_shared<RecordingDialogs>(events);
                // A plain pointer for the tests to look through. The options hold the owning
                // reference, so the object lives on with the updater.
                this->dialogs = dialogs.get();
                // Looks up the rig's own onOffer when the offer comes, so a test may set it before
                // or after making the controller.
                dialogs->onOffer = [this] {
                    if (onOffer)
                        onOffer();
                };
                options.dialogs = dialogs;
                options.launcher = std::make_shared<RecordingRelauncher>(events);
                auto made = std::make_unique<FeedUpdater>(options, delegate, flags);
                // The controller owns the updater; this pointer is good for as long as the
                // controller is.
                updater = made.get();
                return made;
            });
        m_controller->setOnBeforeRelaunch([this] { events << QStringLiteral("before relaunch"); });
        m_controller->setOnDeferredNotice([this](const QString &text) { events << QStringLiteral("notice: ") + text; });
        return *m_controller;
    }

    // Runs the user's check until the updater is done with it (and with the
    // installation it started).
    void checkAndWait() { checkAndWait(UpdateCheckKind::userInitiated); }
    // The background check runs on the schedule, 24 hours on.
    void checkAndWait(UpdateCheckKind kind)
    {
        // Connected before the check starts, so that a check that finishes quickly is not missed.
        bool checked = false;
        const QMetaObject::Connection finished =
            QObject::connect(updater, &FeedUpdater::checkFinished, [&] { checked = true; });
        if (kind == UpdateCheckKind::userInitiated)
            m_controller->checkForUpdates();
        else
            clock->advance(std::chrono::hours(24));
        waitUntil([&] { return checked; });
        // An installation that the check started can outlast checkFinished, and the tests look at
        // the install folder right after this method returns.
        waitUntil([&] { return !updater->isInstalling(); });
        // The connected lambda refers to the local flag. Left connected, it would write to a dead
        // variable at the next check.
        QObject::disconnect(finished);
    }
    // The user's check with NSP starting while the user reads the offer: the
    // update is downloaded and its installation waits. True when it waits.
    bool checkWhileNSPStarts()
    {
        onOffer = [this] { nspRunning = true; };
        checkAndWait();
        return m_controller->hasDeferredInstall();
    }
    // ASSERT_TRUE needs a function that returns void. On a timeout it records a failure and leaves
    // this helper only, so the caller still goes on to its next lines.
    static void waitUntil(const std::function<bool()> &done, int timeoutMs = 20000)
    {
        ASSERT_TRUE(testsupport::waitUntil(done, timeoutMs)) << "timed out";
    }

    QByteArray installed(const QString &relative) const { return TempDir::readFile(installRoot + QLatin1Char('/') + relative); }
    // The program and its version must be the old ones, and opt must hold the Orvane folder alone.
    // Hidden entries are listed too, so an unpacked folder left beside the program would show. A
    // relaunch event also counts as a change.
    void expectUntouched() const
    {
        EXPECT_EQ(installed(QStringLiteral("bin/Orvane")), "old program\n");
        EXPECT_EQ(installed(QStringLiteral("VERSION")), "1.0.0\n");
        EXPECT_EQ(QDir(temp.filePath(QStringLiteral("opt"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("Orvane")});
        EXPECT_FALSE(events.contains(QStringLiteral("relaunch ") + installRoot + QStringLiteral("/bin/Orvane")));
    }
    // The paths asked for, in the order they came. A list with just /feed.json proves that no
    // download was started.
    QStringList requestedTargets() const
    {
        QStringList targets;
        for (const HttpRequest &request : server.requests)
            targets << QString::fromLatin1(request.target);
        return targets;
    }

    TempDir temp;
    TestSigningKey key;
    LoopbackHttpsServer server;
    InMemoryAppSettings settings;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    QString installRoot;
    QByteArray archive;
    QByteArray servedArchive;
    // The archive in 100-byte pieces 120 ms apart: Qt tells a download's
    // progress at most every 100 ms.
    bool slowArchive = false;
    // Passed on with the archive's response. It stays at -1, which sends the whole archive, unless
    // a test sets a number of bytes.
    qint64 archiveCutAfterBytes = -1;
    QByteArray feed;
    bool nspRunning = false;
    std::function<void()> onOffer;
    QStringList events;
    FeedUpdater *updater = nullptr;
    RecordingDialogs *dialogs = nullptr;

private:
    // Declared last and so destroyed first. The dialogs and the relauncher refer to events, and
    // the callbacks to the rig itself, so these must outlive the controller.
    std::unique_ptr<UpdateController> m_controller;
};

} // namespace

TEST(FeedUpdater, AGoodArchiveInstallsBesideTheProgramAndRelaunchesAfterOnBeforeRelaunch)
{
    SelfUpdateRig rig;
    rig.offer();
    UpdateController &controller = rig.controller();
    ASSERT_TRUE(controller.isConfigured());
    bool installed = false;
    // Connected before the check because an accepted offer goes straight on to the installation.
    // The flag becomes true on success alone, so a failed installation ends in a timeout.
    QObject::connect(rig.updater, &FeedUpdater::installFinished, [&](bool ok) { installed = ok; });
    rig.checkAndWait();
    SelfUpdateRig::waitUntil([&] { return installed; });

    // Compares the whole list, which fixes the order: offer, then the callback, then the relaunch
    // from the unchanged install path.
    EXPECT_EQ(rig.events, (QStringList{QStringLiteral("offer 1.1.0 over 1.0.0"), QStringLiteral("before relaunch"),
                                       QStringLiteral("relaunch ") + rig.installRoot + QStringLiteral("/bin/Orvane")}));
    EXPECT_EQ(rig.installed(QStringLiteral("bin/Orvane")), "new program\n");
    EXPECT_EQ(rig.installed(QStringLiteral("VERSION")), "1.1.0\n");
    // The executable bit comes from the mode stored in the zip; without it the relaunch could not
    // start the program.
    EXPECT_TRUE(QFileInfo(rig.installRoot + QStringLiteral("/bin/Orvane")).isExecutable());
    EXPECT_EQ(QDir(rig.temp.filePath(QStringLiteral("opt"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Orvane")})
        << "nothing is left beside the program";
    EXPECT_TRUE(QDir(rig.temp.filePath(QStringLiteral("downloads"))).isEmpty());
}

TEST(FeedUpdater, ABadArchiveIsRefusedAndShownAndNothingChanges)
{
    // This rig only supplies archive bytes for the table. Inside the loop a fresh rig of the same
    // name hides it, so no case sees what an earlier one left.
    SelfUpdateRig rig;
    QByteArray flipped = rig.archive;
    // Flips the lowest bit of the middle byte, as 0x41 would become 0x40. The length stays the
    // same, so a length check alone would not notice.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
    TestSigningKey stranger;
    const QByteArray escaping = makeZip(rig.temp, {{QStringLiteral("../escaped"), "outside\n"}});
    const struct {
        const char *what;
        QByteArray served;
        bool signEscaping;
        bool archiveByStranger;
    } cases[] = {
        {"one byte changed", flipped, false, false},
        {"longer than the feed says", rig.archive + "trailing", false, false},
        {"shorter than the feed says", rig.archive.left(rig.archive.size() - 1), false, false},
        {"signed by another key", rig.archive, false, true},
        {"an entry outside its folder", escaping, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SelfUpdateRig rig;
        rig.servedArchive = c.served;
        // The escaping archive is described truthfully, with its own length and a good signature,
        // so its refusal has to come from unpacking. In the other cases the feed describes the
        // rig's own archive and what is served or who signed it does not fit.
        if (c.signEscaping) {
            rig.archive = c.served;
            rig.offer();
        } else {
            rig.offer(QStringLiteral("1.1.0"), rig.archive, c.archiveByStranger ? stranger : rig.key, rig.key);
        }
        rig.controller();
        rig.checkAndWait();
        rig.expectUntouched();
        EXPECT_TRUE(std::any_of(rig.events.begin(), rig.events.end(),
                                [](const QString &e) { return e.startsWith(QStringLiteral("error: ")); }))
            << rig.events.join(QStringLiteral(" | ")).toStdString();
        // The escaping archive passes the integrity checks and fails later, so just the other
        // cases must end with the integrity message.
        if (!c.signEscaping) {
            EXPECT_EQ(rig.events.last(), kIntegrityError);
        }
        // Where "../escaped" would land from a new folder inside opt.
        EXPECT_FALSE(QFile::exists(rig.temp.filePath(QStringLiteral("opt/escaped"))));
        EXPECT_TRUE(QDir(rig.temp.filePath(QStringLiteral("downloads"))).isEmpty());
    }
}

TEST(FeedUpdater, ASignedArchiveThatWouldWriteOrPointOutsideItsFolderIsRefused)
{
    constexpr unsigned link = ArchiveEntry::kLink;
    const QByteArray outside = "escaped\n";
    // The new folder lies in opt/ of the test's folder: "..", "../.." and
    // the absolute outside/ all land in the test's folder, where they are
    // looked for.
    const struct {
        const char *what;
        // A function and not a plain list, because some entries hold absolute paths in a test
        // folder that doesn't exist until the loop makes its rig.
        std::function<QList<ArchiveEntry>(const TempDir &)> entries;
    } cases[] = {
        {"a name that climbs after a folder", [&](const TempDir &) {
             // From the new folder the name goes into lib, back out, and once more up into opt, so
             // it would land as opt/escaped. A check of the first part alone would see a harmless
             // folder name.
             return QList<ArchiveEntry>{{QStringLiteral("lib/../../escaped"), outside}};
         }},
        {"an absolute name", [&](const TempDir &temp) {
             return QList<ArchiveEntry>{{temp.filePath(QStringLiteral("outside/escaped")), outside}};
         }},
        {"a link to an absolute folder, then a file through it", [&](const TempDir &temp) {
             // The order of entries matters: the link is unpacked first, and the file's name,
             // which looks harmless, then leads through it into outside.
             return QList<ArchiveEntry>{{QStringLiteral("out"), temp.filePath(QStringLiteral("outside")).toUtf8(), link},
                                        {QStringLiteral("out/escaped"), outside}};
         }},
        {"a link to the parent, then a file through it", [&](const TempDir &) {
             return QList<ArchiveEntry>{{QStringLiteral("up"), "..", link}, {QStringLiteral("up/escaped"), outside}};
         }},
        {"a link three folders deep that climbs three", [&](const TempDir &) {
             // A link's text counts from the folder that holds it, here a/b. Three steps up pass a
             // and the new folder and end in opt, although the name is three parts long.
             return QList<ArchiveEntry>{{QStringLiteral("a/b/c"), "../../..", link},
                                        {QStringLiteral("a/b/c/escaped"), outside}};
         }},
        {"a link to its folder, then a link through it to the parent", [&](const TempDir &) {
             // Since s is the new folder itself, s/t really lies at its top and ".." is opt.
             // Judged by name, t lies one folder down and ".." would still be inside.
             return QList<ArchiveEntry>{{QStringLiteral("s"), ".", link},
                                        {QStringLiteral("s/t"), "..", link},
                                        {QStringLiteral("s/t/escaped"), outside}};
         }},
        {"the same three deep: each link looks inside by its name", [&](const TempDir &) {
             // Both s and s/t lead back to the new folder, so u really lies at its top and "../.."
             // is the test's folder. By its name u is two folders down, from where the same text
             // ends inside.
             return QList<ArchiveEntry>{{QStringLiteral("s"), ".", link},
                                        {QStringLiteral("s/t"), ".", link},
                                        {QStringLiteral("s/t/u"), "../..", link},
                                        {QStringLiteral("s/t/u/escaped"), outside}};
         }},
        {"a link whose text holds a NUL", [&](const TempDir &) {
             // The length of 10 is given because the text would otherwise end at the NUL. A system
             // call stops there and sees "..", while a check of all ten bytes sees a first part
             // that is not "..".
             return QList<ArchiveEntry>{{QStringLiteral("n"), QByteArray("..\0/inside", 10), link},
                                        {QStringLiteral("n/escaped"), outside}};
         }},
        {"a link that only points outside", [&](const TempDir &) {
             // No file goes through this link. Its target lies two steps up, beside opt, and that
             // alone must be enough for a refusal.
             return QList<ArchiveEntry>{{QStringLiteral("VERSION"), "1.1.0\n"},
                                        {QStringLiteral("peek"), "../../outside", link}};
         }},
        {"a link that points outside through another link", [&](const TempDir &) {
             // By name the target goes from lib to s and back to the new folder. On disk s is the
             // new folder, so the last ".." leads to opt.
             return QList<ArchiveEntry>{{QStringLiteral("s"), ".", link},
                                        {QStringLiteral("lib/peek"), "../s/..", link}};
         }},
        {"a link to a file outside, then a file of the link's name", [&](const TempDir &) {
             // The second entry names the same file with another spelling. Written through the
             // link it would overwrite the victim outside, so comparing the two names as text is
             // not enough.
             return QList<ArchiveEntry>{{QStringLiteral("VERSION"), "../../outside/victim", link},
                                        {QStringLiteral("./VERSION"), "overwritten\n"}};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SelfUpdateRig rig;
        // Gives the last case a real file to aim at, and gives outside a known content that is
        // checked after each case.
        rig.temp.writeFile(QStringLiteral("outside/victim"), "original\n");
        // Replaced before the offer, so the length and signature in the feed fit this archive and
        // nothing but the unpacking can refuse it.
        rig.archive = makeZip(rig.temp, c.entries(rig.temp));
        rig.offer();
        rig.controller();
        rig.checkAndWait();

        rig.expectUntouched();
        ASSERT_FALSE(rig.events.isEmpty());
        EXPECT_EQ(rig.events.last(), QStringLiteral("error: The Orvane update could not be installed."));
        QStringList landed;
        // Searches the whole test folder and not just the expected places. Hidden and system
        // entries are included, the latter so that links to nowhere are listed as well.
        QDirIterator found(rig.temp.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDirIterator::Subdirectories);
        while (found.hasNext()) {
            const QString path = found.next();
            if (found.fileName() == QLatin1String("escaped"))
                landed << path;
        }
        EXPECT_TRUE(landed.isEmpty()) << landed.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(QDir(rig.temp.filePath(QStringLiteral("outside"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("victim")});
        // The listing above would not notice an overwritten victim, so its content is compared
        // too.
        EXPECT_EQ(TempDir::readFile(rig.temp.filePath(QStringLiteral("outside/victim"))), "original\n");
        EXPECT_TRUE(QDir(rig.temp.filePath(QStringLiteral("downloads"))).isEmpty());
    }
}

TEST(FeedUpdater, AFeedSignedByAnotherKeyIsRefusedBeforeAnyDownload)
{
    SelfUpdateRig rig;
    TestSigningKey stranger;
    // The stranger signs both layers, so the feed agrees with itself. What it fails against is the
    // public key given to the updater.
    rig.offer(QStringLiteral("1.1.0"), rig.archive, stranger, stranger);
    rig.controller();
    rig.checkAndWait();
    rig.expectUntouched();
    EXPECT_EQ(rig.requestedTargets(), QStringList{QStringLiteral("/feed.json")});
    EXPECT_EQ(rig.events, QStringList{QStringLiteral("error: The Orvane update information could not be trusted.")});
}

TEST(FeedUpdater, ReleaseNotesReachTheOfferAndNotesOfAnotherTypeSpoilTheFeed)
{
    const struct {
        const char *what;
        QJsonValue notes;
        QStringList events;
        QString offeredNotes;
    } cases[] = {
        {"text", QStringLiteral("<b>Faster</b> setup."),
         {QStringLiteral("offer 1.1.0 over 1.0.0"), QStringLiteral("before relaunch")}, QStringLiteral("<b>Faster</b> setup.")},
        {"a number", 5, {QStringLiteral("error: The Orvane update information could not be trusted.")}, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SelfUpdateRig rig;
        // Made before the feed is set, which works because the server reads feed when the request
        // comes. The feed is built directly since offer() takes no notes.
        rig.controller();
        rig.feed = feedFor(rig.key, QStringLiteral("1.1.0"), rig.server.url(QStringLiteral("/Orvane-1.1.0.zip")),
                           rig.archive.size(), rig.key.sign(rig.archive), c.notes);
        rig.checkAndWait();
        // Compares just the first entries, as many as the case lists. A successful update also
        // records the relaunch, whose path differs from rig to rig.
        EXPECT_EQ(rig.events.mid(0, c.events.size()), c.events);
        EXPECT_EQ(rig.dialogs->offeredNotes, c.offeredNotes);
    }
}

TEST(FeedUpdater, AnHttpFeedLeavesUpdatesUnconfiguredAndAsksNothing)
{
    SelfUpdateRig rig;
    rig.offer();
    // The same host, port and path as the working feed, so the scheme is the one thing that can
    // make it unacceptable.
    QUrl http = rig.server.url(QStringLiteral("/feed.json"));
    http.setScheme(QStringLiteral("http"));
    UpdateController &controller = rig.controller(http.toString());
    EXPECT_FALSE(controller.isConfigured());
    EXPECT_EQ(controller.checkForUpdates(), UpdateController::kNotConfiguredMessage);
    // A request sent in spite of the refusal would need a moment to arrive; without this turn of
    // the loop the empty list would prove little.
    testsupport::turnEventLoop(200);
    EXPECT_TRUE(rig.server.requests.isEmpty());
    rig.expectUntouched();
}

TEST(FeedUpdater, AnOlderOrEqualVersionIsNeverInstalled)
{
    for (const QString &version : {QStringLiteral("1.0.0"), QStringLiteral("1.0"), QStringLiteral("0.9.9"),
                                   QStringLiteral("1.0.0-beta"), QStringLiteral("1.0.0.0")}) {
        SCOPED_TRACE(version.toStdString());
        SelfUpdateRig rig;
        rig.offer(version);
        rig.controller();
        rig.checkAndWait();
        rig.expectUntouched();
        EXPECT_EQ(rig.events, QStringList{QStringLiteral("up to date 1.0.0")});
        EXPECT_EQ(rig.requestedTargets(), QStringList{QStringLiteral("/feed.json")});
    }
}

TEST(FeedUpdater, ADeferredInstallChecksTheArchiveAgainAndRefusesASwappedFile)
{
    // The round without a swap is the control: it shows that the waiting installation works, so
    // the refusal in the other round is due to the swapped file.
    for (const bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "swapped" : "kept");
        SelfUpdateRig rig;
        rig.offer();
        UpdateController &controller = rig.controller();
        ASSERT_TRUE(rig.checkWhileNSPStarts()) << rig.events.join(QStringLiteral(" | ")).toStdString();
        rig.expectUntouched();

        const QString staged = rig.temp.filePath(QStringLiteral("downloads/Orvane-1.1.0.zip"));
        ASSERT_TRUE(QFile::exists(staged));
        if (swap) {
            // A well-formed zip that would unpack without trouble. The feed's signature was made
            // for other bytes, so checking it again is what turns this file away.
            const QByteArray other = makeZip(rig.temp, {{QStringLiteral("bin/Orvane"), "swapped program\n", 0100755}});
            QFile::remove(staged);
            rig.temp.writeFile(QStringLiteral("downloads/Orvane-1.1.0.zip"), other);
        }
        rig.nspRunning = false;
        // Empty until the updater reports, which keeps "not finished yet" apart from "finished and
        // failed".
        std::optional<bool> installed;
        QObject::connect(rig.updater, &FeedUpdater::installFinished, [&](bool ok) { installed = ok; });
        // An empty answer means that there is no message for the user. The installation goes on
        // after the call returns, hence the wait.
        EXPECT_EQ(controller.installDeferredUpdateNow(), std::nullopt);
        SelfUpdateRig::waitUntil([&] { return installed.has_value(); });

        EXPECT_EQ(*installed, !swap);
        if (swap) {
            rig.expectUntouched();
            EXPECT_EQ(rig.events.last(), kIntegrityError);
        } else {
            EXPECT_EQ(rig.installed(QStringLiteral("bin/Orvane")), "new program\n");
            EXPECT_EQ(rig.events.last(), QStringLiteral("relaunch ") + rig.installRoot + QStringLiteral("/bin/Orvane"));
        }
        // The waiting archive is removed in both rounds, whether it was installed or refused.
        EXPECT_FALSE(QFile::exists(staged));
    }
}

TEST(FeedUpdater, OnlyAFolderMarkedAsOrvanesOwnIsReplaced)
{
    const QString marker = QStringLiteral("opt/Orvane/") + InstallFolderMarker::kFileName;
    const struct {
        const char *what;
        std::function<void(SelfUpdateRig &)> spoil;
    } cases[] = {
        {"no marker", [&](SelfUpdateRig &rig) { QFile::remove(rig.temp.filePath(marker)); }},
        {"another program's marker",
         [&](SelfUpdateRig &rig) {
             rig.temp.writeFile(marker, InstallFolderMarker::contents(QStringLiteral("org.example.Other")));
         }},
        {"a marker that is no JSON object", [&](SelfUpdateRig &rig) { rig.temp.writeFile(marker, "[\"org.orvane.Orvane\"]"); }},
        {"a link to a good marker",
         [&](SelfUpdateRig &rig) {
             // The content behind the link is good, so the refusal rests on the marker being a
             // link.
             const QString good = rig.temp.writeFile(QStringLiteral("good-marker.json"), InstallFolderMarker::contents(kBundle));
             QFile::remove(rig.temp.filePath(marker));
             ASSERT_TRUE(QFile::link(good, rig.temp.filePath(marker)));
         }},
        {"a folder in the marker's place",
         [&](SelfUpdateRig &rig) {
             QFile::remove(rig.temp.filePath(marker));
             rig.temp.makeDir(marker);
         }},
        {"no install folder at all", [](SelfUpdateRig &rig) { rig.installRoot.clear(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SelfUpdateRig rig;
        const QString root = rig.installRoot;
        // Has to run before controller(), because one case clears installRoot and the updater's
        // options copy it when they are made.
        c.spoil(rig);
        rig.offer();
        rig.controller();
        rig.checkAndWait();
        EXPECT_EQ(rig.events, QStringList{kNotOwnFolderError}) << "the check ran and said why nothing is offered";
        EXPECT_EQ(rig.requestedTargets(), QStringList{QStringLiteral("/feed.json")}) << "nothing was downloaded";
        // Put back for the case that cleared it, since expectUntouched reads the installed files
        // through this member.
        rig.installRoot = root;
        rig.expectUntouched();
        EXPECT_FALSE(QFile::exists(rig.temp.filePath(QStringLiteral("downloads/Orvane-1.1.0.zip"))));
    }
}

TEST(FeedUpdater, TheMarkerIsCheckedAgainRightBeforeTheSwap)
{
    SelfUpdateRig rig;
    rig.offer();
    UpdateController &controller = rig.controller();
    // The marker was still good during the check, or there would have been no offer and nothing
    // would be waiting here.
    ASSERT_TRUE(rig.checkWhileNSPStarts()) << rig.events.join(QStringLiteral(" | ")).toStdString();

    // While the installation waited, the folder stopped being Orvane's own.
    rig.temp.writeFile(QStringLiteral("opt/Orvane/") + InstallFolderMarker::kFileName,
                       InstallFolderMarker::contents(QStringLiteral("org.example.Other")));
    rig.nspRunning = false;
    std::optional<bool> installed;
    QObject::connect(rig.updater, &FeedUpdater::installFinished, [&](bool ok) { installed = ok; });
    EXPECT_EQ(controller.installDeferredUpdateNow(), std::nullopt);
    SelfUpdateRig::waitUntil([&] { return installed.has_value(); });
    EXPECT_FALSE(*installed);
    EXPECT_EQ(rig.events.last(), kNotOwnFolderError);
    rig.expectUntouched();
}

TEST(FeedUpdater, AutomaticChecksRunEvery24HoursWhileSwitchedOn)
{
    using namespace std::chrono_literals;
    SelfUpdateRig rig;
    // Offers the installed version, so the check has a valid feed to read and nothing to show or
    // download.
    rig.offer(QStringLiteral("1.0.0"));
    UpdateController &controller = rig.controller();
    bool checked = false;
    QObject::connect(rig.updater, &FeedUpdater::checkFinished, [&] { checked = true; });

    // One hour short of the interval, so nothing may be asked yet. The next hour brings the sum to
    // 24 and makes the check due.
    rig.clock->advance(23h);
    testsupport::turnEventLoop(100);
    EXPECT_TRUE(rig.server.requests.isEmpty());
    rig.clock->advance(1h);
    SelfUpdateRig::waitUntil([&] { return checked; });
    EXPECT_EQ(rig.requestedTargets(), QStringList{QStringLiteral("/feed.json")});
    EXPECT_TRUE(rig.events.isEmpty()) << "a background check that finds nothing shows nothing";

    controller.setAutomaticallyChecksForUpdates(false);
    // A full interval passes with the switch off, and the count of requests must stay at the one
    // made before.
    rig.clock->advance(24h);
    testsupport::turnEventLoop(200);
    EXPECT_EQ(rig.server.requests.size(), 1);
}

TEST(FeedUpdater, AnAcceptedDownloadShowsItsProgressUpToTheLengthAndAnAutomaticOneShowsNothing)
{
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic download" : "accepted offer");
        SelfUpdateRig rig;
        rig.offer();
        // Sent at full speed the archive could arrive between two progress reports, and there
        // would be no steps to look at.
        rig.slowArchive = true;
        UpdateController &controller = rig.controller();
        if (automatic)
            controller.setAutomaticallyDownloadsUpdates(true);
        rig.checkAndWait(automatic ? UpdateCheckKind::background : UpdateCheckKind::userInitiated);

        if (automatic) {
            // An automatic download has no window and no offer. Its one visible result is the
            // archive left waiting in the download folder.
            EXPECT_TRUE(rig.dialogs->downloads.isEmpty());
            EXPECT_TRUE(rig.events.isEmpty()) << rig.events.join(QStringLiteral(" | ")).toStdString();
            EXPECT_TRUE(QFile::exists(rig.temp.filePath(QStringLiteral("downloads/Orvane-1.1.0.zip"))));
            continue;
        }
        ASSERT_EQ(rig.dialogs->downloads.size(), 1);
        const RecordingDialogs::Download &download = rig.dialogs->downloads.first();
        EXPECT_FALSE(download.open);
        const QList<qint64> &received = download.received;
        // The set drops repeated values, so three different byte counts are needed. The order
        // check below accepts equal neighbours.
        ASSERT_GE(QSet<qint64>(received.begin(), received.end()).size(), 3) << "the progress moves in steps";
        EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
        EXPECT_GT(received.first(), 0);
        // The last report must reach the archive's full length, or the window would close on an
        // unfinished bar.
        EXPECT_EQ(received.last(), rig.archive.size());
        EXPECT_EQ(rig.installed(QStringLiteral("VERSION")), "1.1.0\n");
    }
}

// With automatic downloads on, a scheduled check downloads the update and
// leaves it for the application's end, which swaps it in and starts nothing.
TEST(FeedUpdater, AnUpdateDownloadedOnItsOwnIsInstalledAtQuitWithoutARelaunch)
{
    SelfUpdateRig rig;
    rig.offer();
    UpdateController &controller = rig.controller();
    controller.setAutomaticallyDownloadsUpdates(true);
    // The scheduled check downloads but does not install, which the next line proves before the
    // quit is tried.
    rig.checkAndWait(UpdateCheckKind::background);
    rig.expectUntouched();
    const QString staged = rig.temp.filePath(QStringLiteral("downloads/Orvane-1.1.0.zip"));
    ASSERT_TRUE(QFile::exists(staged));

    // Returns with the swap already done, since the process would be ending. The expectations
    // below therefore read the files without waiting.
    controller.installPendingUpdateOnQuit();
    EXPECT_EQ(rig.installed(QStringLiteral("bin/Orvane")), "new program\n");
    EXPECT_EQ(rig.installed(QStringLiteral("VERSION")), "1.1.0\n");
    EXPECT_TRUE(QFileInfo(rig.installRoot + QStringLiteral("/bin/Orvane")).isExecutable());
    EXPECT_EQ(QDir(rig.temp.filePath(QStringLiteral("opt"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Orvane")});
    EXPECT_FALSE(QFile::exists(staged));
    EXPECT_TRUE(rig.events.isEmpty()) << "no relaunch, nothing shown: " << rig.events.join(QStringLiteral(" | ")).toStdString();

    // Installed once: a second end finds nothing waiting.
    rig.temp.writeFile(QStringLiteral("opt/Orvane/VERSION"), "1.1.0 kept\n");
    // The altered VERSION is the evidence: a second swap would have put the archive's "1.1.0"
    // back.
    controller.installPendingUpdateOnQuit();
    EXPECT_EQ(rig.installed(QStringLiteral("VERSION")), "1.1.0 kept\n");
}

TEST(FeedUpdater, WithoutAnUpdateWaitingTheQuitInstallsNothing)
{
    // Nothing newer on the feed; and an update that NSP's start during its
    // download postponed, which waits for the user's "Relaunch Now".
    for (const bool postponed : {false, true}) {
        SCOPED_TRACE(postponed ? "postponed during a session" : "nothing newer");
        SelfUpdateRig rig;
        rig.offer(postponed ? QStringLiteral("1.1.0") : QStringLiteral("1.0.0"));
        UpdateController &controller = rig.controller();
        controller.setAutomaticallyDownloadsUpdates(true);
        // A copy of the rig's own handler, taken by value into the wrapper that replaces it.
        // Calling server.handler from inside the wrapper would call the wrapper again.
        const auto serve = rig.server.handler;
        rig.server.handler = [&rig, serve](const HttpRequest &request) {
            // NSP starts when the archive is asked for, so the check and the decision to download
            // are already past. That is what turns the finished download into a postponed one.
            if (request.target.endsWith(".zip"))
                rig.nspRunning = true;
            return serve(request);
        };
        rig.checkAndWait(UpdateCheckKind::background);
        EXPECT_EQ(controller.hasDeferredInstall(), postponed);
        // With NSP gone again, a running session can't be what holds the installation back at
        // quit.
        rig.nspRunning = false;
        const QStringList before = rig.events;
        controller.installPendingUpdateOnQuit();
        rig.expectUntouched();
        EXPECT_EQ(rig.events, before);
    }
}

TEST(FeedUpdater, CancelStopsTheDownloadAndLeavesNothingBehind)
{
    SelfUpdateRig rig;
    rig.offer();
    rig.slowArchive = true;
    rig.controller();
    // Set after controller(), which makes the dialogs. It cancels at the first progress report,
    // and the slow archive makes sure that most of the download is still to come.
    rig.dialogs->onProgress = [](RecordingDialogs::Download &download) { download.cancel.cancel(); };
    rig.checkAndWait();

    ASSERT_EQ(rig.dialogs->downloads.size(), 1);
    EXPECT_FALSE(rig.dialogs->downloads.first().open);
    EXPECT_LT(rig.dialogs->downloads.first().received.last(), rig.archive.size()) << "cancelled part way";
    EXPECT_EQ(rig.events, QStringList{QStringLiteral("offer 1.1.0 over 1.0.0")}) << "a cancel is no error";
    rig.expectUntouched();
    EXPECT_TRUE(QDir(rig.temp.filePath(QStringLiteral("downloads"))).isEmpty());
    // The cancelled check must have ended completely, so that the user can start another.
    EXPECT_TRUE(rig.updater->canCheckForUpdates());
}

TEST(FeedUpdater, ADownloadCutShortClosesItsProgressAndShowsTheError)
{
    // An offer the user accepted from a scheduled check is waited for as
    // much as one from the user's own check.
    for (const UpdateCheckKind kind : {UpdateCheckKind::userInitiated, UpdateCheckKind::background}) {
        SCOPED_TRACE(kind == UpdateCheckKind::background ? "scheduled check" : "user's check");
        SelfUpdateRig rig;
        rig.offer();
        rig.slowArchive = true;
        // The connection ends after half of the announced bytes. The error expected below is that
        // of a failed download and not the integrity message, because the archive never arrived
        // whole.
        rig.archiveCutAfterBytes = rig.archive.size() / 2;
        rig.controller();
        rig.checkAndWait(kind);

        ASSERT_EQ(rig.dialogs->downloads.size(), 1);
        EXPECT_FALSE(rig.dialogs->downloads.first().open);
        EXPECT_EQ(rig.events, (QStringList{QStringLiteral("offer 1.1.0 over 1.0.0"),
                                           QStringLiteral("error: The Orvane update couldn't be downloaded. Try again later.")}));
        rig.expectUntouched();
        EXPECT_TRUE(QDir(rig.temp.filePath(QStringLiteral("downloads"))).isEmpty());
    }
}

// The archive goes through the staged writer: on a full disk the error is
// shown, nothing is installed, and an earlier file of that name stays.
TEST(FeedUpdater, ADownloadTheDiskCannotTakeShowsTheErrorAndChangesNothing)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    SelfUpdateRig rig;
    testsupport::SmallDisk disk;
    // Puts just the download folder on the small disk. The install folder stays on the normal one,
    // so the error can come from storing the download alone.
    ASSERT_TRUE(QFile::link(disk.path(), rig.temp.filePath(QStringLiteral("downloads"))));
    const QString earlier = disk.filePath(QStringLiteral("Orvane-1.1.0.zip"));
    // Written before the disk is filled, while there is still room for it. It has the name the
    // download will take.
    TempDir::writeFileAt(earlier, "an earlier download");
    disk.fill();
    rig.offer();
    rig.controller();
    rig.checkAndWait();

    EXPECT_EQ(rig.events, (QStringList{QStringLiteral("offer 1.1.0 over 1.0.0"),
                                       QStringLiteral("error: The Orvane update couldn't be downloaded. Try again later.")}));
    rig.expectUntouched();
    EXPECT_EQ(TempDir::readFile(earlier), QByteArray("an earlier download"));
    // The earlier file is the one entry left, so the failed download left no partial file under
    // another name.
    EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("Orvane-1.1.0.zip")});
}
