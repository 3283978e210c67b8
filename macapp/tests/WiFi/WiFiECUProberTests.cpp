// One probe against a stand-in ECU on 127.0.0.1: each model, silence, a
// reply from another address, malformed and short replies, an unanswered
// model query, and the socket bound to the interface's own address.

#include "FakeECU.h"
#include "WiFi/HaltechWiFiProtocol.h"
#include "WiFi/WiFiECUProber.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
const QByteArray kUid = QByteArray::fromHex("C0FFEE01");

const WiFiProbeOutcome kNoReply{WiFiProbeOutcome::NoReply{}};

// The stand-in answers from a thread of its own, which a loaded machine may
// keep waiting; every case that is not about silence gets an answer, so a
// long time-out costs nothing.
constexpr int kAnswerTimeoutMs = 5000;

WiFiProbeOutcome probe(const FakeECU &ecu, bool identifyModel, int timeoutMs = kAnswerTimeoutMs,
                       const std::optional<WiFiECUProber::ProbeSource> &source = std::nullopt)
{
    return WiFiECUProber::probe(kLoopback, ecu.port(), timeoutMs, identifyModel, source);
}

// Empty both when nothing answered and when the answer carries no model, so the tests pair it with
// isAnswering() to tell the two apart.
std::optional<QString> modelOf(const WiFiProbeOutcome &outcome)
{
    const auto *answering = std::get_if<WiFiProbeOutcome::Answering>(&outcome.value);
    return answering ? answering->modelName : std::nullopt;
}

bool isAnswering(const WiFiProbeOutcome &outcome)
{
    return std::holds_alternative<WiFiProbeOutcome::Answering>(outcome.value);
}

// Answers discovery properly and the model query with `readReply`.
FakeECU::Responder discoveryThen(QList<FakeECUReply> readReplies)
{
    return [readReplies](const QByteArray &request) -> QList<FakeECUReply> {
        if (request == HaltechWiFiProtocol::discoveryProbePacket())
            return {{FakeECU::discoveryReply(kUid)}};
        return readReplies;
    };
}

} // namespace

TEST(WiFiECUProber, AnsweringECUNamesEachModel)
{
    struct Case {
        quint8 product, variant;
        const char *model;
    };
    const Case cases[] = {{20, 3, "Nexus R5"}, {24, 4, "Nexus R3"}, {25, 23, "Rebel JZ"}, {21, 3, "Haltech Nexus"}};
    for (const Case &c : cases) {
        const FakeECU ecu(FakeECU::answering(kUid, c.product, c.variant));
        const WiFiProbeOutcome outcome = probe(ecu, true);
        const auto *answering = std::get_if<WiFiProbeOutcome::Answering>(&outcome.value);
        ASSERT_TRUE(answering) << c.model;
        EXPECT_EQ(answering->uidHex, QStringLiteral("C0FFEE01"));
        EXPECT_EQ(answering->modelName, QString::fromLatin1(c.model));
        EXPECT_GT(answering->rttMs, 0.0);
        EXPECT_LT(answering->rttMs, double(kAnswerTimeoutMs));
        const QList<FakeECURequest> requests = ecu.requests();
        ASSERT_EQ(requests.size(), 2);
        EXPECT_EQ(requests[0].bytes, HaltechWiFiProtocol::discoveryProbePacket());
        EXPECT_EQ(requests[1].bytes, HaltechWiFiProtocol::buildUDPReadRequest(90, 0, 512));
    }
}

TEST(WiFiECUProber, WithoutIdentifyModelOnlyDiscoveryIsSent)
{
    const FakeECU ecu(FakeECU::answering(kUid, 20, 3));
    const WiFiProbeOutcome outcome = probe(ecu, false);
    ASSERT_TRUE(isAnswering(outcome));
    EXPECT_FALSE(modelOf(outcome));
    EXPECT_EQ(ecu.requests().size(), 1);
}

