/*
 * Carries out the setup as a fixed chain of steps, each of which checks whether its work is
 * already done before changing the workspace. A run starts in runAll, which prepares what the
 * whole run shares and passes it to runSteps; that sends every step body through executeStep,
 * which logs it, reports its status and sorts its outcome. A body answers true for skipped and
 * false for work done, and throws on failure, which ends the run. The hold on the wineserver and
 * the early service query are shared between steps and must be let go before an installer starts.
 */
#include "Setup/SetupEngine.h"

#include "Foundation/NumberFormatting.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/InstallMetadata.h"
#include "Foundation/ProcessRunner.h"
#include "Foundation/SleepAssertion.h"
#include "Foundation/UpdaterServiceState.h"
#include "Setup/AuthenticodeVerifier.h"
#include "Setup/InstallerDownloader.h"
#include "Setup/InstallerExtractor.h"
#include "Setup/PEVersionReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QUrl>
#include <QCoro/QCoroTimer>

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <typeinfo>

namespace {

const QString kSetupLog = QStringLiteral("setup.log");
// Goes with error code 102, thrown by runSteps when no packages turn up and by an install step
// whose own package path is empty.
const QString kMissingPackages = QStringLiteral("Extracted Haltech MSIs are missing.");
// How often, and how far apart, a missing updater service is asked about
// again after its installer.
constexpr int kUpdaterRecheckCount = 3;
// With three rechecks the waiting adds at most 6 seconds to a failing step 5, besides the time of
// the queries themselves.
constexpr std::chrono::seconds kUpdaterRecheckDelay{2};
const QString kSleepReason = QStringLiteral("Orvane is downloading and installing Haltech NSP");
// The caller passes the start time of the step rather than the time of the message, so every
// running status of one step carries the same start. Without a progress value the status holds
// none. An empty callback is allowed and makes this do nothing.
void reportRunning(const SetupEngine::StepUpdate &onUpdate, SetupStepID id, const QString &detail,
                   const QDateTime &startedAt, std::optional<double> progress = std::nullopt)
{
    if (onUpdate)
        onUpdate(id, SetupStepStatus::running(detail, progress, startedAt));
}

// Every installer waits for the workspace's wineserver to end ("wineserver
// -w", winetricks too), which it never would while the run holds it.
void letGo(WineserverHold *hold)
{
    // The pointer is null when the run took no hold. Several steps and the end of runAll call
    // release on the same hold, so it has to bear being called again.
    if (hold)
        hold->release();
}

void report(const SetupEngine::StepUpdate &onUpdate, SetupStepID id, const SetupStepStatus &status)
{
    if (onUpdate)
        onUpdate(id, status);
}

// Step updates reach the caller on the thread that runs the setup, whatever
// thread the work behind them used (the extractor reports from the thread
// pool). An update from elsewhere is queued to a context object living on
// the setup thread, and dropped there once the run has ended. The context
// lives as long as any copy of the callback, so a late caller never posts
// to a deleted object; it is deleted on its own thread.
class SetupThreadUpdates {
public:
    // Must be built on the thread that runs the setup, because the members below record the
    // current thread and create the context object on it.
    explicit SetupThreadUpdates(SetupEngine::StepUpdate target)
        : m_target(std::move(target))
    {
    }
    SetupThreadUpdates(const SetupThreadUpdates &) = delete;
    SetupThreadUpdates &operator=(const SetupThreadUpdates &) = delete;
    // Updates still queued at this point hold their own share of the flag, so they can read it
    // after this object is gone and drop themselves.
    ~SetupThreadUpdates() { m_ended->store(true); }

    SetupEngine::StepUpdate callback() const
    {
        // An empty target gives an empty callback, so the checks in report and reportRunning still
        // work. A wrapper around an empty function would look callable and throw
        // std::bad_function_call when used.
        if (!m_target)
            return {};
        // Captures copies of the members and never this object itself, since a copy of the
        // callback may outlive it.
        return [target = m_target, ended = m_ended, context = m_context, setupThread = m_setupThread](
                   SetupStepID id, SetupStepStatus status) {
            // On the setup thread the target is called directly, so the update has been delivered
            // by the time the caller goes on.
            if (QThread::currentThread() == setupThread) {
                target(id, std::move(status));
                return;
            }
            // Qt runs the queued call on the thread of the context object, once that thread's
            // event loop gets to it. The flag is therefore read at delivery and not here: the run
            // may end between the two.
            QMetaObject::invokeMethod(
                context.get(),
                [target, ended, id, status = std::move(status)] {
                    if (!ended->load())
                        target(id, status);
                },
                Qt::QueuedConnection);
        };
    }

private:
    // The last copy of the callback may be dropped on a pool thread. Deleting a QObject there
    // could collide with events being delivered to it, so deleteLater hands the deletion to the
    // event loop of its own thread.
    static void deleteOnItsThread(QObject *object)
    {
        if (object->thread() == QThread::currentThread())
            delete object;
        else
            object->deleteLater();
    }

