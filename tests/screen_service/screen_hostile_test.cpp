// Hostile Viewers on a live screen channel: each case ends only its own
// channel; the service then serves a fresh logon and screen channel, and no
// worker is left behind.

#include "screen_fixture.h"

#include <functional>

using namespace kolvo::viewer;
using kolvo::test::ScreenFixture;
using kolvo::test::waitFor;

namespace {

constexpr int CloseMs = 20000;
constexpr int WorkerGoneMs = 8000;

QByteArray sealed(const Session &s, qint32 code, const QByteArray &plain)
{
    QByteArray blob;
    wire::encryptBlob(s.key, plain, blob);
    return wire::int32BE(code) + wire::int32BE(blob.size()) + blob;
}

// A zstd frame of 64 MiB of zeros: far past the input bound once unpacked.
QByteArray zstdBomb()
{
    QByteArray packed;
    wire::zstdCompress(QByteArray(64 * 1024 * 1024, '\0'), packed);
    return packed;
}

struct HostileCase
{
    const char *name;
    // Record length written in place of the real one (none: the real one).
    std::optional<qint64> recordLength;
    // Bytes written after a normal opening.
    std::function<QByteArray(const Session &)> after;
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class ScreenHostile : public ScreenFixture, public ::testing::WithParamInterface<HostileCase>
{
};

} // namespace

TEST_P(ScreenHostile, EndsOnlyItsChannel)
{
    startScreenService();
    const Session session = logonOk();
    ScreenClient bad(*fViewer, session);
    const HostileCase &c = GetParam();
    const bool opened = bad.open(ScreenSettings{}.toXml(), nullptr, c.recordLength);
    if (opened && c.after)
        bad.link().write(c.after(session));
    EXPECT_TRUE(bad.waitClosed(CloseMs));
    EXPECT_TRUE(waitFor([&] { return !anyWorkerAlive(); }, WorkerGoneMs));
    ASSERT_TRUE(serviceAlive()) << serviceStderr().toStdString();

    auto fresh = openScreen(ScreenSettings{});
    ASSERT_TRUE(fresh);
    ScreenPacket p;
    EXPECT_TRUE(fresh->readPacket(p, 5000));
    const QString err = serviceStderr();
    EXPECT_FALSE(err.contains(QStringLiteral("Sanitizer"))) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenHostile,
    ::testing::Values(
        HostileCase{"record_length_minus_one", -1, nullptr},
        HostileCase{"record_length_2_pow_40", qint64(1) << 40, nullptr},
        HostileCase{"record_length_16_MiB_plus_1", 16 * 1024 * 1024 + 1, nullptr},
        HostileCase{"input_length_2_pow_31_minus_1", std::nullopt,
                    [](const Session &) { return wire::int32BE(screen::Input) + wire::int32BE(0x7FFFFFFF); }},
        HostileCase{"input_zstd_bomb", std::nullopt,
                    [](const Session &s) { return sealed(s, screen::Input, zstdBomb()); }},
        HostileCase{"input_blob_that_does_not_decrypt", std::nullopt,
                    [](const Session &s) {
                        QByteArray other = s.key;
                        other[0] = char(other[0] ^ 0x5A);
                        return sealed(Session{s.id, other}, screen::Input, wire::randomBytes(64));
                    }},
        HostileCase{"message_past_its_bound", std::nullopt,
                    [](const Session &) {
                        return wire::int32BE(screen::ViewerMessage) + wire::int32BE(16 * 1024 * 1024 + 1);
                    }},
        HostileCase{"data_past_its_bound", std::nullopt,
                    [](const Session &) {
                        return wire::int32BE(screen::ViewerData) + wire::int32BE(16 * 1024 * 1024 + 1);
                    }},
        HostileCase{"random_bytes_after_the_opening", std::nullopt,
                    [](const Session &) {
                        // Starts with a code 4 of a length that cannot be a blob.
                        return wire::int32BE(screen::Input) + wire::int32BE(40) + wire::randomBytes(4096);
                    }}),
    [](const auto &info) { return std::string(info.param.name); });
