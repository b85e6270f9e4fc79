// Main of the window tests: a private Xvfb of a known size, the xcb platform
// on it and no desktop bus (else Qt would look for a tray over the bus),
// the application named as the roles name it, and the compiled-in
// resources and translation in place, as the roles have them.

#include "panel_test_env.h"

#include "common/global_const.h"
#include "ui/kolvo_resources.h"

#include <QApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    kolvo::test::XvfbServer xvfb;
    if (!xvfb.start(kolvo::test::UiScreenWidth, kolvo::test::UiScreenHeight)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    kolvo::test::uiDisplay() = QString::fromStdString(xvfb.displayName());
    qputenv("DISPLAY", xvfb.displayName().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QCoreApplication::setApplicationName(GlobalConst::AppNameHost);
    kolvoInitResources();
    QApplication app(argc, argv);
    QTranslator translator;
    if (translator.load(QStringLiteral(":/i18n/kolvo/host_kolvo_en.qm")))
        QApplication::installTranslator(&translator);
    return RUN_ALL_TESTS();
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
#endif
