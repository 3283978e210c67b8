/*
 * Checks how NSP's window is recognised among others and brought forward, in two layers. The first
 * gives FakeNSPWindowDetector scripted window lists, so the rules on size, title, owner and
 * preferred process are tested without a display. The second runs LinuxNSPWindowDetector against
 * windows made on a private Xvfb server, and each of those tests runs twice, with and without
 * openbox, because hiding and raising work differently under a window manager. There a test makes
 * its windows first and waits until they are on screen before it asks the detector.
 */
#include "support/FakeNSPWindowDetector.h"
#include "Platform/LinuxNSPWindowDetector.h"
#include "support/WaitUntil.h"
#include "support/X11Probe.h"

#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

using testsupport::waitUntil;

// ---- The rules, over a scripted window list --------------------------------

NSPWindowEntry entry(quint32 window, std::optional<qint32> pid, QString owner, QString title,
                     double width = 800, double height = 600)
{
    // The helper takes size last so that most cases can leave it out; the struct has it right
    // after the window. The default of 800 by 600 is large enough to count as a main window.
    return NSPWindowEntry{window, width, height, pid, std::move(owner), std::move(title)};
}

// Windows are listed from front to back, and that order matters, as the frontmost match decides.
// An empty expected value means that no process may be named.
struct FindCase {
    const char *name;
    std::vector<FakeNSPWindowDetector::Window> windows;
    std::optional<qint32> preferred;
    std::optional<qint32> expected;
};

class FindTable : public testing::TestWithParam<FindCase> {};

TEST_P(FindTable, NamesTheOwnerOfNSPsWindow)
{
    FakeNSPWindowDetector detector;
    detector.windows = GetParam().windows;
    EXPECT_EQ(detector.findNSPWindowPID(GetParam().preferred), GetParam().expected);
}

