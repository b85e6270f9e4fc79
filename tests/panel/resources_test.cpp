// The compiled-in collections: every path there, readable, stored as
// intended, and the translations and licence text they carry, down to the
// dialogs' titles as the installed translation shows them.

#include "ui/about_form.h"
#include "ui/fm_add_edit_user_pwd.h"
#include "ui/fm_mac_system_permissions.h"
#include "ui/fm_sec_users.h"
#include "ui/lic_agreement.h"

#include <QFile>
#include <QImage>
#include <QResource>
#include <QSvgRenderer>
#include <QTranslator>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// How a resource must be stored: uncompressed, zlib-compressed, or whichever of the two the
// resource compiler chose.
enum class Stored { Plain, Zlib, Either };

// One compiled-in path and the storage it must have.
struct Entry
{
    const char *path;
    Stored stored;
};

// Short drawings may stay plain where compression gains too little.
const Entry Entries[] = {
    {":/i18n/kolvo/host_kolvo_en.qm", Stored::Plain},
    {":/i18n/kolvo/host_kolvo_ru.qm", Stored::Plain},
    {":/i18n/tervane/host_tervane_en.qm", Stored::Plain},
    {":/i18n/tervane/host_tervane_ru.qm", Stored::Plain},
    {":/other/other/eula_kolvo.txt", Stored::Zlib},
    {":/other/other/eula_tervane.txt", Stored::Plain},
    {":/images/red-32.svg", Stored::Either},
    {":/images/blue-32.svg", Stored::Either},
    {":/images/blue-256.png", Stored::Plain},
    {":/images/kolvo-sqr-bw.svg", Stored::Either},
    {":/images/black-sqr-logo.svg", Stored::Either},
    {":/images/double-right.svg", Stored::Either},
    {":/images/double-left.svg", Stored::Either},
    {":/images/close.svg", Stored::Either},
    {":/images/clone-figure.svg", Stored::Either},
    {":/images/rotate.svg", Stored::Either},
    {":/images/settings.svg", Stored::Either},
    {":/images/user.svg", Stored::Either},
    {":/images/remote-desktop.svg", Stored::Either},
    {":/images/tick-green.svg", Stored::Either},
    {":/images/tick-yellow.svg", Stored::Either},
    {":/images/tick-dark.svg", Stored::Either},
    {":/images/sys-access-checked.svg", Stored::Either},
    {":/images/sys-access-unchecked.svg", Stored::Either},
    {":/images/add-plus.svg", Stored::Either},
    {":/images/edit.svg", Stored::Either},
    {":/images/delete.svg", Stored::Either},
    {":/images/main-red-256.svg", Stored::Either},
    {":/images/blue-16.png", Stored::Plain},
    {":/images/16_error_basic.svg", Stored::Either},
};

// QTranslator::translate gives an empty string when the file has no entry, so this falls back to
// the source text, which is what an untranslated widget shows.
QString translated(QTranslator &t, const char *context, const char *source)
{
    const QString text = t.translate(context, source);
    return text.isEmpty() ? QString::fromUtf8(source) : text;
}

} // namespace

// Each entry must exist, be non-empty, be stored as listed, and load with the reader for its
// extension. A .txt entry gets only the first three checks.
TEST(Resources, EveryPathExistsRendersAndIsStoredAsIntended)
{
    for (const Entry &e : Entries) {
        const QString path = QString::fromLatin1(e.path);
        SCOPED_TRACE(e.path);
        QResource resource(path);
        // ASSERT inside the loop returns from the whole test, so a missing path also skips the
        // entries after it.
        ASSERT_TRUE(resource.isValid());
        EXPECT_GT(resource.uncompressedSize(), 0);
        const QResource::Compression algo = resource.compressionAlgorithm();
        switch (e.stored) {
        case Stored::Plain:
            EXPECT_EQ(algo, QResource::NoCompression);
            break;
        case Stored::Zlib:
            EXPECT_EQ(algo, QResource::ZlibCompression);
            break;
        case Stored::Either:
            // Either still accepts only these two, so a resource stored with any other algorithm
            // fails.
            EXPECT_TRUE(algo == QResource::NoCompression || algo == QResource::ZlibCompression);
            break;
        }
        if (path.endsWith(QLatin1String(".svg"))) {
            // The SVG is checked twice: QtSvg renders it directly, and QImage needs the SVG
            // image-format plugin. When only the QImage check fails, its message points at the
            // plugin.
            QSvgRenderer svg(path);
            EXPECT_TRUE(svg.isValid());
            QImage image(path);
            EXPECT_FALSE(image.isNull()) << "the SVG image plugin is missing";
        } else if (path.endsWith(QLatin1String(".png"))) {
            EXPECT_FALSE(QImage(path).isNull());
        } else if (path.endsWith(QLatin1String(".qm"))) {
            QTranslator t;
            // load fails for a file that is not a valid compiled translation.
            EXPECT_TRUE(t.load(path));
        }
    }
}

