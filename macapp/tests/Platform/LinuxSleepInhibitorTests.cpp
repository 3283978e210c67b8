// Keeping the computer awake through the desktop: the XDG desktop portal's
// Inhibit first, then org.freedesktop.PowerManagement, then logind, each
// played by a recording stand-in (the first two on a private session bus,
// logind on a private system bus), so the order in which they are asked, the
// hold that is kept and how it is given back are seen on the wire.
#include "Foundation/SleepAssertion.h"
#include "Platform/LinuxSleepInhibitor.h"
#include "Platform/LogindSleepInhibitor.h"
#include "LogindStandIn.h"
#include "support/PrivateBus.h"
#include "support/WaitUntil.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMutex>
#include <QThread>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <atomic>

// The Request objects that the portal stand-in hands out; records which were
// closed.
class RecordingPortalRequests : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    QStringList closed() const { const QMutexLocker lock(&m_mutex); return m_closed; }
    void reset() { const QMutexLocker lock(&m_mutex); m_closed.clear(); }

public Q_SLOTS:
    // One object serves the Requests of all calls, so the path the message was sent to is the only
    // thing that tells which Request was closed.
    void Close()
    {
        const QMutexLocker lock(&m_mutex);
        m_closed << message().path();
    }

private:
    mutable QMutex m_mutex;
    QStringList m_closed;
};

class RecordingPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
public:
    enum class Answer { grants, refuses, staysSilent };
    struct Call {
        QString window;
        uint flags;
        QString reason;
        // Stays empty for a refused call, since a refusal returns before a Request is made.
        QString request; // the Request made for the call, when one was
    };

    std::atomic<Answer> answer{Answer::grants};
    // A plain member and not a QObject child, so moving the portal to another thread does not take
    // it along; the fixture moves it separately.
    RecordingPortalRequests requests;

    QList<Call> calls() const { const QMutexLocker lock(&m_mutex); return m_calls; }
    // Takes this object's mutex and then that of `requests`. Close() takes only the latter, so the
    // two cannot block each other.
    void reset()
    {
        const QMutexLocker lock(&m_mutex);
        m_calls.clear();
        requests.reset();
        answer = Answer::grants;
    }

public Q_SLOTS:
    // Leaves in one of three ways: an error reply without a Request, a Request path as the answer,
    // or a Request that exists while the caller gets no reply. In each case the call is recorded
    // before the slot returns, so a test can count it.
    QDBusObjectPath Inhibit(const QString &window, uint flags, const QVariantMap &options)
    {
        const QMutexLocker lock(&m_mutex);
        // An option that the caller left out reads as an empty string.
        Call call{window, flags, options.value(QStringLiteral("reason")).toString(), QString()};
        if (answer == Answer::refuses) {
            m_calls << call;
            // sendErrorReply is the whole answer: it also suppresses the normal reply, so the
            // empty path returned below is never sent.
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Inhibiting is not allowed"));
            return {};
        }
        // As the portal does: the Request lives at a path made of the
        // caller's name and its token, exported before the answer.
        QString sender = message().service().mid(1);
        // For a caller named :1.42 with the token abc, mid(1) gives 1.42, this line makes it 1_42,
        // and the path ends in request/1_42/abc.
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        call.request = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/')
                       + options.value(QStringLiteral("handle_token")).toString();
        // Exported on the connection that the call came in on, so Close() reaches it at the
        // portal's own name. The same object may be registered at many paths.
        connection().registerObject(call.request, &requests, QDBusConnection::ExportAllSlots);
        m_calls << call;
        if (answer == Answer::staysSilent) {
            // Taken and never answered: a portal still starting up.
            setDelayedReply(true);
            m_unanswered << message();
            return {};
        }
        return QDBusObjectPath(call.request);
    }

private:
    mutable QMutex m_mutex;
    QList<Call> m_calls;
    QList<QDBusMessage> m_unanswered;
};

// Hands out numbered cookies and records which come back. A refused call appears in inhibits() but
// not in cookies(), so the tests can tell being asked from having granted.
class RecordingPowerManagement : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PowerManagement.Inhibit")
public:
    std::atomic<bool> refuses{false};

    QStringList inhibits() const { const QMutexLocker lock(&m_mutex); return m_inhibits; }
    QList<uint> cookies() const { const QMutexLocker lock(&m_mutex); return m_cookies; }
    QList<uint> uninhibited() const { const QMutexLocker lock(&m_mutex); return m_uninhibited; }
    // Emptying m_inhibits also restarts the cookie numbers, which are derived from its size.
    void reset()
    {
        const QMutexLocker lock(&m_mutex);
        m_inhibits.clear();
        m_cookies.clear();
        m_uninhibited.clear();
        refuses = false;
    }