// Titles are matched without regard to case, but an owner must be NSP as a whole, so "nsp.exe"
// doesn't count. A false after an entry marks a window that is not on screen, which is found only
// through the preferred id. In the case without an owner, the front window matches by title but
// has no process, and the search ends there with no result instead of going on to 90.
INSTANTIATE_TEST_SUITE_P(
    Windows, FindTable,
    testing::Values(
        FindCase{"small_window_skipped_full_one_decides",
                 {{entry(1, 50, "", "", 100, 600)}, {entry(2, 60, "", "Haltech NSP")}},
                 50,
                 60},
        FindCase{"frontmost_named_window_of_another_process_wins",
                 {{entry(1, 70, "", "haltech NSP - Project")}, {entry(2, 50, "", "")}},
                 50,
                 70},
        FindCase{"owner_named_nsp", {{entry(1, 80, "NSP", "")}}, std::nullopt, 80},
        FindCase{"owner_only_contains_nsp", {{entry(1, 80, "nsp.exe", "")}}, std::nullopt, std::nullopt},
        FindCase{"minimised_found_by_owner_with_preferred_id",
                 {{entry(1, 50, "", "Haltech NSP"), false}},
                 50,
                 50},
        FindCase{"minimised_not_found_by_name_alone",
                 {{entry(1, 50, "", "Haltech NSP"), false}},
                 std::nullopt,
                 std::nullopt},
        FindCase{"named_window_without_owner_decides_none",
                 {{entry(1, std::nullopt, "", "Haltech NSP")}, {entry(2, 90, "NSP", "")}},
                 std::nullopt,
                 std::nullopt},
        FindCase{"unrelated_windows", {{entry(1, 5, "Terminal", "bash")}}, std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<FindCase> &info) { return std::string(info.param.name); });

// Another NSP on the same desktop has windows named just like the
// workspace's: with the owner rule only the workspace's process counts.
TEST(OwnerRule, AWindowNamedLikeNSPsCountsOnlyWhenTheWorkspaceOwnsIt)
{
    constexpr qint32 kUsersNSP = 60;
    constexpr qint32 kWorkspaceNSP = 70;
    // The predicate is the owner rule: it accepts process 70 and refuses every other, so 60 can't
    // win by its names. The second window has no process to ask about, so it doesn't count either.
    FakeNSPWindowDetector detector([](qint32 pid) { return pid == kWorkspaceNSP; });
    detector.windows = {{entry(1, kUsersNSP, "NSP", "Haltech NSP")}, {entry(2, std::nullopt, "", "Haltech NSP")}};
    EXPECT_EQ(detector.findNSPWindowPID(std::nullopt), std::nullopt);
    EXPECT_FALSE(detector.activateNSP(std::nullopt));
    EXPECT_TRUE(detector.activated.empty()) << "the user's NSP is never brought forward";

    // Behind the user's window, the workspace's is found and raised.
    detector.windows.push_back({entry(3, kWorkspaceNSP, "NSP", "Haltech NSP - Project")});
    // Windows 1 and 2 are still in front and still match by title. With an owner rule the search
    // passes over them and reaches window 3, while without one a matching window that has no
    // process would end it.
    EXPECT_EQ(detector.findNSPWindowPID(std::nullopt), kWorkspaceNSP);
    EXPECT_TRUE(detector.activateNSP(std::nullopt));
    EXPECT_EQ(detector.activated, std::vector<quint32>{3});
}

TEST(ActivationRules, FallsBackToPreferredThenToAnApplicationNamedNSP)
{
    FakeNSPWindowDetector detector;
    detector.windows = {{entry(1, 5, "Terminal", "")}, {entry(2, 33, "", "", 50, 50)}};
    // The preferred process has only a tiny window: it is still the one raised.
    EXPECT_TRUE(detector.activateNSP(33));
    // Without an id the application named NSP is raised.
    detector.windows.push_back({entry(3, 44, "nSp", "")});
    // Window 3 has no title and its owner is written "nSp", so this also shows that the owner's
    // name is compared without regard to case.
    EXPECT_TRUE(detector.activateNSP(std::nullopt));
    EXPECT_EQ(detector.activated, (std::vector<quint32>{2, 3}));

    // Without window 3 nothing is named NSP and no id is given, so there is nothing to raise. An
    // unreadable list must then give the same negative answers even for 33, whose window was
    // raised above.
    detector.windows.pop_back();
    EXPECT_FALSE(detector.activateNSP(std::nullopt));
    detector.listReadable = false;
    EXPECT_FALSE(detector.activateNSP(33));
    EXPECT_EQ(detector.findNSPWindowPID(33), std::nullopt);
}

// ---- The X11 layer, on a display of its own --------------------------------

// Xvfb on a display it picks itself, optionally with openbox managing it, and
// this test's own connection for making windows.
class X11Desktop : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // With -displayfd 1 the server picks a free display and prints its number on standard
        // output, so tests running side by side don't collide. The line also appears only when the
        // server is ready for connections.
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                            QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                            QStringLiteral("-screen"), QStringLiteral("0"),
                                            QStringLiteral("1280x1024x24")});
        ASSERT_TRUE(xvfb.waitForStarted());
        // The short wait inside the condition lets QProcess take in the output; the outer loop
        // repeats it until a whole line is there.
        ASSERT_TRUE(waitUntil([&] { return xvfb.canReadLine() || xvfb.waitForReadyRead(50); }));
        display = ":" + xvfb.readLine().trimmed();
        connection = xcb_connect(display.constData(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(connection), 0);
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        if (withWindowManager()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
            openbox.setProcessEnvironment(environment);
            openbox.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
            ASSERT_TRUE(openbox.waitForStarted());
            X11Probe probe{QString::fromLatin1(display)};
            // A started process is not yet a working window manager. Windows mapped before it
            // takes over would not be handled as these tests expect.
            ASSERT_TRUE(waitUntil([&] { return probe.windowManagerManagesWindows(); }));
        }
    }

    void TearDown() override
    {
        // This also runs when SetUp stopped early, so the connection may still be null. It is
        // closed before the server goes, and openbox is ended before the display it depends on.
        if (connection)
            xcb_disconnect(connection);
        for (QProcess *process : {&openbox, &xvfb}) {
            process->terminate();
            process->waitForFinished();
        }
    }

    bool withWindowManager() const { return GetParam(); }

    xcb_atom_t atom(const char *name)
    {
        // The 0 asks the server to create the atom if no client has used the name yet. The reply
        // is allocated by xcb and belongs to the caller, hence the free.
        auto *reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, qstrlen(name), name), nullptr);
        const xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    }

    void setText(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, const QByteArray &text)
    {
        // The length comes from the byte array and not from a terminating null, which keeps the
        // nulls inside a WM_CLASS value.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, 8, text.size(),
                            text.constData());
    }

    // A mapped top-level window as Wine would make it for a process.
    xcb_window_t makeWindow(quint32 pid, const QByteArray &title, const QByteArray &wmClass, quint16 width = 640,
                            quint16 height = 480)
    {
        const xcb_window_t window = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 10, 10, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        // The process number is only a property on the window, so made-up values such as 4242 work
        // with no such process running. The properties are set before the window is mapped, so
        // they are in place when it first appears.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
        setText(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), title);
        setText(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
        xcb_map_window(connection, window);
        xcb_flush(connection);
        return window;
    }

    // Waits until `count` windows are on screen: a window manager shows a
    // window a moment after the client maps it.
    void waitForWindowsOnScreen(size_t count)
    {
        // The using declarations make the detector's window list callable here, so the wait sees
        // exactly what the detector under test will see. An unreadable list counts as zero windows
        // and the wait goes on.
        struct Lister : LinuxNSPWindowDetector {
            using LinuxNSPWindowDetector::LinuxNSPWindowDetector;
            using LinuxNSPWindowDetector::windowList;
        };
        Lister lister(display);
        ASSERT_TRUE(waitUntil([&] { return lister.windowList(true).value_or(std::vector<NSPWindowEntry>()).size() == count; }));
    }

    QProcess xvfb;
    QProcess openbox;
    QByteArray display;
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = XCB_NONE;
};

