#include "support/VirtualDisplay.h"

#include <stdexcept>

namespace {

constexpr int kDisplayStartTimeoutMs = 30000;

} // namespace

VirtualDisplay::VirtualDisplay(QSize size)
{
    // Without -noreset the server resets whenever its last client leaves, and
    // a program that connects during the reset (Wine's next start after a
    // wineserver stop) finds no display.
    m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                          QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
                                          QStringLiteral("-screen"), QStringLiteral("0"),
                                          QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height())});
    while (m_xvfb.waitForReadyRead(kDisplayStartTimeoutMs)) {
        m_output += m_xvfb.readAllStandardOutput();
        if (m_output.contains('\n'))
            break;
    }
    if (!m_output.contains('\n'))
        throw std::runtime_error("Xvfb did not name its display: " + m_xvfb.readAllStandardError().toStdString());
}

VirtualDisplay::~VirtualDisplay()
{
    m_xvfb.terminate();
    m_xvfb.waitForFinished(5000);
}

QString VirtualDisplay::name() const
{
    return QLatin1Char(':') + QString::fromLatin1(m_output.trimmed());
}
