// Shared main of the test executables: an application object exists for the
// whole run (Qt's processes, sockets and widgets expect one), then GoogleTest.
// A test executable with a main of its own does not pull this file in.

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