// Each library name must appear as an exact, case-sensitive substring of the licence text.
TEST(Resources, LicenceNamesEveryLinkedLibrary)
{
    QFile file(QStringLiteral(":/other/other/eula_kolvo.txt"));
    // Text mode turns CRLF into LF before the bytes are decoded as UTF-8.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(file.readAll());
    for (const char *name : {"Qt 5", "SVG", "OpenSSL 3", "libvpx", "libyuv", "zstd", "zlib", "libX11", "libXext",
                             "libXdamage", "libXfixes", "libXtst"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(text.contains(QString::fromLatin1(name)));
    }
}

// Each case loads one translation file and compares the text shown for a source string in a given
// context.
TEST(Resources, TranslationsCarryTheirEntries)
{
    struct Case
    {
        const char *file;
        const char *context;
        const char *source;
        const char *shown;
    } cases[] = {
        {":/i18n/kolvo/host_kolvo_en.qm", "TNotificationPanel", "Tervane - Agent", "Kolvo Agent"},
        {":/i18n/kolvo/host_kolvo_en.qm", "TAboutForm", "About Tervane: Host", "About Kolvo: Host"},
        {":/i18n/kolvo/host_kolvo_en.qm", "TAboutForm", "Version", "Version"},
        {":/i18n/kolvo/host_kolvo_en.qm", "TfmMacSystemPermissions", "<h1>Set up permissions for Tervane</h>",
         "Set up permissions for Kolvo"},
        {":/i18n/kolvo/host_kolvo_en.qm", "TfmSettings", "Dialog", "Kolvo Host - Configuration"},
        {":/i18n/kolvo/host_kolvo_ru.qm", "TAboutForm", "<h1>Tervane - Host</h1>", "<h1>Kolvo - Host</h1>"},
        {":/i18n/tervane/host_tervane_en.qm", "TfmSecUsers", "Dialog", "Tervane Host - Configuration"},
        {":/i18n/tervane/host_tervane_en.qm", "TfmSettings", "<h1>Kolvo - Host</h1>", "<h1>Tervane - Host</h1>"},
        {":/i18n/tervane/host_tervane_ru.qm", "TNotificationPanel", "<h3>Tervane</h3>",
         "<h3>\xD0\x9A\xD0\xBE\xD0\xBB\xD0\xB2\xD0\xBE \xD0\xA5\xD0\xBE\xD1\x81\xD1\x82</h3>"},
    };
    for (const Case &c : cases) {
        // The trace names both the file and the source, so a failure points at one case.
        SCOPED_TRACE(std::string(c.file) + " " + c.source);
        QTranslator t;
        // A file that fails to load ends the whole test, not just this case.
        ASSERT_TRUE(t.load(QString::fromLatin1(c.file)));
        // Because of the fallback in translated(), a case whose shown text equals its source, such
        // as "Version", also passes when the file has no entry for it.
        EXPECT_EQ(translated(t, c.context, c.source), QString::fromUtf8(c.shown));
    }
}

// Depends on the test main having installed the English translation of the first resource set
// before any dialog is built.
TEST(Resources, DialogTitlesAsTheInstalledTranslationShowsThem)
{
    // Both are captured by reference in two of the factories, so they must outlive the loop.
    TUserPwdAccessList users;
    TUserPwdAccessItem user;
    struct Case
    {
        // A factory rather than a ready dialog, so each dialog is built inside its own trace.
        std::function<QDialog *()> make;
        const char *title;
    } cases[] = {
        {[] { return new TAboutForm(nullptr); }, "About Kolvo: Host [beta 19]"},
        {[] { return new TLicAgreement(nullptr); }, "License agreement"},
        {[&] { return new TfmSecUsers(users, nullptr); }, "Kolvo Host - Configuration"},
        {[&] { return new TfmAddEditUserPwd(&user, nullptr); }, "Kolvo Host - Configuration"},
        {[] { return new TfmMacSystemPermissions(nullptr); }, "System permissions for Kolvo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        // The dialogs have no parent, so the unique_ptr deletes each one before the next is built.
        std::unique_ptr<QDialog> dialog(c.make());
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
    }
}
