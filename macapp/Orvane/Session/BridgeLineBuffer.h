#pragma once
// Cuts the bridge's merged output into whole lines of bytes before decoding
// them, so a character split between two reads reaches the event parser
// intact. Owned by one bridge pump; each append is one indivisible step.

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <mutex>

class BridgeLineBuffer {
public:
    // The complete lines that the chunk finished, in stream order, decoded,
    // trimmed and without empty ones. Only a line feed ends a line.
    QStringList append(QByteArrayView chunk);

private:
    std::mutex m_lock;
    QByteArray m_buffer; // the unfinished tail after the last line feed
};
