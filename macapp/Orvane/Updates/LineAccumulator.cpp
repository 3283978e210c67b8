#include "Updates/LineAccumulator.h"

namespace {

void keepIfNotBlank(QStringList &lines, const char *data, qsizetype size)
{
    QString line = QString::fromUtf8(data, size).trimmed();
    if (!line.isEmpty())
        lines.append(std::move(line));
}

} // namespace

QStringList LineAccumulator::append(const QByteArray &chunk, bool flushRemaining)
{
    const std::lock_guard guard(m_lock);
    m_buffer.append(chunk);
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n', start)) {
        keepIfNotBlank(lines, m_buffer.constData() + start, end - start);
        start = end + 1;
    }
    // One removal per chunk keeps a burst of many lines linear.
    m_buffer.remove(0, start);
    if (flushRemaining && !m_buffer.isEmpty()) {
        keepIfNotBlank(lines, m_buffer.constData(), m_buffer.size());
        m_buffer.clear();
    }
    return lines;
}