public Q_SLOTS:
    uint Inhibit(const QString &application, const QString &reason)
    {
        const QMutexLocker lock(&m_mutex);
        m_inhibits << application + QStringLiteral(": ") + reason;
        if (refuses) {
            sendErrorReply(QStringLiteral("org.freedesktop.PowerManagement.Error.General"),
                           QStringLiteral("Inhibit refused"));
            // Not sent to the caller, who has already been given the error reply.
            return 0;
        }
        // The call was appended above, so the first one after a reset gets 7001 and the second
        // 7002. Refused calls count as well: a grant that follows one refusal gets 7002.
        m_cookies << 7000 + uint(m_inhibits.size());
        return m_cookies.last();
    }

    // Takes any cookie without checking it; the tests compare the list with cookies() to find a
    // wrong or repeated release.
    void UnInhibit(uint cookie)
    {
        const QMutexLocker lock(&m_mutex);
        m_uninhibited << cookie;
    }

private:
    mutable QMutex m_mutex;
    QStringList m_inhibits;
    QList<uint> m_cookies;
    QList<uint> m_uninhibited;
};

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPowerManagement = QStringLiteral("org.freedesktop.PowerManagement");
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kReason = QStringLiteral("Haltech NSP is running");

// How a desktop service meets the request.
enum class Offer { absent, refuses, grants };

