// Prints what the system's desktop-scale reading finds in this process's
// environment, "scale=<n> source=<text>" or "none": with "gui" as a Qt GUI
// program (as Orvane runs), else as a program without Qt's screens.
#include "Platform/LinuxDesktopScale.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char **argv)
{
    const bool gui = argc > 1 && std::strcmp(argv[1], "gui") == 0;
    std::unique_ptr<QCoreApplication> app;
    if (gui)
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    const std::optional<DesktopScaleReading> reading = LinuxDesktopScale().read();
    if (reading)
        std::printf("scale=%g source=%s\n", reading->scale, reading->source.toUtf8().constData());
    else
        std::printf("none\n");
    return 0;
}