    SetupEngine::StepUpdate m_target;
    QThread *m_setupThread = QThread::currentThread();
    std::shared_ptr<QObject> m_context{new QObject, &SetupThreadUpdates::deleteOnItsThread};
    std::shared_ptr<std::atomic<bool>> m_ended = std::make_shared<std::atomic<bool>>(false);
};

// Separates a host that could not be reached, or that broke off the connection, from other
// transfer errors. For example, HostNotFoundError leads plainEnglishError to "Could not reach",
// while TimeoutError answers false here and gets the wording for a time limit.
bool isNoConnection(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

// Errors that carry only a domain, a code and a sentence (the steps' own
// records and the file system's) have no typed description of their own.
bool isPlainRecord(const OrvaneError &error)
{
    // typeid looks at the actual type of the object, so a class derived from OrvaneError with a
    // message of its own, such as SetupDiskSpaceError, does not match by type. The test of the
    // domain adds file system errors whatever their class.
    return typeid(error) == typeid(OrvaneError) || typeid(error) == typeid(SetupError) ||
           typeid(error) == typeid(FileSystemError) || error.domain() == FileSystemError::kDomain;
}

// Lets a label stand in the middle of a sentence: "The USB connection helper" becomes "the USB
// connection helper" after "Could not launch". The four characters taken off include the space; a
// bare program name comes back unchanged.
QString lowerFirstThe(const QString &label)
{
    if (label.startsWith(QStringLiteral("The ")))
        return QStringLiteral("the ") + label.mid(4);
    return label;
}

} // namespace

// ---- errors -----------------------------------------------------------------

SetupError::SetupError(int code, QString message, QString cause)
    : OrvaneError(kDomain, code, std::move(message), std::move(cause))
{
}

// Both amounts are shown in decimal gigabytes of 1e9 bytes, the available one with one decimal and
// the required one with none. With 12,340,000,000 bytes free the message says 12.3 GB. The exact
// byte counts are kept in the members.
SetupDiskSpaceError::SetupDiskSpaceError(qint64 availableBytes, qint64 requiredBytes)
    : OrvaneError(kDomain, 1,
                  QStringLiteral("Not enough free disk space to set up Haltech NSP (") +
                      printfFixed(double(availableBytes) / 1e9, 1) +
                      QStringLiteral(" GB available, about ") +
                      printfFixed(double(requiredBytes) / 1e9, 0) +
                      QStringLiteral(" GB needed including NSP's first firmware and map update). Free up some "
                                     "space and try again.")),
      m_availableBytes(availableBytes),
      m_requiredBytes(requiredBytes)
{
}

// ---- the engine value ---------------------------------------------------------

SetupEngine::SetupEngine(EngineConfig config, std::shared_ptr<LogStore> logStore, WineRunner wine)
    : config(std::move(config)), logStore(std::move(logStore)), wine(std::move(wine))
{
}

// Both signs have to be there. A workspace with only the registry file or only the system folder
// counts as not initialised, so step 1 creates it again. inspectOfflineState applies the same test
// for prefixExists.
bool SetupEngine::isPrefixInitialised() const
{
    const QString prefix = config.prefixDirectory();
    return QFileInfo::exists(prefix + QStringLiteral("/system.reg")) &&
           QFileInfo(prefix + QStringLiteral("/drive_c/windows/system32")).isDir();
}

// Answers null when the early start is switched off or the workspace has yet to be created by step
// 1, so every user of the hold has to accept a null pointer.
std::unique_ptr<WineserverHold> SetupEngine::holdWineserverForChecks() const
{
    if (!preStartWineserver || !isPrefixInitialised())
        return nullptr;
    return wine.holdWineserver(kSetupLog);
}

// Step 5's first question, asked with the run's hold on the wineserver: the
// two queries of a second run then wait for Wine's start of the workspace
// together rather than one after the other. Step 5 takes the answer only
// while nothing has been installed since; one nobody took is cancelled as
// the run ends, and the run waits for it, so no command outlives the run.
class SetupEngine::EarlyServiceQuery {
public:
    // QCoro tasks start at once, so the query is under way as soon as this object exists. It runs
    // on a token of its own: cancelling the run is forwarded to the query, while cancelling the
    // query alone leaves the run untouched.
    EarlyServiceQuery(const WineRunner &wine, const CancellationToken &runCancel)
        : m_forward(runCancel.onCancel([token = m_cancel]() mutable { token.cancel(); })),
          m_query(wine.queryUpdaterServiceState(kSetupLog, m_cancel))
    {
    }
    EarlyServiceQuery(const EarlyServiceQuery &) = delete;
    EarlyServiceQuery &operator=(const EarlyServiceQuery &) = delete;

    // The query, once.
    std::optional<QCoro::Task<UpdaterServiceState>> take()
    {
        // Moving out of an optional leaves it engaged with a moved-from task. Without the reset a
        // second take, or finish after a take, would hand out that empty shell and wait on it.
        std::optional<QCoro::Task<UpdaterServiceState>> query = std::move(m_query);
        m_query.reset();
        return query;
    }

