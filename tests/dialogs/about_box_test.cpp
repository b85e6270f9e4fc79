// The about box in this process: its title and version line with the
// English translation installed, the "Libraries" box behind the version
// line, and the read-only licence view behind its button.

#include "dialog_driver.h"

#include "common/global_const.h"
#include "ui/about_form.h"
#include "ui/lic_agreement.h"
#include "ui/ui_about_form.h"
#include "ui/ui_lic_agreement.h"

#include <QFile>
#include <QFontMetrics>
#include <QSslSocket>
#include <QTest>

#include <openssl/crypto.h>

#include <gtest/gtest.h>

using namespace kolvo::test;

namespace {

// A left click in the middle of the label's right-aligned text.
void clickText(QLabel *label, const QString &plain)
{
    // contentsRect leaves out the frame and margins. Right-aligned text fills the last width
    // pixels, so the right edge minus width / 2 lands on its middle.
    const QRect inside = label->contentsRect();
    const int width = QFontMetrics(label->font()).horizontalAdvance(plain);
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(inside.right() - width / 2, inside.center().y()));
}

} // namespace

TEST(AboutBox, TitleAndVersionLine)
{
    TAboutForm about(nullptr);
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About Kolvo: Host [beta 19]"));
    EXPECT_EQ(about.ui->lbTitle->text(), QStringLiteral("<h1>Kolvo - Host</h1>"));
    EXPECT_EQ(TAboutForm::versionText(), QStringLiteral("Version: 1.0.19.q (70511) [beta 19]"));
    // The version line is a link styled like the text around it, so it reads as plain text yet
    // reacts to a click.
    EXPECT_EQ(about.ui->lbVersion->text(),
              QStringLiteral("<a href=\"#\" style=\"color: black; text-decoration: none;\">"
                             "Version: 1.0.19.q (70511) [beta 19]</a>"));
    // clickText relies on this right alignment to find the text.
    EXPECT_EQ(about.ui->lbVersion->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_FALSE(about.ui->lbImage->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(about.ui->lbFeedback->openExternalLinks());
    EXPECT_TRUE(about.ui->lbFeedback->text().contains(QStringLiteral("kolvo.invalid")));
    EXPECT_GE(about.ui->pbLicAgreement->minimumWidth(), 130);
}

TEST(AboutBox, TheVersionLineShowsTheLibrariesInThreeLines)
{
    TAboutForm about(nullptr);
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    // The box is set up before the click; the test expects it to record the title, icon and text
    // of the message box the click opens.
    auto box = answerBox();
    clickText(about.ui->lbVersion, TAboutForm::versionText());
    ASSERT_TRUE(box->seen);
    EXPECT_EQ(box->title, QStringLiteral("Libraries"));
    EXPECT_EQ(box->icon, QMessageBox::Information);
    const QStringList lines = box->text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4); // three lines, each ended by a line feed
    EXPECT_TRUE(lines[3].isEmpty());
    EXPECT_EQ(lines[0], QStringLiteral("Qt OpenSSL build version: ") + QSslSocket::sslLibraryBuildVersionString());
    EXPECT_EQ(lines[1], QStringLiteral("Qt OpenSSL version: ") + QSslSocket::sslLibraryVersionString());
    EXPECT_EQ(lines[2], QStringLiteral("External OpenSSL version: ") + QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)));
    // Pins the linked OpenSSL runtime to major version 3.
    EXPECT_TRUE(lines[2].contains(QStringLiteral("OpenSSL 3")));
}

TEST(AboutBox, TheLicenceViewShowsTheCompiledInTextReadOnly)
{
    QFile file(GlobalConst::EulaResPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    // Reading in text mode converts line ends, so the file compares equal to what the view shows.
    const QString expected = QString::fromUtf8(file.readAll());
    ASSERT_FALSE(expected.isEmpty());

    TAboutForm about(nullptr);
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    QString shown;
    bool readOnly = false;
    QString title;
    auto licence = whenShown<TLicAgreement>([&](TLicAgreement *view) {
        title = view->windowTitle();
        QPlainTextEdit *text = view->ui->plainTextEdit;
        readOnly = text->isReadOnly();
        text->setFocus();
        // In a read-only view, typing and Delete must change nothing, so the text read afterwards
        // still equals the file.
        QTest::keyClicks(text, QStringLiteral("typed"));
        QTest::keyClick(text, Qt::Key_Delete);
        shown = text->toPlainText();
        // Escape closes the view, so once the click returns no licence view is expected to remain
        // shown.
        QTest::keyClick(view, Qt::Key_Escape);
    });
    QTest::mouseClick(about.ui->pbLicAgreement, Qt::LeftButton);
    ASSERT_TRUE(licence->ran);
    EXPECT_EQ(title, QStringLiteral("License agreement"));
    EXPECT_TRUE(readOnly);
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(shownWindow<TLicAgreement>() == nullptr);
}
