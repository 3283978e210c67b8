/*
 * Checks how one line of bridge output becomes a BridgeDeviceEvent and how the enum words convert
 * in both directions. Each table row pairs a raw line with the complete event it must give, or
 * with nothing where the line must be refused, and one parameterized test runs parse over the
 * rows. A separate test sends the enum values out to their words and back, since parse depends on
 * the same vocabulary.
 */
#include "Session/BridgeDeviceEvent.h"

#include <gtest/gtest.h>

namespace {

using Type = BridgeDeviceEventType;
using Kind = BridgeDeviceEventKind;

// The defaults match what parse gives when a line leaves those members out: no detail, and USB as
// transport. A row therefore names them only when they differ. Kind, model and serial have no
// default here, so a line holding just an event still spells out Kind::unknown and two empty
// strings.
BridgeDeviceEvent event(Type type, Kind kind, QString model, QString serial,
                        std::optional<QString> detail = std::nullopt, ECUTransport transport = ECUTransport::usb)
{
    // The values are matched by position. Model and serial are both QString, so swapping them
    // would still compile and only show up as failing rows.
    return {type, kind, std::move(model), std::move(serial), std::move(detail), transport};
}

// The name becomes the suffix of the generated test, so it must be unique within the table and
// made of letters, digits or underscores; GoogleTest rejects others.
struct LineCase {
    const char *name;
    const char *line; // UTF-8
    // Nothing here means the line is refused. That differs from an event with empty strings, which
    // is what a line holding only {"event":"closed"} gives.
    std::optional<BridgeDeviceEvent> expected;
};

// The rows fix how the marker is found: other text may stand before it, but its case must match
// and a blank must follow it. After it comes one complete JSON object, with nothing but blanks
// behind.
class BridgeDeviceEventParse : public testing::TestWithParam<LineCase> {};

// Only the event member is required. A missing or null optional member falls back to its default,
// but one of the wrong type refuses the whole line: kind "platinum" gives Kind::unknown, while
// kind 2 gives nothing. Event words ignore case yet are not trimmed, so "OPENED" passes and "
// opened" does not, whereas model, serial and detail lose their outer blanks, and a detail of
// blanks alone counts as absent.
TEST_P(BridgeDeviceEventParse, GivesTheEventOrNothing)
{
    // Decoding as UTF-8 matters for the row whose model holds the bytes EF BF BD: they must arrive
    // as one replacement character, which parse keeps rather than treating as a damaged line.
    EXPECT_EQ(BridgeDeviceEvent::parse(QString::fromUtf8(GetParam().line)), GetParam().expected);
}

// The first lines are exactly as linkwell writes them: every member present,
// an empty detail, no transport.
INSTANTIATE_TEST_SUITE_P(
    Lines, BridgeDeviceEventParse,
    testing::Values(
        LineCase{"LinkwellAttached",
                 R"(HALTECH_BRIDGE_EVENT {"event":"attached","kind":"elite","model":"Haltech Elite 2500","serial":"HT1234","detail":""})",
                 event(Type::attached, Kind::elite, "Haltech Elite 2500", "HT1234")},
        LineCase{"LinkwellBusyWithDetail",
                 R"(HALTECH_BRIDGE_EVENT {"event":"busy","kind":"nexus","model":"Nexus R5","serial":"NX9","detail":"claimed by another driver"})",
                 event(Type::busy, Kind::nexus, "Nexus R5", "NX9", "claimed by another driver")},
        LineCase{"ReplacementCharacterInModel",
                 "HALTECH_BRIDGE_EVENT {\"event\":\"opened\",\"kind\":\"unknown\",\"model\":\"ECU \xEF\xBF\xBD\",\"serial\":\"\",\"detail\":\"\"}",
                 event(Type::opened, Kind::unknown, QString::fromUtf8("ECU \xEF\xBF\xBD"), "")},
        LineCase{"TextBeforeTheMarker", R"([12:00:01] linkwell: HALTECH_BRIDGE_EVENT {"event":"closed"})",
                 event(Type::closed, Kind::unknown, "", "")},
        LineCase{"SurroundingBlanksAndLineEnd", "  HALTECH_BRIDGE_EVENT   {\"event\":\"detached\"}  \r\n",
                 event(Type::detached, Kind::unknown, "", "")},
        LineCase{"MarkerWithoutItsBlank", R"(HALTECH_BRIDGE_EVENT{"event":"attached"})", std::nullopt},
        LineCase{"MarkerInLowerCase", R"(haltech_bridge_event {"event":"attached"})", std::nullopt},
        LineCase{"NoMarker", R"({"event":"attached"})", std::nullopt},
        LineCase{"JsonArray", R"(HALTECH_BRIDGE_EVENT [{"event":"attached"}])", std::nullopt},
        LineCase{"TruncatedObject", R"(HALTECH_BRIDGE_EVENT {"event":"attached","kind":"el)", std::nullopt},
        LineCase{"TextAfterTheObject", R"(HALTECH_BRIDGE_EVENT {"event":"attached"} trailing)", std::nullopt},
        LineCase{"MissingEvent", R"(HALTECH_BRIDGE_EVENT {"kind":"elite"})", std::nullopt},
        LineCase{"NullEvent", R"(HALTECH_BRIDGE_EVENT {"event":null})", std::nullopt},
        LineCase{"NumericEvent", R"(HALTECH_BRIDGE_EVENT {"event":1})", std::nullopt},
        LineCase{"NumericKind", R"(HALTECH_BRIDGE_EVENT {"event":"attached","kind":2})", std::nullopt},
        LineCase{"BooleanSerial", R"(HALTECH_BRIDGE_EVENT {"event":"attached","serial":true})", std::nullopt},
        LineCase{"ObjectDetail", R"(HALTECH_BRIDGE_EVENT {"event":"error","detail":{}})", std::nullopt},
        LineCase{"UnknownEventWord", R"(HALTECH_BRIDGE_EVENT {"event":"plugged"})", std::nullopt},
        LineCase{"EventInCapitals", R"(HALTECH_BRIDGE_EVENT {"event":"OPENED"})",
                 event(Type::opened, Kind::unknown, "", "")},
        LineCase{"BlankBeforeEvent", R"(HALTECH_BRIDGE_EVENT {"event":" opened"})", std::nullopt},
        LineCase{"BlankInsideEvent", R"(HALTECH_BRIDGE_EVENT {"event":"op ened"})", std::nullopt},
        LineCase{"BlankAfterEvent", R"(HALTECH_BRIDGE_EVENT {"event":"opened "})", std::nullopt},
        LineCase{"UnknownMemberIgnored", R"(HALTECH_BRIDGE_EVENT {"event":"attached","vid":1027,"extra":[1]})",
                 event(Type::attached, Kind::unknown, "", "")},
        LineCase{"NullMembersAreAbsent",
                 R"(HALTECH_BRIDGE_EVENT {"event":"error","kind":null,"model":null,"serial":null,"detail":null,"transport":null})",
                 event(Type::error, Kind::unknown, "", "")},
        LineCase{"KindInCapitals", R"(HALTECH_BRIDGE_EVENT {"event":"attached","kind":"NEXUS"})",
                 event(Type::attached, Kind::nexus, "", "")},
        LineCase{"UnknownKindWord", R"(HALTECH_BRIDGE_EVENT {"event":"attached","kind":"platinum"})",
                 event(Type::attached, Kind::unknown, "", "")},
        LineCase{"WifiTransportAnyCase", R"(HALTECH_BRIDGE_EVENT {"event":"attached","transport":"WiFi"})",
                 event(Type::attached, Kind::unknown, "", "", std::nullopt, ECUTransport::wifi)},
        LineCase{"OtherTransportIsUsb", R"(HALTECH_BRIDGE_EVENT {"event":"attached","transport":"wi-fi"})",
                 event(Type::attached, Kind::unknown, "", "")},
        LineCase{"FieldsTrimmed",
                 "HALTECH_BRIDGE_EVENT {\"event\":\"busy\",\"model\":\" Elite 750 \\r\\n\",\"serial\":\"\\tAB12 \",\"detail\":\" in use \"}",
                 event(Type::busy, Kind::unknown, "Elite 750", "AB12", "in use")},
        LineCase{"BlankDetailIsAbsent", R"(HALTECH_BRIDGE_EVENT {"event":"error","detail":"   "})",
                 event(Type::error, Kind::unknown, "", "")}),
    [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

// The lists are written out by hand, so an enumerator added later is not covered until it is added
// here too.
TEST(BridgeDeviceEventRawValues, RoundTripEveryCase)
{
    // Each conversion back returns an optional, so a word that is not recognized fails the
    // comparison instead of passing as some default value.
    for (const Type type : {Type::attached, Type::detached, Type::opened, Type::closed, Type::busy, Type::error})
        EXPECT_EQ(bridgeDeviceEventTypeFromRawValue(rawValue(type)), type);
    for (const Kind kind : {Kind::elite, Kind::nexus, Kind::unknown})
        EXPECT_EQ(bridgeDeviceEventKindFromRawValue(rawValue(kind)), kind);
    for (const ECUTransport transport : {ECUTransport::usb, ECUTransport::wifi})
        EXPECT_EQ(ecuTransportFromRawValue(rawValue(transport)), transport);
    // The round trip would also pass if both directions shared a wrong spelling; this pins one
    // actual word.
    EXPECT_EQ(rawValue(Type::detached), "detached");
    // The conversion itself is case-sensitive, although parse accepts an event word in capitals.
    // Ignoring case is thus parse's own behaviour and cannot be expected from this function.
    EXPECT_EQ(bridgeDeviceEventTypeFromRawValue("Attached"), std::nullopt);
}

} // namespace