TEST(WiFiECUProber, SilentECUTimesOutAsNoReply)
{
    const FakeECU ecu([](const QByteArray &) { return QList<FakeECUReply>(); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(probe(ecu, true, 150), kNoReply);
    // The 10 ms below the time-out leave room for timers that round differently. The upper bound
    // is wide, because a loaded machine may wake the probe late.
    EXPECT_GE(timer.elapsed(), 140);
    EXPECT_LT(timer.elapsed(), 2000) << "the probe's own time-out ends it";
}

TEST(WiFiECUProber, RepliesThatDoNotCountAreNoReply)
{
    struct Case {
        const char *name;
        QList<FakeECUReply> replies;
    };
    QByteArray badChecksum = FakeECU::discoveryReply(kUid);
    badChecksum[6] = char(badChecksum[6] + 1);
    // The full reply has 12 bytes, 8 of header and 4 of identifier. Cut to 8 it has no payload
    // left, and cut to 10 it lacks two of the bytes its header announces. The reply from another
    // address is otherwise valid, so the sender alone rules it out.
    const Case cases[] = {
        {"from another address", {{FakeECU::discoveryReply(kUid), true}}},
        {"short", {{FakeECU::discoveryReply(kUid).left(8)}}},
        {"empty", {{QByteArray()}}},
        {"bad checksum", {{badChecksum}}},
        {"payload cut off", {{FakeECU::discoveryReply(kUid).left(10)}}},
        // Only the first datagram counts: a good one after it is not read.
        {"junk then a good reply", {{QByteArrayLiteral("junk")}, {FakeECU::discoveryReply(kUid)}}},
    };
    for (const Case &c : cases) {
        const QList<FakeECUReply> replies = c.replies;
        const FakeECU ecu([replies](const QByteArray &) { return replies; });
        EXPECT_EQ(probe(ecu, false), kNoReply) << c.name;
    }
}

TEST(WiFiECUProber, FailedModelQueryStillAnswersWithoutAModel)
{
    QByteArray readFromElsewhere = FakeECU::readReply(90, FakeECU::idBlock(20, 3));
    struct Case {
        const char *name;
        QList<FakeECUReply> readReplies;
    };
    // The model query is sent with sequence 90, so a reply numbered 91 does not belong to it. The
    // 11-byte block arrives in a valid read reply and fails one step later, as an identity block
    // needs 12 bytes.
    const Case cases[] = {
        {"status bit 7", {{FakeECU::readReply(90, FakeECU::idBlock(20, 3), 0x80)}}},
        {"sequence 91", {{FakeECU::readReply(91, FakeECU::idBlock(20, 3))}}},
        {"bad CRC", {{FakeECU::readReply(90, FakeECU::idBlock(20, 3), 0, true)}}},
        {"identity block too short", {{FakeECU::readReply(90, QByteArray(11, '\1'))}}},
        {"from another address", {{readFromElsewhere, true}}},
        {"empty datagram", {{QByteArray()}}},
    };
    for (const Case &c : cases) {
        const FakeECU ecu(discoveryThen(c.readReplies));
        const WiFiProbeOutcome outcome = probe(ecu, true);
        // The discovery reply already proves that an ECU is there, so a failed second step costs
        // the model name and not the result.
        EXPECT_TRUE(isAnswering(outcome)) << c.name;
        EXPECT_FALSE(modelOf(outcome)) << c.name;
    }
}

TEST(WiFiECUProber, UnansweredModelQueryTakesASecondTimeOut)
{
    // Long enough for the discovery's answer on a loaded machine, and still
    // told apart from the model query's wait.
    constexpr int kTimeoutMs = 1500;
    const FakeECU ecu(discoveryThen({}));
    QElapsedTimer timer;
    timer.start();
    const WiFiProbeOutcome outcome = probe(ecu, true, kTimeoutMs);
    const qint64 elapsed = timer.elapsed();
    ASSERT_TRUE(isAnswering(outcome));
    EXPECT_FALSE(modelOf(outcome));
    // The round trip covers the discovery exchange alone. Had it included the unanswered model
    // query, it would have reached the time-out of 1500 ms.
    EXPECT_LT(std::get<WiFiProbeOutcome::Answering>(outcome.value).rttMs, double(kTimeoutMs)) << "discovery only";
    // The whole call has to last about one time-out, between 1490 and 3000 ms: less would mean
    // that the model query was not waited for, more that it was waited for twice.
    EXPECT_GE(elapsed, kTimeoutMs - 10);
    EXPECT_LT(elapsed, 2 * kTimeoutMs) << "one time-out for the model query, no more";
}

TEST(WiFiECUProber, InvalidTargetIsNoReply)
{
    // The target has to be a complete dotted address. Three parts are not enough, and a host name
    // is not looked up, even one that every machine knows.
    EXPECT_EQ(WiFiECUProber::probe(QStringLiteral("127.0.0"), 54000, 50, false), kNoReply);
    EXPECT_EQ(WiFiECUProber::probe(QStringLiteral("localhost"), 54000, 50, false), kNoReply);
}

TEST(WiFiECUProber, SocketLeavesFromTheInterfaceAddress)
{
    const FakeECU ecu(FakeECU::answering(kUid, 20, 3));
    const WiFiProbeOutcome outcome =
        probe(ecu, false, 200, WiFiECUProber::ProbeSource{QStringLiteral("127.0.0.3"), QStringLiteral("lo")});
    EXPECT_TRUE(isAnswering(outcome));
    ASSERT_EQ(ecu.requests().size(), 1);
    EXPECT_EQ(ecu.requests()[0].senderAddress, QStringLiteral("127.0.0.3"));

    // An address or interface the host does not have sends nothing.
    for (const WiFiECUProber::ProbeSource &gone :
         {WiFiECUProber::ProbeSource{QStringLiteral("0.0.0.1"), QString()},
          WiFiECUProber::ProbeSource{QStringLiteral("127.0.0.1"), QStringLiteral("orvane-none0")},
          WiFiECUProber::ProbeSource{QStringLiteral("not an address"), QStringLiteral("lo")}}) {
        EXPECT_EQ(probe(ecu, false, 100, gone), kNoReply) << gone.localIP.toStdString() << " " << gone.interfaceName.toStdString();
    }
    EXPECT_EQ(ecu.requests().size(), 1);
}

TEST(WiFiECUProber, ASendTheSystemRefusesIsLocalNetworkDenial)
{
    // Loopback's broadcast address without SO_BROADCAST: the kernel refuses
    // the send with EACCES before anything leaves.
    EXPECT_EQ(WiFiECUProber::probe(QStringLiteral("127.255.255.255"), 54000, 100, true),
              (WiFiProbeOutcome{WiFiProbeOutcome::LocalNetworkDenied{EACCES}}));
}

TEST(WiFiECUProber, OnlyRefusalsCountAsLocalNetworkDenial)
{
    struct Case {
        int errnoCode;
        bool denied;
    };
    // Only the two permission errors count. An unreachable host or network, a refused connection
    // or a missing address are ordinary failures. The bare 65 is the number of EHOSTUNREACH on
    // macOS; on Linux it is a different error, and it must not count either.
    const Case cases[] = {{EPERM, true},          {EACCES, true},      {EHOSTUNREACH, false}, {ENETUNREACH, false},
                          {ECONNREFUSED, false},  {EAGAIN, false},     {EADDRNOTAVAIL, false}, {ENETDOWN, false},
                          {65 /* ENOPKG here */, false}};
    for (const Case &c : cases)
        EXPECT_EQ(WiFiECUProber::isLocalNetworkDenial(c.errnoCode), c.denied) << c.errnoCode;
}