    // Ends the query if nobody took it and waits for its command to end.
    QCoro::Task<void> finish()
    {
        // Goes through take so that the query has one owner: once step 5 has taken it there is
        // nothing left to end here.
        std::optional<QCoro::Task<UpdaterServiceState>> query = take();
        if (!query)
            co_return;
        // Cancelled before the wait, so that the wait is for the command to stop and not for its
        // full answer, which is discarded.
        m_cancel.cancel();
        QCoro::Task<UpdaterServiceState> pending = std::move(*query);
        (void)co_await std::move(pending);
    }

private:
    // Members are initialised in the order of their declaration. The token has to come first,
    // because both the forwarding and the query are given copies of it in the constructor.
    CancellationToken m_cancel;
    CancellationToken::Registration m_forward;
    std::optional<QCoro::Task<UpdaterServiceState>> m_query;
};

// Answers true only if NSP.exe, the updater and DLV are all in place, and stops at the first one
// missing. The single file test comes first because it costs least; the registry files are read
// next, and the DLV check goes to the thread pool. Step 2 and runSteps use the answer to go on
// without any packages.
QCoro::Task<bool> SetupEngine::isHaltechSoftwareInstalled() const
{
    // A coroutine keeps only the pointer to its object, not the object. The copy lives in the
    // coroutine frame, so the engine it was called on may go away while this one is suspended.
    const SetupEngine engine = *this;
    if (!QFileInfo::exists(engine.config.nspDirectory() + QStringLiteral("/NSP.exe")))
        co_return false;
    auto read = engine.wine.offlineRegistrySnapshotAsync();
    const OfflineRegistrySnapshot registry = co_await std::move(read);
    if (!registry.updaterInstalled)
        co_return false;
    auto work = [engine] { return engine.isDLVInstalled(); };
    auto check = runInBackground<bool>(std::move(work));
    co_return co_await std::move(check);
}

// ---- the run ------------------------------------------------------------------

QCoro::Task<void> SetupEngine::runAll(StepUpdate onUpdate, CancellationToken cancel) const
{
    // The run works on its own copy, so it does not depend on the object it
    // was started from.
    const SetupEngine engine = *this;
    // Has to stay alive for the whole run: its destructor marks the run as ended, after which
    // updates arriving from other threads are dropped.
    const SetupThreadUpdates updates(std::move(onUpdate));
    const StepUpdate onStepUpdate = updates.callback();

    cancel.throwIfCancelled();
    engine.config.ensureDirectoriesExist();
    engine.logStore->log(QStringLiteral("=== Starting Orvane setup ==="), kSetupLog);

    // Held by a named variable so that it lasts until the coroutine ends, by success or by an
    // exception. An unnamed temporary would be gone at the end of this statement.
    const SleepAssertion awake(kSleepReason, engine.sleepInhibitor);

    // Looked at before anything starts Wine, and gathered into one message, so that a run with
    // several missing files names them together instead of failing on one after another.
    const QStringList missing = engine.config.missingEngineComponents();
    if (!missing.isEmpty()) {
        const QString message = QStringLiteral("Missing engine files: ") + missing.join(QStringLiteral(", "));
        engine.logStore->log(QStringLiteral("ERROR: ") + message, kSetupLog);
        throw SetupError(1, message);
    }

    // Wine's start of a stopped workspace (its server and services, most of
    // a second) would otherwise fall on the run's first command, the query
    // of step 3, and its end between the two queries could fall on step 5's
    // again; started now, it runs beside the offline checks, with step 5's
    // query waiting for it beside step 3's. The hold goes before anything
    // is installed, once step 5 has asked, and at whatever end the run
    // comes to.
    const std::unique_ptr<WineserverHold> hold = engine.holdWineserverForChecks();
    // Built in place because the class can be neither copied nor moved. Without a hold there is no
    // early query, and step 5 then asks for itself.
    std::optional<EarlyServiceQuery> serviceQuery;
    if (hold)
        serviceQuery.emplace(engine.wine, cancel);
    // Borrowed by runSteps and step 5. The pointer stays valid because the optional lives in this
    // frame until finish has been awaited.
    EarlyServiceQuery *const earlyQuery = serviceQuery ? &*serviceQuery : nullptr;

    // C++ allows no co_await inside a catch handler. The exception is therefore kept, the query is
    // ended and awaited outside the handler, and only then is the exception thrown on with its
    // type intact.
    std::exception_ptr failure;
    try {
        auto steps = engine.runSteps(onStepUpdate, hold.get(), earlyQuery, cancel);
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    // After a completed run this has already happened, at the latest behind step 5. It matters
    // when a step throws earlier, since the workspace would otherwise stay held.
    if (hold)
        hold->release();
    if (earlyQuery) {
        auto unused = earlyQuery->finish();
        co_await std::move(unused);
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> SetupEngine::runSteps(StepUpdate onStepUpdate, WineserverHold *checksHold,
                                        EarlyServiceQuery *serviceQuery, CancellationToken cancel) const
{
    // A reference is enough here, unlike in runAll: the caller's frame holds the engine and waits
    // for this task before it ends.
    const SetupEngine &engine = *this;
    auto inspection = engine.inspectOfflineStateAsync();
    const SetupSnapshot snapshot = co_await std::move(inspection);
    // Space is asked about only when NSP still has to be installed. A missing probe, or one that
    // gets no answer, lets the run continue rather than blocking it on a guess. Exactly the
    // required number of bytes is enough, as the comparison is strict.
    if (!snapshot.nspInstalled && engine.diskSpaceProbe) {
        const std::optional<qint64> available = engine.diskSpaceProbe(engine.config.appSupportDirectory());
        if (available && *available < kRequiredFreeBytes)
            throw SetupDiskSpaceError(*available, kRequiredFreeBytes);
    }

    // Capturing by reference is sound only because each task made here is awaited within this
    // function, while the referenced variables still exist.
    const auto runStep = [&engine, &onStepUpdate, &cancel](SetupStepID id, StepBody body) {
        return engine.executeStep(id, onStepUpdate, std::move(body), cancel);
    };

    {
        // The lambda is not a coroutine itself. It passes on the task of a member function whose
        // parameters are copied into that function's frame, so the step does not depend on the
        // lambda's captures after the call.
        StepBody body = [&engine, onStepUpdate, cancel](QDateTime startedAt) {
            return engine.runInitializePrefix(startedAt, onStepUpdate, cancel);
        };
        auto step = runStep(SetupStepID::initializePrefix, std::move(body));
        co_await std::move(step);
    }

    // A body can answer only whether it was skipped, so step 2 hands over the package paths
    // through this shared holder. It stays empty when step 2 is skipped because the software is
    // already installed.
    const MSIHolder handedOver = std::make_shared<std::optional<ExtractedMSIs>>();
    {
        StepBody body = [&engine, onStepUpdate, handedOver, cancel](QDateTime startedAt) {
            return engine.runDownloadAndExtract(startedAt, onStepUpdate, handedOver, cancel);
        };
        auto step = runStep(SetupStepID::downloadAndExtract, std::move(body));
        co_await std::move(step);
    }
    std::optional<ExtractedMSIs> found = *handedOver;
    if (!found)
        found = InstallerExtractor::findExistingExtractedMSIs(engine.config.extractedDirectory());
    // Carrying on without packages is allowed only if nothing needs them. Asking here makes the
    // run stop before the long installation of step 3 instead of in step 4 or 5.
    if (!found) {
        auto check = engine.isHaltechSoftwareInstalled();
        const bool softwareInstalled = co_await std::move(check);
        if (!softwareInstalled)
            throw SetupError(102, kMissingPackages);
    }
    // Without packages every install step finds its work done; one that
    // does not stops with the same error before it installs anything.
    const ExtractedMSIs packages = found.value_or(ExtractedMSIs{});

    // The remaining steps in their order; only the three install steps take
    // the packages.
    const std::pair<SetupStepID, StepBody> laterSteps[] = {
        {SetupStepID::installDotNet48,
         [&engine, onStepUpdate, checksHold, cancel](QDateTime startedAt) {
             return engine.runInstallDotNet48(startedAt, onStepUpdate, checksHold, cancel);
         }},
        {SetupStepID::installNSP,
         [&engine, onStepUpdate, packages, checksHold, cancel](QDateTime startedAt) {
             return engine.runInstallNSP(startedAt, onStepUpdate, packages, checksHold, cancel);
         }},
        {SetupStepID::installUpdater,
         [&engine, onStepUpdate, packages, checksHold, serviceQuery, cancel](QDateTime startedAt) {
             return engine.runInstallUpdater(startedAt, onStepUpdate, packages, checksHold, serviceQuery, cancel);
         }},
        {SetupStepID::enableLocalSignIn,
         [&engine, onStepUpdate, cancel](QDateTime startedAt) {
             return engine.runEnableLocalSignIn(startedAt, onStepUpdate, cancel);
         }},
        {SetupStepID::installDLV,
         [&engine, onStepUpdate, packages, cancel](QDateTime startedAt) {
             return engine.runInstallDLV(startedAt, onStepUpdate, packages, cancel);
         }},
        {SetupStepID::installUSBShim,
         [&engine, onStepUpdate, cancel](QDateTime startedAt) {
             return engine.runInstallUSBShim(startedAt, onStepUpdate, cancel);
         }},
        {SetupStepID::configureFontsAndDisplay,
         [&engine, onStepUpdate, cancel](QDateTime startedAt) {
             return engine.runConfigureFontsAndDisplay(startedAt, onStepUpdate, cancel);
         }},
    };
    // The steps run strictly one after another. An exception leaves the loop, so no later step
    // starts on a workspace that lacks what an earlier one should have provided.
    for (const auto &[id, body] : laterSteps) {
        auto step = runStep(id, body);
        co_await std::move(step);
        // No later step asks the workspace anything through Wine before it
        // changes it.
        if (id == SetupStepID::installUpdater)
            letGo(checksHold);
    }

    // Reached only when every step has succeeded. After a failure or a cancel the downloaded and
    // extracted installers stay in place, and the next run can pick them up in step 2.
    auto cleanup = engine.cleanupInstallers();
    co_await std::move(cleanup);
    engine.logStore->log(QStringLiteral("=== Orvane setup completed successfully ==="), kSetupLog);
}

// Gives every step the same frame: a log heading, a first status, and exactly one closing status.
// A cancelled step goes back to pending and throws CancelledError, a failed one reports its
// message and throws the original error, and a finished one reports completed.
QCoro::Task<void> SetupEngine::executeStep(SetupStepID id, StepUpdate onUpdate, StepBody body,
                                           CancellationToken cancel) const
{
    // A run cancelled between two steps ends here, before the next step is logged or reported, so
    // that step keeps the status it had.
    cancel.throwIfCancelled();

    const QDateTime startedAt = QDateTime::currentDateTimeUtc();
    const QString number = QString::number(SetupStepIDs::rawValue(id));
    logStore->log(QStringLiteral("--- Step ") + number + QStringLiteral(": ") + SetupStepIDs::title(id) +
                      QStringLiteral(" ---"),
                  kSetupLog);
    reportRunning(onUpdate, id, QStringLiteral("Checking\u2026"), startedAt);

    bool skipped = false;
    bool cancelled = false;
    std::exception_ptr failure;
    // Nothing is reported from the handlers. They only note the outcome, because a cancel has to
    // be weighed against both an error and a normal answer below.
    try {
        auto work = body(startedAt);
        skipped = co_await std::move(work);
    } catch (const CancelledError &) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }

    // A cancel that arrived while the body ran wins over what the body
    // answered: its work may be half done, and the next run's check decides.
    if (cancelled || cancel.isCancelled()) {
        logStore->log(QStringLiteral("Step ") + number + QStringLiteral(" cancelled."), kSetupLog);
        report(onUpdate, id, SetupStepStatus::pending());
        throw CancelledError();
    }
    if (failure) {
        // The same failure is worded twice: a sentence for the user, which may name the download
        // host, and the technical description for the log.
        const QString message = plainEnglishError(failure, config.haltechDownloadURL().host());
        logStore->log(QStringLiteral("Step ") + number + QStringLiteral(" FAILED: ") + logDescription(failure),
                      kSetupLog);
        report(onUpdate, id, SetupStepStatus::failed(message));
        std::rethrow_exception(failure);
    }

    // Milliseconds are turned into seconds, so 83,400 ms is logged as 83.4s. The log gives this
    // time for skipped steps too, whereas the status below carries a duration only for steps that
    // did work.
    const double elapsed = double(startedAt.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
    logStore->log(QStringLiteral("Step ") + number + (skipped ? QStringLiteral(" skipped in ") : QStringLiteral(" done in ")) +
                      printfFixed(elapsed, 1) + QStringLiteral("s"),
                  kSetupLog);
    report(onUpdate, id, SetupStepStatus::completed(skipped, skipped ? std::nullopt : std::optional<double>(elapsed)));
}

// ---- wording ------------------------------------------------------------------

QString SetupEngine::plainEnglishError(const std::exception_ptr &error, const QString &makerHost)
{
    const QString generic =
        QStringLiteral("This step stopped unexpectedly. Click Resume Setup to retry, or open Show Logs for details.");
    // Rethrowing a null exception pointer is undefined behaviour, so this case has to be settled
    // before the try block.
    if (!error)
        return generic;
    // The stored exception is thrown again only to sort it by type. The first matching handler
    // wins, so the specific types must stand above OrvaneError, the base of SetupDiskSpaceError,
    // and the catch-all must stay last.
    try {
        std::rethrow_exception(error);
    } catch (const SetupDiskSpaceError &e) {
        return e.userMessage();
    } catch (const InstallerDownloaderError &e) {
        return e.userMessage();
    } catch (const InstallerExtractorError &e) {
        return e.userMessage();
    } catch (const DownloadTransferError &e) {
        const QString &host = makerHost;
        // Three outcomes are told apart: host not reached, time limit passed, and any other
        // failure. HTTP errors such as ContentNotFoundError end up in the last one.
        if (isNoConnection(e.networkError()))
            return QStringLiteral("Could not reach ") + host +
                   QStringLiteral(". Check your internet connection and click Resume Setup.");
        // Qt ends a transfer that passed its time limit as cancelled.
        if (e.networkError() == QNetworkReply::TimeoutError || e.networkError() == QNetworkReply::OperationCanceledError)
            return QStringLiteral("The download from ") + host +
                   QStringLiteral(" timed out. Click Resume Setup to try again.");
        return QStringLiteral("The download from ") + host + QStringLiteral(" failed. Click Resume Setup to try again.");
    } catch (const ProcessRunnerError &e) {
        switch (e.kind()) {
        case ProcessRunnerError::Kind::launchFailed:
            return QStringLiteral("Could not launch ") +
                   lowerFirstThe(friendlyExecutableLabel(QFileInfo(e.executable()).fileName())) +
                   QStringLiteral(". Open Show Logs or Create Support File for details.");
        case ProcessRunnerError::Kind::timedOut:
            return friendlyExecutableLabel(e.executable()) +
                   QStringLiteral(" took too long and timed out. Click Resume Setup to retry, or open Show Logs for "
                                  "details.");
        case ProcessRunnerError::Kind::nonZeroExit: {
            // Lower-cased so that the match ignores case. The first hit decides: a command
            // containing "dotnet48" that exits with 5 gives "Microsoft .NET 4.8 installation did
            // not finish cleanly (code 5)", even if it also mentions msiexec.
            const QString command = e.command().toLower();
            QString head;
            if (command.contains(QStringLiteral("dotnet48")))
                head = QStringLiteral("Microsoft .NET 4.8 installation did not finish cleanly (code ");
            else if (command.contains(QStringLiteral("msiexec")))
                head = QStringLiteral("A Haltech installer did not finish cleanly (code ");
            else
                head = QStringLiteral("A setup step stopped unexpectedly (code ");
            return head + QString::number(e.exitCode()) +
                   QStringLiteral("). Click Resume Setup to retry, or open Show Logs for details.");
        }
        }
        return generic;
    } catch (const OrvaneError &e) {
        // Errors thrown here as SetupError, such as codes 101 to 105, fall under this test, so
        // their step shows the generic sentence in its status instead of their own.
        if (isPlainRecord(e) || e.userMessage().isEmpty())
            return generic;
        return e.userMessage();
    } catch (...) {
        return generic;
    }
}

// Any name containing "wine" in any case gets the runtime label, so "wine64" and "wineserver" read
// alike. The helper has to match as a whole word, and any other name is returned as it came.
QString SetupEngine::friendlyExecutableLabel(const QString &executableName)
{
    const QString lower = executableName.toLower();
    if (lower.contains(QStringLiteral("wine")))
        return QStringLiteral("The Haltech runtime");
    if (lower == QStringLiteral("linkwell"))
        return QStringLiteral("The USB connection helper");
    return executableName;
}

// Turns a line of installer output into a status, or nothing if no keyword occurs in it, in which
// case the caller leaves the previous status standing.
std::optional<QString> SetupEngine::friendlyDotNetStatus(const QString &outputLine)
{
    struct Rule {
        QStringList keywords;
        QString status;
    };
    // Built once, since this is called for every line of output. The order is part of the logic: a
    // line holding both "http" and "ndp48" counts as downloading, because that rule is tried
    // before the installing one.
    static const QList<Rule> rules = {
        {{QStringLiteral("downloading"), QStringLiteral("curl"), QStringLiteral("http")},
         QStringLiteral("Downloading Microsoft .NET Framework 4.8 installer\u2026")},
        {{QStringLiteral("shasum"), QStringLiteral("checksum"), QStringLiteral("sha256")},
         QStringLiteral("Verifying Microsoft .NET Framework 4.8 installer\u2026")},
        {{QStringLiteral("extract"), QStringLiteral("cab"), QStringLiteral("ndp48")},
         QStringLiteral("Installing .NET Framework 4.8. This takes 8 to 10 minutes and may pause quietly\u2026")},
        {{QStringLiteral("ngen"), QStringLiteral("mscorsvw"), QStringLiteral("native image")},
         QStringLiteral("Optimising .NET Framework 4.8 runtime\u2026")},
    };
    const QString lower = outputLine.toLower();
    for (const Rule &rule : rules) {
        for (const QString &keyword : rule.keywords) {
            if (lower.contains(keyword))
                return rule.status;
        }
    }
    return std::nullopt;
}

std::optional<qint64> SetupEngine::availableDiskSpaceBytes(const QString &folder)
{
    // The overload below does the work with whatever function it is handed; this one supplies the
    // system's statvfs.
    return availableDiskSpaceBytes(folder, &::statvfs);
}

std::optional<qint64> SetupEngine::availableDiskSpaceBytes(const QString &folder, const VolumeStatistics &readVolume)
{
    // statvfs fails for a path that does not exist, so the search climbs to the nearest existing
    // parent, which lies on the volume the folder would be created on. If only /a exists, /a/b/c
    // is measured at /a. At the root the parent equals the path itself, which ends the loop.
    QString location = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    while (!QFileInfo::exists(location)) {
        const QString parent = QFileInfo(location).absolutePath();
        if (parent == location)
            break;
        location = parent;
    }
    struct statvfs volume {};
    // A failed call gives no value rather than 0, so that runSteps can tell an unknown amount from
    // a full disk. On success the block count is widened before the multiplication: 5,000,000
    // blocks of 4,096 bytes make 20,480,000,000 bytes.
    if (readVolume(QFile::encodeName(location).constData(), &volume) != 0)
        return std::nullopt;
    // Only what an ordinary user may still write counts, 0 included: the
    // blocks kept for the superuser are no space setup can use.
    return qint64(volume.f_bavail) * qint64(volume.f_frsize);
}

// ---- steps 1 to 5 ---------------------------------------------------------------

QCoro::Task<bool> SetupEngine::runInitializePrefix(QDateTime startedAt, StepUpdate onUpdate,
                                                   CancellationToken cancel) const
{
    // Touching the user's Documents folder up front lets the system ask for
    // access now rather than in the middle of an installer.
    (void)QDir(QDir::homePath() + QStringLiteral("/Documents")).entryList();

    const QString systemReg = config.prefixDirectory() + QStringLiteral("/system.reg");
    if (isPrefixInitialised()) {
        logStore->log(QStringLiteral("Step 1 skipped: prefix already initialised."), kSetupLog);
        co_return true;
    }

    reportRunning(onUpdate, SetupStepID::initializePrefix, QStringLiteral("Preparing Haltech workspace\u2026"),
                  startedAt);
    auto creation = wine.initializePrefix({}, cancel);
    co_await std::move(creation);
    // The creation can return without an error and still leave no registry file. Checking for it
    // here stops the run before later steps build on such a workspace.
    if (!QFileInfo::exists(systemReg))
        throw SetupError(101, QStringLiteral("Workspace preparation did not finish cleanly. Click Resume Setup to retry."));

    // Set at once after creation, so it is in place before the installers of the later steps run.
    // A workspace that already existed skips this step; repairPrefixIfNeeded looks after the
    // policy there.
    auto policy = wine.configureWineDialogSuppression(kSetupLog, cancel);
    co_await std::move(policy);
    co_return false;
}

// Tries the cheapest source first: packages already extracted, then software already installed,
// then a cached installer, and a download last. The holder is filled on every successful path
// except the one where the software is installed.
QCoro::Task<bool> SetupEngine::runDownloadAndExtract(QDateTime startedAt, StepUpdate onUpdate, MSIHolder packages,
                                                     CancellationToken cancel) const
{
    const SetupStepID id = SetupStepID::downloadAndExtract;
    const QString downloads = config.downloadsDirectory();
    const QString extracted = config.extractedDirectory();

    if (const std::optional<ExtractedMSIs> existing = InstallerExtractor::findExistingExtractedMSIs(extracted)) {
        *packages = existing;
        logStore->log(QStringLiteral("Step 2 skipped: MSIs already extracted."), kSetupLog);
        co_return true;
    }

    auto installedCheck = isHaltechSoftwareInstalled();
    const bool softwareInstalled = co_await std::move(installedCheck);
    if (softwareInstalled) {
        logStore->log(QStringLiteral("Step 2 skipped: Haltech software already installed."), kSetupLog);
        co_return true;
    }

    std::optional<DownloadedInstaller> installer;
    // Being in the folder is not enough for a cached file: it becomes the installer only after the
    // verification has returned without throwing. Whatever the verification throws counts as a
    // rejection.
    if (const std::optional<DownloadedInstaller> cached = InstallerDownloader::findCachedInstaller(downloads)) {
        logStore->log(QStringLiteral("Using cached Haltech installer: ") + cached->filename, kSetupLog);
        reportRunning(onUpdate, id, QStringLiteral("Verifying cached Haltech installer signature\u2026"), startedAt);
        std::exception_ptr rejected;
        try {
            auto verification = AuthenticodeVerifier::verifyHaltechInstallerAsync(cached->fileURL, installerTrust);
            co_await std::move(verification);
            installer = cached;
        } catch (...) {
            rejected = std::current_exception();
        }
        if (rejected) {
            logStore->log(QStringLiteral("Cached installer ") + cached->filename +
                              QStringLiteral(" failed signature verification (") + logDescription(rejected) +
                              QStringLiteral("); removing and re-downloading."),
                          kSetupLog);
            // Removed so that neither this run nor a later one finds the rejected file again; the
            // installer stays unset, which leads into the download below.
            QFile::remove(cached->fileURL);
        }
    }
    // The verification takes no token, so a cancel that came during it is noticed here, before a
    // download or an extraction begins.
    cancel.throwIfCancelled();

    if (!installer) {
        // A placeholder host cannot be reached by any connection; say what to set instead.
        if (!config.isDownloadAddressConfigured())
            throw InstallerDownloaderError::downloadAddressNotConfigured();
        const QUrl endpoint = config.haltechDownloadURL();
        logStore->log(QStringLiteral("Downloading Haltech installer from ") + endpoint.toString(), kSetupLog);
        reportRunning(onUpdate, id, QStringLiteral("Connecting to ") + endpoint.host() + QStringLiteral("\u2026"),
                      startedAt);

        // Works on a copy because the engine's own options must not change during a run.
        DownloadOptions options = downloadOptions;
        // A verifier set by the engine's owner is kept. Otherwise the Authenticode check is filled
        // in, so the downloader is given one in either case. The trust settings are copied into
        // the function, which then does not depend on this engine.
        if (!options.verifyInstaller) {
            const AuthenticodeTrustSettings trust = installerTrust;
            options.verifyInstaller = [trust](const QString &path) {
                AuthenticodeVerifier::verifyHaltechInstaller(path, trust);
            };
        }
        std::function<void(DownloadProgress)> onProgress = [onUpdate, startedAt](DownloadProgress progress) {
            // Stays empty when the server gave no usable total, which also avoids a division by
            // zero. Otherwise 30 of 120 MB gives 0.25, and the clamp keeps a transfer larger than
            // announced at 1.0.
            std::optional<double> fraction;
            if (progress.totalBytesExpected >= 1)
                fraction = std::clamp(double(progress.bytesWritten) / double(progress.totalBytesExpected), 0.0, 1.0);
            reportRunning(onUpdate, id, progress.formattedStatus(), startedAt, fraction);
        };
        auto download = InstallerDownloader::download(endpoint, downloads, std::move(onProgress), cancel,
                                                      std::move(options));
        installer = co_await std::move(download);
        logStore->log(QStringLiteral("Downloaded and verified Authenticode signature on ") + installer->filename,
                      kSetupLog);
    }

    reportRunning(onUpdate, id, QStringLiteral("Extracting installers from ") + installer->filename +
                                    QStringLiteral("\u2026"),
                  startedAt);
    InstallerExtractor::ProgressCallback onExtracting = [onUpdate, startedAt](const QString &text) {
        reportRunning(onUpdate, id, text, startedAt);
    };
    // No token is passed, so a cancel during the extraction takes effect only when it has ended.
    // executeStep then sets the step back to pending, and the next run's search of the folder
    // decides whether the packages can be used.
    auto extraction = InstallerExtractor::extractRequiredMSIsAsync(installer->fileURL, extracted,
                                                                   std::move(onExtracting));
    const ExtractedMSIs result = co_await std::move(extraction);
    *packages = result;

    // The record keeps what other work wrote (the viewer flag, the check
    // times) and describes the installer now in use. It is a convenience:
    // a record that cannot be written does not undo the extraction.
    const QString installerFilename = installer->filename;
    const QString nspMSIName = QFileInfo(result.nspMSI).fileName();
    const QString updaterMSIName = QFileInfo(result.updaterMSI).fileName();
    const QString dlvMSIName = QFileInfo(result.dlvMSI).fileName();
    try {
        // detectNSPVersion relies on this record when NSP.exe yields no version: it takes
        // installerVersion first, and otherwise parses the version out of nspMSIName.
        InstallMetadata::update(config.installMetadataFile(), [&](InstallMetadata &record) {
            record.installerFilename = installerFilename;
            record.installerVersion = PEVersionReader::parseVersion(installerFilename);
            record.nspMSIName = nspMSIName;
            record.updaterMSIName = updaterMSIName;
            record.dlvMSIName = dlvMSIName;
            record.lastUpdatedISO8601 = InstallMetadata::nowISO8601();
        });
    } catch (const std::exception &error) {
        logStore->log(QStringLiteral("Could not record the installer in install-metadata.json: ")
                          + QString::fromUtf8(error.what()),
                      kSetupLog);
    }

    logStore->log(QStringLiteral("Extracted MSIs: ") + nspMSIName + QStringLiteral(", ") + updaterMSIName +
                      QStringLiteral(", ") + dlvMSIName,
                  kSetupLog);
    co_return false;
}

QCoro::Task<bool> SetupEngine::runInstallDotNet48(QDateTime startedAt, StepUpdate onUpdate, WineserverHold *hold,
                                                  CancellationToken cancel) const
{
    const SetupStepID id = SetupStepID::installDotNet48;
    reportRunning(onUpdate, id, QStringLiteral("Checking for existing .NET Framework 4.8\u2026"), startedAt);
    auto firstQuery = wine.queryDotNet48Release(kSetupLog, cancel);
    const std::optional<qint64> before = co_await std::move(firstQuery);
    // A cancel that came just as the query ended must not start an
    // installation.
    cancel.throwIfCancelled();
    // A minimum and not an exact match, so a later release of the framework with a higher number
    // also passes.
    if (before && *before >= kRequiredDotNetRelease) {
        logStore->log(QStringLiteral("Step 3 skipped: .NET 4.8 already installed (Release=") + QString::number(*before) +
                          QStringLiteral(")."),
                      kSetupLog);
        co_return true;
    }

    reportRunning(onUpdate, id,
                  QStringLiteral("Installing .NET Framework 4.8. This takes 8 to 10 minutes and may pause quietly\u2026"),
                  startedAt);
    // Let go only now that an installation is certain. A skipped step 3 keeps the hold, and with
    // it the right of step 5 to use its early answer.
    letGo(hold);
    // Output without a known keyword changes nothing, so the last message stays up during the
    // installer's quiet stretches.
    ProcessRunner::OutputLineCallback onLine = [onUpdate, startedAt](const QString &line) {
        if (const std::optional<QString> status = friendlyDotNetStatus(line))
            reportRunning(onUpdate, id, *status, startedAt);
    };
    auto installation = wine.installDotNet48(std::move(onLine), cancel);
    co_await std::move(installation);

    auto secondQuery = wine.queryDotNet48Release(kSetupLog, cancel);
    std::optional<qint64> after = co_await std::move(secondQuery);
    cancel.throwIfCancelled();
    // When the query through Wine brings no number, the registry files are read directly before
    // the step is judged. If they hold none either, the value becomes 0, which is below the
    // minimum, and the step fails with code 103.
    if (!after) {
        auto read = wine.offlineRegistrySnapshotAsync();
        const OfflineRegistrySnapshot registry = co_await std::move(read);
        after = registry.dotNet48Release;
    }
    const qint64 release = after.value_or(0);
    logStore->log(QStringLiteral(".NET 4.8 registry Release = ") + QString::number(release), kSetupLog);
    if (release < kRequiredDotNetRelease)
        throw SetupError(103, QStringLiteral(".NET 4.8 did not finish installing properly. Click Resume Setup to retry."));
    co_return false;
}

// The presence of NSP.exe decides both whether there is work to do and whether the installer
// succeeded.
QCoro::Task<bool> SetupEngine::runInstallNSP(QDateTime startedAt, StepUpdate onUpdate, ExtractedMSIs packages,
                                             WineserverHold *hold, CancellationToken cancel) const
{
    const QString program = config.nspDirectory() + QStringLiteral("/NSP.exe");
    if (QFileInfo::exists(program)) {
        logStore->log(QStringLiteral("Step 4 skipped: NSP.exe already installed."), kSetupLog);
        co_return true;
    }
    // Tested after the skip and before the hold is released: an empty path is normal when the
    // software is installed, and becomes an error only once the package is really needed.
    if (packages.nspMSI.isEmpty())
        throw SetupError(102, kMissingPackages);
    reportRunning(onUpdate, SetupStepID::installNSP, QStringLiteral("Installing Haltech NSP (1\u20132 minutes)\u2026"),
                  startedAt);
    letGo(hold);
    auto installation = wine.installMSI(packages.nspMSI, {}, cancel);
    co_await std::move(installation);
    // An installer that ended without an error is not proof enough; the program file has to be
    // there, since later work is aimed at its folder.
    if (!QFileInfo::exists(program))
        throw SetupError(104, QStringLiteral("NSP installer finished, but NSP.exe was not found."));
    co_return false;
}

QCoro::Task<bool> SetupEngine::runInstallUpdater(QDateTime startedAt, StepUpdate onUpdate, ExtractedMSIs packages,
                                                 WineserverHold *hold, EarlyServiceQuery *serviceQuery,
                                                 CancellationToken cancel) const
{
    // A service in one of these three states exists, whether or not it is running. The states
    // unknown and notInstalled do not count, so a query that learned nothing never causes the step
    // to be skipped.
    const auto isRegistered = [](UpdaterServiceState state) {
        return state == UpdaterServiceState::stopped || state == UpdaterServiceState::starting ||
               state == UpdaterServiceState::running;
    };
    UpdaterServiceState before = UpdaterServiceState::unknown;
    // The early answer counts only when it finds the service: any other is
    // asked again, as a run without it would ask, before anything is
    // installed on its word.
    std::optional<QCoro::Task<UpdaterServiceState>> early;
    // A released hold means that an earlier step began an installation, after which the early
    // answer may be out of date. The query is then left alone, and runAll ends it through finish.
    if (serviceQuery && hold && !hold->isReleased())
        early = serviceQuery->take();
    if (early) {
        QCoro::Task<UpdaterServiceState> pending = std::move(*early);
        before = co_await std::move(pending);
        cancel.throwIfCancelled();
    }
    // Covers both cases at once: without an early answer the state is still unknown, and an early
    // answer that did not find the service is not relied on.
    if (!isRegistered(before)) {
        auto firstQuery = wine.queryUpdaterServiceState(kSetupLog, cancel);
        before = co_await std::move(firstQuery);
        cancel.throwIfCancelled();
    }
    if (isRegistered(before)) {
        logStore->log(QStringLiteral("Step 5 skipped: NexusUpdaterAWS already registered (") + displayText(before) +
                          QStringLiteral(")."),
                      kSetupLog);
        co_return true;
    }

    if (packages.updaterMSI.isEmpty())
        throw SetupError(102, kMissingPackages);
    reportRunning(onUpdate, SetupStepID::installUpdater, QStringLiteral("Installing Haltech Nexus Updater service\u2026"),
                  startedAt);
    letGo(hold);
    auto installation = wine.installMSI(packages.updaterMSI, {}, cancel);
    co_await std::move(installation);

    auto secondQuery = wine.queryUpdaterServiceState(kSetupLog, cancel);
    UpdaterServiceState after = co_await std::move(secondQuery);
    cancel.throwIfCancelled();
    // sc answers as if the service were missing whenever it cannot reach the
    // service manager, which a loaded machine shows while the workspace's
    // services start again after the installer: ask again before failing.
    for (int recheck = 0; after == UpdaterServiceState::notInstalled && recheck < kUpdaterRecheckCount; ++recheck) {
        // Suspends only this coroutine, so the event loop goes on running. The sleep does not
        // watch the token, which is why a cancel is checked straight after it and again after the
        // query. In the longest case the service is asked about four times after the installer.
        co_await QCoro::sleepFor(kUpdaterRecheckDelay);
        cancel.throwIfCancelled();
        auto again = wine.queryUpdaterServiceState(kSetupLog, cancel);
        after = co_await std::move(again);
        cancel.throwIfCancelled();
    }
    logStore->log(QStringLiteral("NexusUpdaterAWS state after install: ") + displayText(after), kSetupLog);
    // Only a clear notInstalled fails the step. Any other state, unknown included, is logged above
    // and lets the run go on.
    if (after == UpdaterServiceState::notInstalled)
        throw SetupError(105,
                         QStringLiteral("NexusUpdater installer finished, but the NexusUpdaterAWS service is not registered."));
    co_return false;
}
