#pragma once
// bench_startup names a file in ORVANE_FIRST_FRAME_FILE: the window's first
// frame writes the monotonic clock's time (nanoseconds) there and ends the
// program. Orvane and the bench's minimal Qt Quick program both report
// through this, so the two are measured alike.

#include <QCoreApplication>
#include <QFile>
#include <QQuickWindow>

#include <chrono>

inline void reportFirstFrameWhenAsked(QQuickWindow *window)
{
    const QString report = qEnvironmentVariable("ORVANE_FIRST_FRAME_FILE");
    if (report.isEmpty() || !window)
        return;
    // Direct: the time is taken on the thread that swapped the frame.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [report] {
            QFile file(report);
            if (file.open(QIODevice::WriteOnly))
                file.write(QByteArray::number(std::chrono::steady_clock::now().time_since_epoch().count()));
            QCoreApplication::quit();
        },
        static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
}
