/*
 * Replays sequences of device events through ECUDeviceTracker and checks the single connection
 * state that results. The tracker keeps several devices along with the latest busy and error
 * reports, and the rows establish which of these wins. Equality is tested separately, because two
 * trackers can show the same state while holding different contents. The last table checks how
 * each kind of state is worded for display, without involving a tracker.
 */
#include "Session/ECUDeviceTracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Type = BridgeDeviceEventType;
using Kind = BridgeDeviceEventKind;
using State = ECUConnectionState;

// Serial comes before model here, the reverse of the event's own order, so that model can have a
// default. Rows passing only a serial therefore all describe an "Elite 2500", and busy rows expect
// that model back.
BridgeDeviceEvent ev(Type type, QString serial, QString model = QStringLiteral("Elite 2500"),
                     Kind kind = Kind::elite, std::optional<QString> detail = std::nullopt,
                     ECUTransport transport = ECUTransport::usb)
{
    // Restores the field order of the event. As model and serial have the same type, the compiler
    // would not notice a swap.
    return {type, kind, std::move(model), std::move(serial), std::move(detail), transport};
}

// Builds an expected state exactly as given, with no fallback for an empty model or serial. Rows
// must state the resolved values, such as "Haltech Elite" and no serial for an event in which both
// were empty.
State connected(QString model, std::optional<QString> serial, bool opened,
                ECUTransport transport = ECUTransport::usb)
{
    // Transport comes before opened in the state, but after it in the parameters, where it can be
    // left out for USB.
    return {State::Connected{std::move(model), std::move(serial), transport, opened}};
}

// Events are applied in the order listed, and that order matters: the device recorded first is
// shown as long as none is open.
struct TrackerCase {
    const char *name;
    std::vector<BridgeDeviceEvent> events;
    State expected;
};

class ECUDeviceTrackerRules : public testing::TestWithParam<TrackerCase> {};

// Checks the value returned by apply as well as currentState, so callers may use either after an
// event.
TEST_P(ECUDeviceTrackerRules, GiveTheState)
{
    ECUDeviceTracker tracker;
    // In the row without events this is never assigned, so that row also requires a
    // default-constructed State to equal NotConnected.
    State last;
    for (const BridgeDeviceEvent &event : GetParam().events)
        last = tracker.apply(event);
    EXPECT_EQ(tracker.currentState(), GetParam().expected);
    EXPECT_EQ(last, GetParam().expected);
}

