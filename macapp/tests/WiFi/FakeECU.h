#pragma once
// A stand-in for the ECU's UDP service, on 127.0.0.1 only: a thread that
// receives each datagram, records it with its sender, and sends the replies
// the test's responder gives, from its own address or from 127.0.0.2.

#include <QByteArray>
#include <QList>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

struct FakeECUReply {
    QByteArray bytes;
    bool fromOtherAddress = false; // sent from 127.0.0.2 instead
};

struct FakeECURequest {
    QByteArray bytes;
    QString senderAddress;
};

class FakeECU {
public:
    using Responder = std::function<QList<FakeECUReply>(const QByteArray &request)>;

    explicit FakeECU(Responder responder);
    ~FakeECU();
    FakeECU(const FakeECU &) = delete;
    FakeECU &operator=(const FakeECU &) = delete;

    quint16 port() const { return m_port; }
    QList<FakeECURequest> requests() const;

    // Replies a Haltech ECU would send.
    static QByteArray discoveryReply(const QByteArray &uid, quint8 partIndex = 1, quint8 totalParts = 1,
                                     quint8 type = 0x20);
    // A one-part read reply around `data`, with a correct CRC unless told.
    static QByteArray readReply(quint8 seq, const QByteArray &data, quint8 status = 0, bool corruptCrc = false);
    // An identity block: firmware 1.12.3, the product and variant, and the
    // serial 0A1B2C3D4E5F at 256 when the block is long enough.
    static QByteArray idBlock(quint8 productID, quint8 variantID, int size = 512);
    // Answers discovery with `uid` and the model query with the block.
    static Responder answering(const QByteArray &uid, quint8 productID, quint8 variantID);

private:
    void serve();

    Responder m_responder;
    int m_fd = -1;
    int m_otherFd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QList<FakeECURequest> m_requests;
    std::thread m_thread;
};
