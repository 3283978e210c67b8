/*
 * Cuts byte chunks at line feeds: a line that lies in one chunk is decoded in place, while one
 * that spans chunks is gathered in m_buffer first. The buffer and the dropping flag carry over
 * between append calls, so chunks must be fed in the order they were read.
 */
#include "Updates/LineAccumulator.h"

namespace {

void keepIfNotBlank(QStringList &lines, const char *data, qsizetype size)
{
    // Only whole lines are decoded, so a UTF-8 character split between two chunks stays intact.
    QString line = QString::fromUtf8(data, size).trimmed();
    if (!line.isEmpty())
        lines.append(std::move(line));
}

} // namespace

LineAccumulator::LineAccumulator(OverlongLineHandler onOverlongLine)
    : m_onOverlongLine(std::move(onOverlongLine))
{
}

QStringList LineAccumulator::append(const QByteArray &chunk, bool flushRemaining)
{
    QStringList lines;
    int overlongLines = 0;
    {
        const std::lock_guard guard(m_lock);
        const char *data = chunk.constData();
        qsizetype start = 0;
        for (qsizetype end = chunk.indexOf('\n'); end >= 0; end = chunk.indexOf('\n', start)) {
            // A line that lies wholly in this chunk is decoded where it lies.
            if (m_buffer.isEmpty() && !m_dropping && end - start <= kMaxLineBytes)
                keepIfNotBlank(lines, data + start, end - start);
            else if (takeLocked(data + start, end - start, overlongLines))
                endLineLocked(lines);
            // The line feed ends a dropped line as well, so the next line starts afresh.
            m_dropping = false;
            start = end + 1;
        }
        takeLocked(data + start, chunk.size() - start, overlongLines);
        if (flushRemaining) {
            if (!m_dropping)
                endLineLocked(lines);
            m_dropping = false;
        }
    }
    // The mutex is not recursive; calling the handler after its release lets the handler call back
    // into this object without deadlock.
    for (int i = 0; i < overlongLines; ++i) {
        if (m_onOverlongLine)
            m_onOverlongLine();
    }
    return lines;
}

qsizetype LineAccumulator::bufferedBytes()
{
    const std::lock_guard guard(m_lock);
    return m_buffer.size();
}

bool LineAccumulator::takeLocked(const char *data, qsizetype size, int &overlongLines)
{
    if (m_dropping)
        return false;
    // Tested before appending: with 1,048,570 bytes held, 6 more fit and 7 drop the line.
    if (m_buffer.size() + size > kMaxLineBytes) {
        m_buffer.clear();
        m_dropping = true;
        ++overlongLines;
        return false;
    }
    m_buffer.append(data, size);
    return true;
}

void LineAccumulator::endLineLocked(QStringList &lines)
{
    keepIfNotBlank(lines, m_buffer.constData(), m_buffer.size());
    // Released rather than kept: a long line's room is not held for the run.
    m_buffer.clear();
}