// Busy outranks any device, an open device outranks the others, and an error shows only when no
// device is recorded. Opening or attaching a device clears busy. A detach clears busy and error
// only if no device remains: with A1 and B2 attached and B2 busy, detaching B2 leaves busy in
// place because A1 is still there. A device is identified by serial and transport, so detaching A1
// on USB leaves A1 on Wi-Fi open. Without a serial the model identifies it, ignoring case.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ECUDeviceTrackerRules,
    testing::Values(
        TrackerCase{"NothingYet", {}, State{State::NotConnected{}}},
        TrackerCase{"Attached", {ev(Type::attached, "A1")}, connected("Elite 2500", "A1", false)},
        TrackerCase{"OpenedUnrecordedDevice", {ev(Type::opened, "A1")}, connected("Elite 2500", "A1", true)},
        TrackerCase{"AttachKeepsOpenAndRefreshes",
                    {ev(Type::opened, "A1"), ev(Type::attached, "A1", "Elite 2500 T")},
                    connected("Elite 2500 T", "A1", true)},
        TrackerCase{"TwoSerialsFirstWins", {ev(Type::attached, "A1"), ev(Type::attached, "B2", "Nexus R3")},
                    connected("Elite 2500", "A1", false)},
        TrackerCase{"OpenedSecondOutranksFirst",
                    {ev(Type::attached, "A1"), ev(Type::attached, "B2", "Nexus R3"), ev(Type::opened, "B2", "Nexus R3")},
                    connected("Nexus R3", "B2", true)},
        TrackerCase{"ClosingSecondFallsBackToFirst",
                    {ev(Type::attached, "A1"), ev(Type::opened, "B2", "Nexus R3"), ev(Type::closed, "B2", "Nexus R3")},
                    connected("Elite 2500", "A1", false)},
        TrackerCase{"SerialKeepsItsCaseInTheKey", {ev(Type::attached, "ab"), ev(Type::opened, "AB", "Other")},
                    connected("Other", "AB", true)},
        TrackerCase{"ModelKeyIgnoresCase", {ev(Type::attached, "", "Elite 750"), ev(Type::opened, "", "ELITE 750")},
                    connected("ELITE 750", std::nullopt, true)},
        TrackerCase{"SameFamilyWithoutIdentityShareOneRecord",
                    {ev(Type::opened, "", ""), ev(Type::attached, "", ""), ev(Type::detached, "", "")},
                    State{State::NotConnected{}}},
        TrackerCase{"TransportSeparatesKeys",
                    {ev(Type::attached, "A1"), ev(Type::opened, "A1", "Elite 2500", Kind::elite, std::nullopt, ECUTransport::wifi),
                     ev(Type::detached, "A1")},
                    connected("Elite 2500", "A1", true, ECUTransport::wifi)},
        TrackerCase{"EmptyModelRecordsTheFamily", {ev(Type::attached, "", "", Kind::elite)},
                    connected("Haltech Elite", std::nullopt, false)},
        TrackerCase{"EmptyModelUnknownFamily", {ev(Type::attached, "S", "", Kind::unknown)},
                    connected("Haltech ECU", "S", false)},
        TrackerCase{"BusyOutranksOpenDevice", {ev(Type::opened, "A1"), ev(Type::busy, "A1", "", Kind::elite, "in use")},
                    State{State::Busy{std::nullopt, "in use"}}},
        TrackerCase{"BusyKeepsItsModel", {ev(Type::busy, "A1", "Elite 2500")}, State{State::Busy{"Elite 2500", std::nullopt}}},
        TrackerCase{"OpenedClearsBusy", {ev(Type::busy, "A1"), ev(Type::opened, "A1")}, connected("Elite 2500", "A1", true)},
        TrackerCase{"AttachedClearsBusy", {ev(Type::busy, "A1"), ev(Type::attached, "B2")}, connected("Elite 2500", "B2", false)},
        TrackerCase{"DetachWithOthersLeftKeepsBusy",
                    {ev(Type::attached, "A1"), ev(Type::attached, "B2"), ev(Type::busy, "B2"), ev(Type::detached, "B2")},
                    State{State::Busy{"Elite 2500", std::nullopt}}},
        TrackerCase{"ErrorHiddenWhileDeviceRecorded", {ev(Type::attached, "A1"), ev(Type::error, "A1", "", Kind::elite, "io")},
                    connected("Elite 2500", "A1", false)},
        TrackerCase{"LastDetachClearsError",
                    {ev(Type::attached, "A1"), ev(Type::error, "A1", "", Kind::elite, "io"), ev(Type::detached, "A1")},
                    State{State::NotConnected{}}},
        TrackerCase{"ErrorWithoutDetail", {ev(Type::error, "")}, State{State::Error{"USB connection error"}}},
        TrackerCase{"LaterErrorReplaces", {ev(Type::error, "", "", Kind::elite, "one"), ev(Type::error, "", "", Kind::elite, "two")},
                    State{State::Error{"two"}}},
        TrackerCase{"UnknownDetachClearsBusyAndError",
                    {ev(Type::error, "", "", Kind::elite, "io"), ev(Type::busy, "A1"), ev(Type::detached, "Z9")},
                    State{State::NotConnected{}}},
        TrackerCase{"UnknownCloseChangesNothing", {ev(Type::opened, "A1"), ev(Type::closed, "Z9")},
                    connected("Elite 2500", "A1", true)}),
    [](const testing::TestParamInfo<TrackerCase> &info) { return std::string(info.param.name); });

