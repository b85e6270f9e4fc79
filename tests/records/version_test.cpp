/*
 * Checks TVersion and its nested OS record TMyOSInfo. It covers the exact default text, the shared
 * instance current() fills from the running build, capability tests that depend on the version
 * number and the OS fields, and the bound kept on texts read from a peer. It also covers the
 * system hash, the kernel-release parser and the TGeoId country table.
 */
#include "common/geo_id.h"
#include "common/version_class.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSysInfo>

#include <gtest/gtest.h>

#include <set>

namespace {

// Pins the default text byte for byte. The booleans are written as false, and the nested
// my_os_info element is indented one level deeper than the other fields.
TEST(VersionRecord, DefaultRecordHasExactTextForm)
{
    TVersion v;
    QByteArray out;
    ASSERT_TRUE(v.serialize(out));
    const QByteArray expected =
        "<?xml version='1.0'?>\n"
        "<r_version version=\"70511\">\n"
        " <product></product>\n"
        " <version>0</version>\n"
        " <text_version></text_version>\n"
        " <beta_version>0</beta_version>\n"
        " <protocol_version>0</protocol_version>\n"
        " <kind>0</kind>\n"
        " <module>0</module>\n"
        " <id></id>\n"
        " <device_name></device_name>\n"
        " <country_code>0</country_code>\n"
        " <user_data></user_data>\n"
        " <system_hash></system_hash>\n"
        " <is_agent>false</is_agent>\n"
        " <is_admin>false</is_admin>\n"
        " <my_os_info>\n"
        "  <client_os>0</client_os>\n"
        "  <os_version_major>0</os_version_major>\n"
        "  <os_version_minor>0</os_version_minor>\n"
        " </my_os_info>\n"
        "</r_version>\n";
    EXPECT_EQ(out, expected);
}

TEST(VersionRecord, CurrentDescribesThisBuildAndIsFilledOnce)
{
    // current() hands back the same pointer on every call, so every caller shares one instance.
    TVersion *v = TVersion::current();
    ASSERT_EQ(v, TVersion::current());
    // The product, numbers and text version checked here are fixed values of this build, and the
    // exact-text tests expect the same 70511 in the version attribute.
    EXPECT_EQ(v->fProduct, QStringLiteral("Kolvo"));
    EXPECT_EQ(v->fVersion, 70511);
    EXPECT_EQ(v->fTextVersion, QStringLiteral("1.0.19.q"));
    EXPECT_EQ(v->fBetaVersion, 19);
    EXPECT_EQ(v->fProtocolVersion, 7);
    EXPECT_EQ(v->fDeviceName, QSysInfo::machineHostName());
    EXPECT_EQ(v->fCountryCode, TGeoId::countryToGeoId(QLocale().country()));
    // 64 lowercase hex digits is the length of a hex-encoded SHA-256 digest.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(v->fSystemHash).hasMatch());
    // The OS kind must match what the OS test further down expects from getInfo on the same
    // machine.
    EXPECT_EQ(v->fOSInfo->fClientOs, 4);
    EXPECT_GT(v->fOSInfo->fOsVersionMajor, 0);
    EXPECT_TRUE(v->isZstdSupported());
    EXPECT_TRUE(v->isVpxSupported());

    // A second call does not recompute: a marker left in the hash survives.
    const QString saved = v->fSystemHash;
    // A marker written into the shared instance and read back through a fresh current() call
    // proves the fill is not repeated. The saved hash is put back afterwards so later tests see
    // the real value.
    v->fSystemHash = QStringLiteral("marker");
    EXPECT_EQ(TVersion::current()->fSystemHash, QStringLiteral("marker"));
    v->fSystemHash = saved;

    // A peer reads this build's text back field for field.
    QByteArray text;
    ASSERT_TRUE(v->serialize(text));
    TVersion peer;
    // A peer that reads this text gets fFilled set, and its OS fields match, so the capability
    // tests give the same answer on both sides.
    ASSERT_TRUE(peer.unSerialize(text));
    EXPECT_TRUE(peer.fFilled);
    EXPECT_EQ(peer.fSystemHash, v->fSystemHash);
    EXPECT_EQ(peer.fOSInfo->fOsVersionMajor, v->fOSInfo->fOsVersionMajor);
    EXPECT_EQ(peer.fOSInfo->fOsVersionMinor, v->fOSInfo->fOsVersionMinor);
    EXPECT_TRUE(peer.isZstdSupported());
}

TEST(VersionRecord, SetCurrentKeepsRoleFields)
{
    TVersion v;
    v.fKind = 1;
    v.fModule = 2;
    v.fId = QStringLiteral("555123456781");
    v.fIsAgent = true;
    // setCurrent fills the build fields but leaves kind, module, id and the agent flag as they
    // were set, and marks the record filled.
    v.setCurrent();
    EXPECT_EQ(v.fKind, 1);
    EXPECT_EQ(v.fModule, 2);
    EXPECT_EQ(v.fId, QStringLiteral("555123456781"));
    EXPECT_TRUE(v.fIsAgent);
    EXPECT_TRUE(v.fFilled);
}

TEST(VersionRecord, CapabilityTestsFollowBuildAndOs)
{
    struct Case {
        int version, clientOs, major, minor;
        bool zstd, vpx;
    };
    // Each case gives version, OS kind, major.minor, then the expected zstd and vpx answers. At
    // 70269 both are off and at 70270 both are on. Under OS kind 1, versions 5.1, 5.2 and 0.0
    // support neither, while 5.1 under kind 4 supports both. With kind 0, zstd is off but vpx
    // still follows the version.
    const Case cases[] = {
        {70269, 4, 6, 1, false, false},
        {70270, 4, 6, 1, true, true},
        {70511, 1, 5, 1, false, false}, // Windows XP
        {70511, 1, 5, 2, false, false}, // Windows XP x64
        {70511, 1, 5, 0, true, true},
        {70511, 1, 5, 3, true, true},
        {70511, 4, 5, 1, true, true},   // 5.1 elsewhere is no XP
        {70511, 1, 0, 0, false, false}, // unknown Windows version
        {70511, 0, 0, 0, false, true},  // no OS record: VP8 by build alone
        {70269, 0, 0, 0, false, false},
    };
    for (const Case &c : cases) {
        TVersion v;
        v.fVersion = c.version;
        v.fOSInfo->fClientOs = c.clientOs;
        v.fOSInfo->fOsVersionMajor = c.major;
        v.fOSInfo->fOsVersionMinor = c.minor;
        EXPECT_EQ(v.isZstdSupported(), c.zstd) << c.version << " " << c.clientOs << " " << c.major << "." << c.minor;
        EXPECT_EQ(v.isVpxSupported(), c.vpx) << c.version << " " << c.clientOs << " " << c.major << "." << c.minor;
    }
}

TEST(VersionRecord, PeerTextWithoutOsRecordKeepsOsDefaults)
{
    TVersion v;
    // The text has no my_os_info element, so the OS fields keep their zero defaults. That turns
    // zstd off, while vpx stays on through the version alone.
    ASSERT_TRUE(v.unSerialize("<r_version><version>70511</version><is_admin>true</is_admin></r_version>"));
    EXPECT_EQ(v.fVersion, 70511);
    EXPECT_TRUE(v.fIsAdmin);
    EXPECT_EQ(v.fOSInfo->fClientOs, 0);
    EXPECT_EQ(v.fOSInfo->fOsVersionMajor, 0);
    EXPECT_FALSE(v.isZstdSupported());
    EXPECT_TRUE(v.isVpxSupported());

    TVersion copy;
    // assign carries over the fields a peer text set, here the version and the admin flag.
    copy.assign(v);
    EXPECT_EQ(copy.fVersion, 70511);
    EXPECT_TRUE(copy.fIsAdmin);
}

// Every text of a record a peer sends is kept to a fixed length as it is
// taken in, cut between characters, never between the halves of a pair.
TEST(VersionRecord, PeerRecordKeepsEachTextToItsBound)
{
    // The cases below are built around a bound of 256 UTF-16 units, so the test stops at once if
    // the bound changes.
    const int max = TVersion::MaxPeerTextLength;
    ASSERT_EQ(max, 256);
    // U+1F600 takes two UTF-16 units, so a cut can fall between its halves.
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80"); // U+1F600, two UTF-16 units
    const QString a(QLatin1Char('a'));
    struct Case
    {
        const char *name;
        QString sent;
        QString kept;
    };
    // Worked cuts for the pair cases. With 255 letters, the pair would end at unit 257, past the
    // bound, so the whole pair is dropped and 255 units are kept. With 254 letters, the pair ends
    // exactly at 256 and is kept. For pairs only, 256 pairs are 512 units, and they are cut to 128
    // whole pairs.
    const Case cases[] = {
        {"short", QStringLiteral("test-viewer"), QStringLiteral("test-viewer")},
        {"exactly the bound", a.repeated(max), a.repeated(max)},
        {"760000 characters", a.repeated(760000), a.repeated(max)},
        {"a pair across the bound", a.repeated(max - 1) + pair + a, a.repeated(max - 1)},
        {"a pair ending at the bound", a.repeated(max - 2) + pair + a, a.repeated(max - 2) + pair},
        {"pairs only", pair.repeated(max), pair.repeated(max / 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TVersion sent;
        sent.fVersion = 70511;
        sent.fOSInfo->fOsVersionMajor = 6;
        // Every text field gets the same text, so each one is checked against the bound.
        QString *sentTexts[] = {&sent.fProduct, &sent.fTextVersion, &sent.fId,
                                &sent.fDeviceName, &sent.fUserData, &sent.fSystemHash};
        for (QString *text : sentTexts)
            *text = c.sent;
        QByteArray bytes;
        ASSERT_TRUE(sent.serialize(bytes));

        TVersion kept;
        // readPeerRecord is the read that applies the bound. The numeric fields and the OS record
        // still come through in full.
        kept.readPeerRecord(bytes);
        for (const QString &text : {kept.fProduct, kept.fTextVersion, kept.fId, kept.fDeviceName, kept.fUserData,
                                    kept.fSystemHash})
            EXPECT_TRUE(text == c.kept) << text.size() << " units kept";
        EXPECT_EQ(kept.fVersion, 70511);
        EXPECT_EQ(kept.fOSInfo->fOsVersionMajor, 6);
    }
}

// The id is taken only up to its first zero byte: "abc\0tail" must hash as "abc". That is joined
// with the host name and the OS version text before hashing.
TEST(VersionRecord, SystemHashIsSha256OfJoinedIdentity)
{
    // SHA-256 of the UTF-8 text "abchostA6.1".
    EXPECT_EQ(TVersion::makeSystemHash(QByteArray("abc\0tail", 8), QStringLiteral("hostA"),
                                       QStringLiteral("6.1")),
              QStringLiteral("5338599a46f595141ef6c7d8fee67f70be866a12d506e92e62ab0ed828021e20"));
    // The same digest is computed here independently with QCryptographicHash.
    EXPECT_EQ(TVersion::makeSystemHash("abc", QStringLiteral("hostA"), QStringLiteral("6.1")),
              QString::fromLatin1(
                  QCryptographicHash::hash("abchostA6.1", QCryptographicHash::Sha256).toHex()));
    // Two ids that differ, with the same host and OS text, must give different hashes.
    EXPECT_NE(TVersion::makeSystemHash("id-1", QStringLiteral("same"), QStringLiteral("12")),
              TVersion::makeSystemHash("id-2", QStringLiteral("same"), QStringLiteral("12")));
}

TEST(OsRecord, KernelReleaseGivesMajorAndMinor)
{
    struct Case {
        const char *release;
        int major, minor;
    };
    // The leading number is the major and the next one the minor, and a missing minor reads as 0.
    // A major of 0 becomes 1, so "0.9" gives 1.9, and an empty or non-numeric release gives 1.0.
    const Case cases[] = {
        {"6.1.0-13-amd64", 6, 1},
        {"5.15.153.1-microsoft-standard-WSL2", 5, 15},
        {"4.19", 4, 19},
        {"7", 7, 0},
        {"0.9", 1, 9},
        {"", 1, 0},
        {"unknown", 1, 0},
    };
    for (const Case &c : cases) {
        // Both outputs start at -1, so a parse that left them untouched would fail every case.
        int major = -1, minor = -1;
        TMyOSInfo::parseKernelRelease(QString::fromLatin1(c.release), major, minor);
        EXPECT_EQ(major, c.major) << c.release;
        EXPECT_EQ(minor, c.minor) << c.release;
    }
    TMyOSInfo os;
    // getInfo on this machine must report the same OS kind that current() holds, a nonzero major,
    // and not the XP check.
    os.getInfo();
    EXPECT_EQ(os.fClientOs, 4);
    EXPECT_NE(os.fOsVersionMajor, 0);
    EXPECT_FALSE(os.isWindowsXP());
}

TEST(GeoId, TableHasItsSizeOrderAndTellingRows)
{
    std::set<int> countries;
    int previous = -1;
    // The table must be sorted by strictly increasing country, and every row except country 0 must
    // have a positive geo id.
    for (const TGeoIdPair &p : TGeoId::LocationMap) {
        EXPECT_GT(p.country, previous);
        previous = p.country;
        countries.insert(p.country);
        if (p.country != 0) {
            EXPECT_GT(p.geoId, 0) << p.country;
        }
    }
    // The table has 250 distinct countries, and the last one is 257.
    EXPECT_EQ(countries.size(), 250u);
    EXPECT_EQ(previous, 257);

    // Each pair is a country and its expected geo id. Countries outside the table, such as 1000
    // and -1, give 0, as do several inside its range, and several countries share the id 343.
    const std::pair<int, int> rows[] = {
        {0, 0},       {1, 3},          {2, 6},          {13, 12},        {74, 84},
        {82, 94},     {178, 203},      {224, 242},      {225, 244},      {62, 7299303},
        {226, 161832256}, {255, 161832258}, {257, 9914689}, {199, 343},  {247, 343},
        {253, 343},   {185, 0},        {236, 0},        {238, 0},        {241, 0},
        {246, 0},     {248, 0},        {249, 0},        {250, 0},        {258, 0},
        {1000, 0},    {-1, 0},
        // Through Qt's own names.
        {QLocale::Japan, 122}, {QLocale::Brazil, 32}, {QLocale::SouthKorea, 134},
        {QLocale::Kosovo, 9914689},
    };
    for (const auto &r : rows)
        EXPECT_EQ(TGeoId::countryToGeoId(r.first), r.second) << r.first;
}

} // namespace