class KeepingTheComputerAwake : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_session = new PrivateBus;
        s_system = new PrivateBus;
        ASSERT_TRUE(s_session->isRunning()) << s_session->error().toStdString();
        ASSERT_TRUE(s_system->isRunning()) << s_system->error().toStdString();
        s_thread = new QThread;
        s_thread->start();
        s_portal = new RecordingPortal;
        s_powerManagement = new RecordingPowerManagement;
        s_logind = new FakeLogind;
        // The stand-ins answer on their own thread while the code under test
        // blocks the main thread in its call.
        for (QObject *standIn : {static_cast<QObject *>(s_portal), static_cast<QObject *>(&s_portal->requests),
                                 static_cast<QObject *>(s_powerManagement), static_cast<QObject *>(s_logind)})
            standIn->moveToThread(s_thread);
        // These two names are how desktop() and system() find the connections later.
        QDBusConnection desktop = s_session->connect(QStringLiteral("desktop"));
        QDBusConnection system = s_system->connect(QStringLiteral("system"));
        ASSERT_TRUE(desktop.isConnected() && system.isConnected());
        // Only objects are registered here, no service names, so each service counts as absent
        // until a test offers it.
        ASSERT_TRUE(desktop.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), s_portal,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(desktop.registerObject(QStringLiteral("/org/freedesktop/PowerManagement/Inhibit"),
                                           s_powerManagement, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(system.registerObject(QStringLiteral("/org/freedesktop/login1"), s_logind,
                                          QDBusConnection::ExportAllSlots));
    }

    static void TearDownTestSuite()
    {
        // The connections are closed before the thread stops, the thread is joined before the
        // objects living on it are deleted, and the buses go last. The two program connections are
        // made by programInhibitor() but are closed here, once for the suite.
        QDBusConnection::disconnectFromBus(QStringLiteral("desktop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("system"));
        QDBusConnection::disconnectFromBus(QStringLiteral("program-session"));
        QDBusConnection::disconnectFromBus(QStringLiteral("program-system"));
        s_thread->quit();
        s_thread->wait();
        delete s_portal;
        delete s_powerManagement;
        delete s_logind;
        delete s_thread;
        delete s_session;
        delete s_system;
    }

    void SetUp() override
    {
        if (!s_portal)
            GTEST_SKIP() << "the private buses did not start";
        resetStandIns();
    }

    // Runs even when an assertion ends the test early, so no service name is left for the next
    // test.
    void TearDown() override { withdrawServices(); }

    // Logind's call count is not reset here, so a test has to compare it with the count it took
    // beforehand.
    static void resetStandIns()
    {
        s_portal->reset();
        s_powerManagement->reset();
        s_logind->refuses = false;
    }

    static void withdrawServices()
    {
        // Names that were never offered are included; giving up an unowned name has no effect.
        desktop().unregisterService(kPortal);
        desktop().unregisterService(kPowerManagement);
        system().unregisterService(kLogind);
    }

    static QDBusConnection desktop() { return QDBusConnection(QStringLiteral("desktop")); }
    static QDBusConnection system() { return QDBusConnection(QStringLiteral("system")); }

    static void offer(const QString &service, Offer how)
    {
        if (how == Offer::absent)
            return;
        // Logind belongs to the system bus, the other two to the session bus.
        QDBusConnection bus = service == kLogind ? system() : desktop();
        ASSERT_TRUE(bus.registerService(service));
    }

    // The program's side: its own connections to both buses, as
    // LinuxSleepInhibitor::system() makes them.
    static std::shared_ptr<LinuxSleepInhibitor> programInhibitor()
    {
        return std::make_shared<LinuxSleepInhibitor>(
            s_session->connect(QStringLiteral("program-session")),
            std::make_shared<LogindSleepInhibitor>(s_system->connect(QStringLiteral("program-system"))));
    }

    static inline PrivateBus *s_session = nullptr;
    static inline PrivateBus *s_system = nullptr;
    static inline QThread *s_thread = nullptr;
    static inline RecordingPortal *s_portal = nullptr;
    static inline RecordingPowerManagement *s_powerManagement = nullptr;
    static inline FakeLogind *s_logind = nullptr;
};

// Each row sets how the three services respond, creates one assertion, and checks who was asked
// and who holds. It then destroys the assertion and checks that the holder, and no other desktop
// service, receives the release.
TEST_F(KeepingTheComputerAwake, TheFirstServiceThatGrantsHoldsAndItsOwnReleaseEndsIt)
{
    enum class Holder { portal, powerManagement, logind, nobody };
    struct Row {
        const char *story;
        Offer portal;
        Offer powerManagement;
        // A plain bool because logind is on the bus in every row; it can refuse here but is never
        // absent.
        bool logindGrants;
        Holder holder;
        int portalCalls;
        int powerManagementCalls;
        int logindCalls;
    };
    const Row rows[] = {
        {"a portal that grants is the only one asked", Offer::grants, Offer::grants, true, Holder::portal, 1, 0, 0},
        {"no portal: PowerManagement", Offer::absent, Offer::grants, true, Holder::powerManagement, 0, 1, 0},
        {"a portal that refuses: PowerManagement", Offer::refuses, Offer::grants, true, Holder::powerManagement, 1, 1,
         0},
        {"no desktop service: logind", Offer::absent, Offer::absent, true, Holder::logind, 0, 0, 1},
        {"both desktop services refuse: logind", Offer::refuses, Offer::refuses, true, Holder::logind, 1, 1, 1},
        {"everyone refuses: no hold", Offer::refuses, Offer::refuses, false, Holder::nobody, 1, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.story);
        resetStandIns();
        offer(kPortal, row.portal);
        offer(kPowerManagement, row.powerManagement);
        offer(kLogind, Offer::grants);
        // An absent portal is set to grant as well, which has no effect because its name is not on
        // the bus.
        s_portal->answer = row.portal == Offer::refuses ? RecordingPortal::Answer::refuses
                                                        : RecordingPortal::Answer::grants;
        s_powerManagement->refuses = row.powerManagement == Offer::refuses;
        s_logind->refuses = !row.logindGrants;
        // The count runs on through the rows, so only the difference belongs to this row.
        const int logindCallsBefore = s_logind->calls();

        // The counts below are read without waiting, so the constructor has to go through the
        // whole chain before it returns. When both desktop services refuse, that means one call to
        // each of the three, with logind holding at the end.
        auto assertion = std::make_unique<SleepAssertion>(kReason, programInhibitor());
        EXPECT_EQ(assertion->isActive(), row.holder != Holder::nobody);
        // Copied before the release, because the path of its Request is compared with the closed
        // one afterwards.
        const QList<RecordingPortal::Call> portalCalls = s_portal->calls();
        EXPECT_EQ(portalCalls.size(), row.portalCalls);
        EXPECT_EQ(s_powerManagement->inhibits().size(), row.powerManagementCalls);
        EXPECT_EQ(s_logind->calls() - logindCallsBefore, row.logindCalls);
        if (!portalCalls.isEmpty()) {
            EXPECT_EQ(portalCalls.first().window, QString()) << "no parent window";
            EXPECT_EQ(portalCalls.first().flags, 4u) << "suspend only: the screen may still blank and lock";
            EXPECT_EQ(portalCalls.first().reason, kReason);
        }
        if (row.powerManagementCalls > 0) {
            EXPECT_EQ(s_powerManagement->inhibits().first(), QStringLiteral("Orvane: ") + kReason);
        }
        if (row.logindCalls > 0) {
            EXPECT_EQ(s_logind->lastCall(), (QStringList{"idle", "Orvane", kReason, "block"}));
        }

        // Belongs to this row only when logind granted in it, so it is examined only when logind
        // is the holder.
        const int lock = s_logind->lastLockReadEnd();
        const bool logindHolds = row.holder == Holder::logind;
        if (logindHolds) {
            EXPECT_FALSE(readsEndOfFile(lock, 100)) << "logind's lock must be held while the assertion lives";
        }
        // No release() call here: the destructor has to give the hold back.
        assertion.reset();
        switch (row.holder) {
        case Holder::portal:
            EXPECT_TRUE(testsupport::waitUntil([&] { return s_portal->requests.closed().size() == 1; }));
            EXPECT_EQ(s_portal->requests.closed(), QStringList{portalCalls.first().request});
            break;
        case Holder::powerManagement:
            EXPECT_TRUE(testsupport::waitUntil([&] { return s_powerManagement->uninhibited().size() == 1; }));
            // Comparing the whole lists shows that exactly the granted cookie came back, and once:
            // after a reset both hold just 7001.
            EXPECT_EQ(s_powerManagement->uninhibited(), s_powerManagement->cookies());
            break;
        case Holder::logind:
            EXPECT_TRUE(readsEndOfFile(lock, 5000)) << "releasing must close logind's lock";
            break;
        case Holder::nobody:
            break;
        }
        // Whatever the others were sent has arrived by now; none was a release.
        testsupport::turnEventLoop(100);
        // Covers the rows where the portal refused: no Request was made then, so there is nothing
        // to close.
        if (row.holder != Holder::portal) {
            EXPECT_TRUE(s_portal->requests.closed().isEmpty());
        }
        if (row.holder != Holder::powerManagement) {
            EXPECT_TRUE(s_powerManagement->uninhibited().isEmpty());
        }
        // Without this a later row could not have an absent service: the first row offers the
        // portal and the second needs it gone.
        withdrawServices();
    }
}

TEST_F(KeepingTheComputerAwake, APortalThatAnswersTooLateHasItsGrantClosedAndPowerManagementHolds)
{
    offer(kPortal, Offer::grants);
    offer(kPowerManagement, Offer::grants);
    // The portal records the call and exports its Request but sends no reply, so the program must
    // give up waiting before it can turn to PowerManagement.
    s_portal->answer = RecordingPortal::Answer::staysSilent;

    SleepAssertion assertion(kReason, programInhibitor());
    EXPECT_TRUE(assertion.isActive());
    ASSERT_EQ(s_portal->calls().size(), 1);
    EXPECT_EQ(s_powerManagement->inhibits().size(), 1);
    // The portal took the request, so a grant it sends later must not stay.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !s_portal->requests.closed().isEmpty(); }));
    // No reply ever carried this path, so the program has to work it out from its own bus name and
    // the token it sent.
    EXPECT_EQ(s_portal->requests.closed(), QStringList{s_portal->calls().first().request});

    assertion.release();
    // The late portal grant is already closed, so the only hold left to give back is
    // PowerManagement's cookie.
    EXPECT_TRUE(testsupport::waitUntil([&] { return s_powerManagement->uninhibited().size() == 1; }));
    EXPECT_EQ(s_powerManagement->uninhibited(), s_powerManagement->cookies());
}

TEST_F(KeepingTheComputerAwake, ADesktopThatDropsThePortalHoldLaterPassesItOnToTheNextService)
{
    offer(kPortal, Offer::grants);
    offer(kPowerManagement, Offer::grants);
    SleepAssertion assertion(kReason, programInhibitor());
    ASSERT_TRUE(assertion.isActive());
    ASSERT_EQ(s_portal->calls().size(), 1);
    // Shows that PowerManagement was not asked at first, so a call seen later is caused by the
    // Response below.
    EXPECT_TRUE(s_powerManagement->inhibits().isEmpty());

    // The portal's backend failed after the grant: it ends the Request with
    // a response other than 0.
    QDBusMessage response = QDBusMessage::createSignal(
        s_portal->calls().first().request, QStringLiteral("org.freedesktop.portal.Request"),
        QStringLiteral("Response"));
    response << 2u << QVariantMap();
    // Sent on the connection that owns the portal's name, so the signal comes from the same sender
    // that granted the hold.
    ASSERT_TRUE(desktop().send(response));
    // The signal is handled in the main thread's event loop, so the hand-over happens only while
    // this wait turns it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return s_powerManagement->inhibits().size() == 1; }));
    EXPECT_EQ(s_powerManagement->inhibits().first(), QStringLiteral("Orvane: ") + kReason);
    // The assertion object is the same throughout: its owner sees no gap in isActive() once the
    // next service has taken over.
    EXPECT_TRUE(assertion.isActive());

    assertion.release();
    EXPECT_TRUE(testsupport::waitUntil([&] { return s_powerManagement->uninhibited().size() == 1; }));
    // Gives a mistaken Close time to arrive before the list is checked for being empty.
    testsupport::turnEventLoop(100);
    EXPECT_TRUE(s_portal->requests.closed().isEmpty()) << "the portal ended that Request itself";
}

} // namespace

#include "LinuxSleepInhibitorTests.moc"