TEST_P(X11Desktop, FindsNSPsWindowAndIgnoresOthers)
{
    LinuxNSPWindowDetector detector(display);
    EXPECT_EQ(detector.findNSPWindowPID(std::nullopt), std::nullopt);
    // WM_CLASS is two strings, each ended by a null. The length is given because the text would
    // otherwise stop at the first null: two times eight bytes make 16, and xterm's two times six
    // make 12.
    makeWindow(4242, "Haltech NSP", QByteArray("nsp.exe\0nsp.exe\0", 16));
    makeWindow(555, "Haltech NSP splash", QByteArray("nsp.exe\0nsp.exe\0", 16), 100, 60);
    makeWindow(777, "Terminal", QByteArray("xterm\0XTerm\0", 12));
    waitForWindowsOnScreen(3);

    EXPECT_EQ(detector.findNSPWindowPID(std::nullopt), 4242);
    // Process 555 has only the splash window of 100 by 60, which is too small to count, so its
    // being preferred changes nothing. Process 999 has no window at all, with the same result.
    EXPECT_EQ(detector.findNSPWindowPID(555), 4242);
    EXPECT_EQ(detector.findNSPWindowPID(999), 4242);
}

TEST_P(X11Desktop, HiddenWindowIsFoundOnlyByItsOwner)
{
    LinuxNSPWindowDetector detector(display);
    const xcb_window_t window = makeWindow(4242, "Haltech NSP", "");
    waitForWindowsOnScreen(1);
    if (withWindowManager()) {
        // Iconify through the window manager, as a user's minimise does.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("WM_CHANGE_STATE");
        message.data.data32[0] = 3;
        // The request goes to the root window with the substructure masks, since that is where a
        // window manager listens for it. Without a manager nobody would act on it, so the other
        // branch unmaps the window directly.
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&message));
    } else {
        xcb_unmap_window(connection, window);
    }
    xcb_flush(connection);
    // Hiding takes effect some time after the request, so the test waits until the name alone no
    // longer finds the window. Only then does finding it by 4242 prove that the owner was what
    // counted.
    ASSERT_TRUE(waitUntil([&] { return !detector.findNSPWindowPID(std::nullopt); }));
    EXPECT_EQ(detector.findNSPWindowPID(4242), 4242);
}

TEST_P(X11Desktop, ActivationBringsNSPsWindowForward)
{
    LinuxNSPWindowDetector detector(display);
    const xcb_window_t nsp = makeWindow(4242, "Haltech NSP", "");
    // Made after NSP's window, so that it normally lies on top and the activation has something to
    // change.
    const xcb_window_t other = makeWindow(777, "Terminal", "");
    waitForWindowsOnScreen(2);

    ASSERT_TRUE(detector.activateNSP(std::nullopt));
    if (withWindowManager()) {
        X11Probe probe{QString::fromLatin1(display)};
        // The window manager carries out the activation in its own time, so this has to wait.
        // Without one the detector sets focus and stacking itself, and the result is checked at
        // once.
        EXPECT_TRUE(waitUntil([&] { return probe.activeWindow() == nsp; }));
    } else {
        X11Probe probe{QString::fromLatin1(display)};
        EXPECT_EQ(probe.focus(), nsp);
        EXPECT_EQ(probe.topmostViewable(), nsp);
        EXPECT_NE(probe.topmostViewable(), other);
    }
}

TEST_P(X11Desktop, NoWindowOfNSPActivatesNothing)
{
    LinuxNSPWindowDetector detector(display);
    makeWindow(777, "Terminal", QByteArray("xterm\0XTerm\0", 12));
    waitForWindowsOnScreen(1);
    EXPECT_FALSE(detector.activateNSP(std::nullopt));
    // No server runs on this display, so the detector must answer false when it can't connect.
    EXPECT_FALSE(LinuxNSPWindowDetector(":99999").activateNSP(std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(Desktops, X11Desktop, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             // The flag becomes a readable suffix in the test's name, which tells
                             // at once which of the two desktops failed.
                             return std::string(info.param ? "Openbox" : "NoWindowManager");
                         });

} // namespace
