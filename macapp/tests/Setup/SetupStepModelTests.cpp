// The step and phase vocabulary and the phase rule, as tables.

#include "Setup/SetupStepModel.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

using S = SetupStepID;
using Status = SetupStepStatus;
using Phase = SetupPhaseStatus;

// A fixed instant in UTC, so comparisons of start times do not depend on the clock or the local
// time zone.
const QDateTime kStart = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

SetupStepProgress step(S id, Status status)
{
    return {id, std::move(status)};
}

} // namespace

TEST(SetupStepModel, StepsInOrderWithTitlesAndPhases)
{
    // The phases are not consecutive runs of steps: step 6 belongs to prepareMac, while step 7
    // goes back to install. Code that groups steps must therefore use the phase's own list and not
    // a range of raw values.
    const std::tuple<S, int, const char *, SetupPhaseID> table[] = {
        {S::initializePrefix, 1, "Prepare Haltech workspace", SetupPhaseID::download},
        {S::downloadAndExtract, 2, "Download Haltech software", SetupPhaseID::download},
        {S::installDotNet48, 3, "Install .NET Framework 4.8", SetupPhaseID::install},
        {S::installNSP, 4, "Install Haltech NSP", SetupPhaseID::install},
        {S::installUpdater, 5, "Install Haltech Updater", SetupPhaseID::install},
        {S::enableLocalSignIn, 6, "Configure updater sign-in", SetupPhaseID::prepareMac},
        {S::installDLV, 7, "Install Datalog Viewer", SetupPhaseID::install},
        {S::installUSBShim, 8, "Configure USB connection", SetupPhaseID::prepareMac},
        {S::configureFontsAndDisplay, 9, "Configure HiDPI display & fonts", SetupPhaseID::prepareMac},
    };
    std::size_t index = 0;
    for (const auto &[id, raw, title, phase] : table) {
        // The index moves along with the table, so this checks the order of allCases and not
        // merely its contents. The raw value is then converted both ways.
        EXPECT_EQ(SetupStepIDs::allCases[index++], id);
        EXPECT_EQ(SetupStepIDs::rawValue(id), raw);
        EXPECT_EQ(SetupStepIDs::fromRawValue(raw), id);
        EXPECT_EQ(SetupStepIDs::title(id), QString::fromUtf8(title));
        EXPECT_TRUE(SetupPhaseIDs::stepIDs(phase).contains(id));
    }
    // Raw values start at 1, so 0 and the number just past the last step or phase must give
    // nothing instead of a wrong case.
    EXPECT_EQ(SetupStepIDs::fromRawValue(0), std::nullopt);
    EXPECT_EQ(SetupStepIDs::fromRawValue(10), std::nullopt);
    EXPECT_EQ(SetupPhaseIDs::fromRawValue(0), std::nullopt);
    EXPECT_EQ(SetupPhaseIDs::fromRawValue(4), std::nullopt);
    EXPECT_EQ(SetupPhaseIDs::fromRawValue(3), SetupPhaseID::prepareMac);
    // The loop only asks whether a phase contains its steps. The exact comparison here also rules
    // out extra steps and fixes their order.
    EXPECT_EQ(SetupPhaseIDs::stepIDs(SetupPhaseID::install),
              (QList<S>{S::installDotNet48, S::installNSP, S::installUpdater, S::installDLV}));
}

TEST(SetupStepModel, StatusesCompareByCaseAndPayload)
{
    EXPECT_EQ(Status::running(QStringLiteral("a"), 0.5, kStart), Status::running(QStringLiteral("a"), 0.5, kStart));
    // A missing progress differs from any known one, and in the next line a start one second later
    // is enough to make two statuses unequal.
    EXPECT_NE(Status::running(QStringLiteral("a"), 0.5, kStart), Status::running(QStringLiteral("a"), std::nullopt, kStart));
    EXPECT_NE(Status::running(QStringLiteral("a"), 0.5, kStart), Status::running(QStringLiteral("a"), 0.5, kStart.addSecs(1)));
    // The zone one hour ahead shows another clock time for the same moment, and start times
    // compare by moment.
    EXPECT_EQ(Status::running(QStringLiteral("a"), {}, kStart),
              Status::running(QStringLiteral("a"), {}, kStart.toTimeZone(QTimeZone(3600))));  // same instant
    // Neither side has an elapsed time, so the skipped flag alone has to tell them apart.
    EXPECT_NE(Status::completed(true, std::nullopt), Status::completed(false, std::nullopt));
    EXPECT_NE(Status::failed(QStringLiteral("x")), Status::pending());
    EXPECT_EQ(step(S::installNSP, Status::pending()), step(S::installNSP, Status::pending()));
    EXPECT_NE(step(S::installNSP, Status::pending()), step(S::installDLV, Status::pending()));
}

// A failure comes before a running step, wherever the two stand in the phase. Without either, the
// phase is completed only if at least one of its steps is present and all present ones are
// completed; otherwise it is pending. Failed and running phases take over the message or detail of
// the step that decided them.
TEST(SetupStepModel, ThePhaseRule)
{
    const Status done = Status::completed(false, 3.0);
    const Status skipped = Status::completed(true, std::nullopt);
    const Status running = Status::running(QStringLiteral("Installing…"), std::nullopt, kStart);
    struct Case {
        const char *name;
        SetupPhaseID phase;
        QList<SetupStepProgress> steps;
        Phase expected;
    };
    // The download case that holds only an install step guards the empty selection: "all
    // completed" would be trivially true for no steps, yet the phase must stay pending. One
    // completed download step is enough for completed, because absent steps are not held against
    // the phase. In the case with two running steps, initializePrefix supplies "first" although it
    // is listed second and has no progress, since the order of the steps decides.
    const Case cases[] = {
        {"failed wins over running", SetupPhaseID::install,
         {step(S::installDotNet48, done), step(S::installNSP, running), step(S::installUpdater, Status::failed("x"))},
         Phase::failed(QStringLiteral("x"))},
        {"completed and pending", SetupPhaseID::install,
         {step(S::installDotNet48, done), step(S::installNSP, Status::pending())}, Phase::pending()},
        {"no steps of the phase", SetupPhaseID::download, {step(S::installNSP, done)}, Phase::pending()},
        {"all four completed, two skipped", SetupPhaseID::install,
         {step(S::installDotNet48, done), step(S::installNSP, skipped), step(S::installUpdater, skipped),
          step(S::installDLV, done)},
         Phase::completed()},
        {"failure later in the phase than the running step", SetupPhaseID::prepareMac,
         {step(S::enableLocalSignIn, running), step(S::installUSBShim, Status::failed("usb"))},
         Phase::failed(QStringLiteral("usb"))},
        {"first running step's detail", SetupPhaseID::download,
         {step(S::downloadAndExtract, Status::running("second", 0.2, kStart)),
          step(S::initializePrefix, Status::running("first", std::nullopt, kStart))},
         Phase::running(QStringLiteral("first"))},
        {"present steps all completed", SetupPhaseID::download, {step(S::downloadAndExtract, done)}, Phase::completed()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rule receives the whole list, including steps of other phases, and has to pick out
        // the ones that belong to the phase itself.
        EXPECT_EQ(SetupPhaseRule::statusOf(c.phase, c.steps), c.expected);
    }
}
