#pragma once
// An X server of a test's own: Xvfb picks a free display and names it, and
// stops when the object goes away.

#include <QByteArray>
#include <QProcess>
#include <QSize>
#include <QString>

class VirtualDisplay {
public:
    // A screen of `size` pixels. Throws std::runtime_error when Xvfb names
    // no display within 10 s.
    explicit VirtualDisplay(QSize size = QSize(1024, 768));
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    // ":<n>", for DISPLAY.
    QString name() const;

private:
    QProcess m_xvfb;
    QByteArray m_output;
};
