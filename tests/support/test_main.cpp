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

#if defined(__SANITIZE_ADDRESS__)
// Qt keeps process-lifetime allocations that LeakSanitizer would report at
// every exit (also while ctest lists the tests); tests that look for leaks
// switch detection on through ASAN_OPTIONS, which overrides this default.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
#endif
