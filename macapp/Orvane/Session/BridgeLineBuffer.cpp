/*
 * Splits a byte stream at line feeds under a lock and carries the unfinished tail over to the next
 * call.
 */
#include "Session/BridgeLineBuffer.h"

#include <QString>

QStringList BridgeLineBuffer::append(QByteArrayView chunk)
{
    QStringList lines;
    const std::lock_guard guard(m_lock);
    m_buffer.append(chunk);
    qsizetype start = 0;
    for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n', start)) {
        const QString line = QString::fromUtf8(QByteArrayView(m_buffer).sliced(start, end - start)).trimmed();
        if (!line.isEmpty())
            lines.append(line);
        start = end + 1;
    }
    // After "a\nb\nc" start is 4, so only "c" stays.
    m_buffer.remove(0, start);
    return lines;
}