// Recording order must take part in equality because it decides later results. Here the two
// trackers hold the same devices but would show A1 and B2 respectively.
TEST(ECUDeviceTrackerEquality, TracksRecordingOrderAndReportsNotJustTheState)
{
    ECUDeviceTracker oneThenTwo;
    oneThenTwo.apply(ev(Type::attached, "A1"));
    oneThenTwo.apply(ev(Type::attached, "B2"));
    ECUDeviceTracker twoThenOne;
    twoThenOne.apply(ev(Type::attached, "B2"));
    twoThenOne.apply(ev(Type::attached, "A1"));
    EXPECT_NE(oneThenTwo, twoThenOne);

    // Works on a copy, so the original stays free of the error and can serve as the reference
    // below.
    ECUDeviceTracker withError = oneThenTwo;
    withError.apply(ev(Type::error, "A1"));
    // The recorded devices hide the error, so comparing states alone would miss the change.
    EXPECT_EQ(withError.currentState(), oneThenTwo.currentState());
    // The hidden report still counts as a difference, since it is part of what the tracker holds.
    EXPECT_NE(withError, oneThenTwo);
}

// States are built directly, so the table can include ones that no event sequence above produces,
// such as NSPClosed.
struct TextCase {
    const char *name;
    State state;
    const char *text; // UTF-8
};

class ECUConnectionStateText : public testing::TestWithParam<TextCase> {};

// The expected text is decoded from UTF-8 because connected states contain a middle dot, written
// as the bytes C2 B7.
TEST_P(ECUConnectionStateText, ReadsAsShown)
{
    EXPECT_EQ(GetParam().state.displayText(), QString::fromUtf8(GetParam().text));
}

// A leading maker name is dropped in any case, but only when blanks and more text follow: "
// HALTECH   elite 750 " becomes "elite 750", while "HaltechElite" and a lone "Haltech" stay whole.
// A blank model falls back to "Haltech ECU". Busy shows fixed advice and leaves out its model and
// detail. An error shows its own message, or "USB connection error" if that is empty, the same
// words the tracker uses for an error without detail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ECUConnectionStateText,
    testing::Values(
        TextCase{"ConnectedUsbDropsMaker", connected("Haltech Elite 2500", "A1", true), "Elite 2500 \xC2\xB7 USB"},
        TextCase{"ConnectedWifi", connected("Nexus R5", std::nullopt, false, ECUTransport::wifi), "Nexus R5 \xC2\xB7 Wi-Fi"},
        TextCase{"MakerPrefixAnyCase", connected("  HALTECH   elite 750 ", std::nullopt, false), "elite 750 \xC2\xB7 USB"},
        TextCase{"OnlyTheMakerIsShownWhole", connected("Haltech ", std::nullopt, false), "Haltech \xC2\xB7 USB"},
        TextCase{"MakerGluedToModelKept", connected("HaltechElite", std::nullopt, false), "HaltechElite \xC2\xB7 USB"},
        TextCase{"BlankModel", connected(" \t", std::nullopt, false), "Haltech ECU \xC2\xB7 USB"},
        TextCase{"Busy", State{State::Busy{"Elite", "detail"}},
                 "USB device busy. Unplug the ECU, wait 5 seconds, plug it back in."},
        TextCase{"Error", State{State::Error{"Device vanished"}}, "Device vanished"},
        TextCase{"ErrorEmpty", State{State::Error{""}}, "USB connection error"},
        TextCase{"NSPClosed", State{State::NSPClosed{}}, "Plug in your ECU after opening Haltech NSP"},
        TextCase{"NotConnected", State{State::NotConnected{}}, "Not connected"},
        TextCase{"StatusUnavailable", State{State::StatusUnavailable{}},
                 "Status not shown for this session. Check NSP, or close and reopen it."}),
    [](const testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

} // namespace
