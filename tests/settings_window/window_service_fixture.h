#pragma once
// The settings window in this process beside the live service (the built
// executable) and the fake ID server: the window, the role's marker, and the
// ID dialog run from "Configure...". Each test fixture chooses when the
// service starts relative to the window.

#include "pump.h"
#include "relix_fixture.h"
#include "window_test_env.h"

#include "host/records/host_opt.h"
#include "ui/fm_relix.h"
#include "ui/fm_settings.h"
#include "ui/ui_fm_settings.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcessEnvironment>
#include <QTest>

#include <functional>
#include <memory>

namespace kolvo::test {

class WindowServiceFixture : public RelixFixture
{
protected:
    static constexpr int UiWaitMs = 15000;
    static constexpr int RegistrationMs = 10000;

    void TearDown() override
    {
        delete fWindow.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        fMarker.reset();
        TOptBase::fDefaultFileName.clear();
        RelixFixture::TearDown();
    }
    // Starts the service and waits until it has registered with the fake.
    void startTheService()
    {
        // The service's agent panel stays off this display.
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        startService(QString(), extra);
        ASSERT_TRUE(fFake.waitForRegistrations(1, RegistrationMs)) << serviceStderr().toStdString();
    }
    QString path() const { return fEnv.settingsDir() + QStringLiteral("/host_settings.xml"); }
    void open()
    {
        fWindow = new TfmSettings;
        fWindow->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(fWindow.data()));
    }
    Ui_TfmSettings &form() { return *fWindow->ui; }
    bool statusReads(const QString &text, int ms = UiWaitMs)
    {
        return pumpUntil([&] { return form().lbDBIDStatus->text() == text; }, ms);
    }
    // Runs the ID dialog from "Configure..." and drives it with act.
    void withRelixDialog(std::function<void(TfmRelix *)> act)
    {
        bool ran = false;
        onNextModal<TfmRelix>([&](TfmRelix *dialog) {
            ran = true;
            act(dialog);
            dialog->reject();
        });
        QTest::mouseClick(form().pbDBIDConfigure, Qt::LeftButton);
        EXPECT_TRUE(ran);
    }

    std::unique_ptr<ConfigMarker> fMarker;
    QPointer<TfmSettings> fWindow;
};

} // namespace kolvo::test
