// The shell's window tests: a QApplication (the quit guard is a message box)
// drawing Qt Quick with the software renderer, so pixels need no GPU.
#include <QApplication>
#include <QQuickWindow>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
