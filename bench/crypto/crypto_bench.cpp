// Cost of the blob cipher, the block compressors and the password hash, each
// next to the bare library call it wraps, so the wrappers' share shows.
// Run: scripts/build.sh release && build/release/bench/crypto/bench_crypto

#include "common/compression.h"
#include "common/my_encryption.h"
#include "common/scrypt.h"

#include <QByteArray>

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zstd.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Full-HD frame size; at 4 bytes per pixel screenBuffer holds 1920 * 1080 * 4 = 8,294,400 bytes,
// which the compress and decompress benchmarks count per pass.
constexpr int ScreenWidth = 1920;
constexpr int ScreenHeight = 1080;

QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // The fixed seed makes every call with the same size return the same bytes, so runs compare
    // like with like; each draw keeps only its low byte.
    std::mt19937 gen(11);
    for (char &c : data)
        c = static_cast<char>(gen());
    return data;
}

// A desktop-like 32-bit frame: a gradient background, flat windows with
// title bars, lines of glyph-like text and one photo-like noisy area.
const QByteArray &screenBuffer()
{
    // Built once, on the first call, through a static local set by a lambda; every benchmark then
    // shares this one frame, so building it never falls inside a timed loop.
    static const QByteArray frame = [] {
        QByteArray f(ScreenWidth * ScreenHeight * 4, Qt::Uninitialized);
        auto *px = reinterpret_cast<std::uint32_t *>(f.data());
        // Background: bits 8 to 15 carry y * 255 / ScreenHeight and the low byte 60 + x / 30, so
        // at y = 540, x = 1919 the pixel is 0xff007f7b (127 and 123).
        for (int y = 0; y < ScreenHeight; ++y)
            for (int x = 0; x < ScreenWidth; ++x)
                px[y * ScreenWidth + x] = 0xff000000u | static_cast<std::uint32_t>((y * 255 / ScreenHeight) << 8) |
                                          static_cast<std::uint32_t>(60 + x / 30);
        // A second fixed seed keeps the text pattern and the noisy area the same across runs.
        std::mt19937 gen(5);
        // Stops at the right and bottom edges of the frame but not at the left or top, so x0 and
        // y0 must not be negative.
        auto fill = [&](int x0, int y0, int w, int h, std::uint32_t color) {
            for (int y = y0; y < y0 + h && y < ScreenHeight; ++y)
                for (int x = x0; x < x0 + w && x < ScreenWidth; ++x)
                    px[y * ScreenWidth + x] = color;
        };
        // Each entry is x, y, width, height; the second window overlaps the first and is drawn
        // over it. The text loop writes without the edge checks of fill, so every window must lie
        // inside the frame, as these do (the lowest ends at row 1060).
        const int windows[][4] = {{100, 80, 900, 700}, {700, 300, 1000, 650}, {50, 820, 600, 240}};
        for (const auto &w : windows) {
            fill(w[0], w[1], w[2], w[3], 0xfff0f0f0u);
            // Title bar: the window's top 28 rows painted again in a second colour.
            fill(w[0], w[1], w[2], 28, 0xff3060a0u);
            // Text: short runs of dark pixels in lines of 16 pixels.
            for (int line = w[1] + 40; line + 12 < w[1] + w[3]; line += 18)
                for (int x = w[0] + 10; x < w[0] + w[2] - 10; ++x)
                    for (int y = line; y < line + 12; ++y)
                        if (gen() % 5 == 0)
                            px[y * ScreenWidth + x] = 0xff202020u;
        }
        // Photo-like area.
        for (int y = 400; y < 700; ++y)
            for (int x = 1300; x < 1800; ++x)
                px[y * ScreenWidth + x] = 0xff000000u | (gen() & 0x3f3f3fu) | 0x404040u;
        return f;
    }();
    return frame;
}

quint32 benchKey()
{
    // Made once and shared, so BM_BlobDecrypt decrypts with the same handle that produced its
    // ciphertext, and no benchmark times the key setup.
    static const quint32 handle = TMyEncryption::generateOpenSSLKey();
    return handle;
}

void BM_BlobEncrypt(benchmark::State &state)
{
    // The same plaintext for every iteration; range(0) is 1024 or 1 << 20 (1,048,576) bytes.
    const QByteArray plain = randomBytes(static_cast<int>(state.range(0)));
    const quint32 handle = benchKey();
    for (auto _ : state) {
        QByteArray data = plain; // shared, not copied
        // The result lands in data, which is why each pass starts from a new copy of plain instead
        // of encrypting the previous pass's output.
        if (!TMyEncryptionQt::encryptData(handle, data))
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(data.constData());
    }
    // Throughput counts plaintext bytes, not the larger encrypted output, so it reads like the
    // bare EVP baselines.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlobEncrypt)->Arg(1024)->Arg(1 << 20);

void BM_BlobDecrypt(benchmark::State &state)
{
    QByteArray blob = randomBytes(static_cast<int>(state.range(0)));
    const quint32 handle = benchKey();
    // Encrypted once, outside the timing; every iteration decrypts a fresh copy of this same blob,
    // since decryptData replaces the contents of its argument.
    TMyEncryptionQt::encryptData(handle, blob);
    for (auto _ : state) {
        QByteArray data = blob;
        if (!TMyEncryptionQt::decryptData(handle, data))
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(data.constData());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlobDecrypt)->Arg(1024)->Arg(1 << 20);

// Baseline: one bare EVP AES-256-CBC pass with padding over the same bytes.
void BM_RawEvpAes256CbcEncrypt(benchmark::State &state)
{
    const QByteArray plain = randomBytes(static_cast<int>(state.range(0)));
    const std::vector<unsigned char> key(32, 7);
    const std::vector<unsigned char> iv(16, 9);
    // CBC with padding adds one to sixteen bytes, so 16 spare bytes are enough: 1024 bytes of
    // input give 1040 of output, a whole block of padding.
    std::vector<unsigned char> out(static_cast<std::size_t>(plain.size()) + 16);
    for (auto _ : state) {
        // A context is made and freed on every pass, so its setup is part of each measured pass.
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int a = 0;
        int b = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(ctx, out.data(), &a, reinterpret_cast<const unsigned char *>(plain.constData()),
                          plain.size());
        // Final writes the padded last block right after the a bytes that Update produced.
        EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawEvpAes256CbcEncrypt)->Arg(1024)->Arg(1 << 20);

void BM_RawEvpAes256CbcDecrypt(benchmark::State &state)
{
    const QByteArray plain = randomBytes(static_cast<int>(state.range(0)));
    const std::vector<unsigned char> key(32, 7);
    const std::vector<unsigned char> iv(16, 9);
    std::vector<unsigned char> cipher(static_cast<std::size_t>(plain.size()) + 16);
    int a = 0;
    int b = 0;
    {
        // Ciphertext made once, outside the timing, with the same key and IV that the loop
        // decrypts with.
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(ctx, cipher.data(), &a, reinterpret_cast<const unsigned char *>(plain.constData()),
                          plain.size());
        EVP_EncryptFinal_ex(ctx, cipher.data() + a, &b);
        EVP_CIPHER_CTX_free(ctx);
    }
    // Taken before the loop reuses a and b as output counters; for 1024 bytes of input it is 1024
    // + 16 = 1040.
    const int cipherSize = a + b;
    std::vector<unsigned char> out(cipher.size() + 16);
    for (auto _ : state) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
        EVP_DecryptUpdate(ctx, out.data(), &a, cipher.data(), cipherSize);
        EVP_DecryptFinal_ex(ctx, out.data() + a, &b);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawEvpAes256CbcDecrypt)->Arg(1024)->Arg(1 << 20);

// The fresh IV every blob draws: the part of a small blob's cost that the
// bare cipher baseline does not pay.
void BM_RandIv(benchmark::State &state)
{
    // Sixteen bytes, one AES block, the size of the IV each blob draws.
    unsigned char iv[16];
    for (auto _ : state) {
        RAND_bytes(iv, sizeof iv);
        benchmark::DoNotOptimize(iv);
    }
}
BENCHMARK(BM_RandIv);

void BM_ZstdCompressScreen(benchmark::State &state)
{
    const QByteArray &screen = screenBuffer();
    std::size_t packed = 0;
    for (auto _ : state) {
        // Level 3 here and in the raw baseline, so the two differ only in the wrapper's work,
        // which includes returning a new QByteArray on each pass.
        const QByteArray frame = TZstdCompressionQt::compressData(screen, 3);
        packed = static_cast<std::size_t>(frame.size());
        benchmark::DoNotOptimize(frame.constData());
    }
    state.SetBytesProcessed(state.iterations() * screen.size());
    // Taken from the last pass as input size over packed size; a frame packed to 829,440 bytes
    // would read 10.
    state.counters["ratio"] = static_cast<double>(screen.size()) / static_cast<double>(packed);
}
BENCHMARK(BM_ZstdCompressScreen)->Unit(benchmark::kMillisecond);

// Baseline: the zstd library's one-shot call at the same level.
void BM_RawZstdCompressScreen(benchmark::State &state)
{
    const QByteArray &screen = screenBuffer();
    // Sized by ZSTD_compressBound, the worst case, so ZSTD_compress never runs out of room;
    // allocated once, so no allocation is timed.
    std::vector<char> out(ZSTD_compressBound(static_cast<std::size_t>(screen.size())));
    std::size_t packed = 0;
    for (auto _ : state) {
        packed = ZSTD_compress(out.data(), out.size(), screen.constData(), static_cast<std::size_t>(screen.size()), 3);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * screen.size());
    state.counters["ratio"] = static_cast<double>(screen.size()) / static_cast<double>(packed);
}
BENCHMARK(BM_RawZstdCompressScreen)->Unit(benchmark::kMillisecond);

void BM_ZstdDecompressScreen(benchmark::State &state)
{
    const QByteArray &screen = screenBuffer();
    // Compressed once, outside the timing; the loop times only decompression, into a new
    // QByteArray each pass, capped by MaxDecompressedSize.
    const QByteArray frame = TZstdCompressionQt::compressData(screen, 3);
    for (auto _ : state) {
        QByteArray out;
        if (!TZstdCompressionQt::decompressData(frame, out, MaxDecompressedSize))
            state.SkipWithError("decompress failed");
        benchmark::DoNotOptimize(out.constData());
    }
    // Counts decompressed bytes, the full frame size, not the compressed input.
    state.SetBytesProcessed(state.iterations() * screen.size());
}
BENCHMARK(BM_ZstdDecompressScreen)->Unit(benchmark::kMillisecond);

void BM_ZlibCompressScreen(benchmark::State &state)
{
    const QByteArray &screen = screenBuffer();
    // Reused across passes; after the loop it holds the last output, which the ratio uses.
    QByteArray out;
    for (auto _ : state) {
        TMyZLibCompressor::gzipCompress(screen, out, -1);
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetBytesProcessed(state.iterations() * screen.size());
    state.counters["ratio"] = static_cast<double>(screen.size()) / static_cast<double>(out.size());
}
BENCHMARK(BM_ZlibCompressScreen)->Unit(benchmark::kMillisecond);

void BM_ZlibDecompressScreen(benchmark::State &state)
{
    const QByteArray &screen = screenBuffer();
    QByteArray packed;
    TMyZLibCompressor::gzipCompress(screen, packed, -1);
    for (auto _ : state) {
        QByteArray out;
        if (!TMyZLibCompressor::gzipDecompress(packed, out, MaxDecompressedSize))
            state.SkipWithError("decompress failed");
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetBytesProcessed(state.iterations() * screen.size());
}
BENCHMARK(BM_ZlibDecompressScreen)->Unit(benchmark::kMillisecond);

void BM_ScryptPasswordHash(benchmark::State &state)
{
    for (auto _ : state) {
        QByteArray hash;
        // A fixed password and a new hash on each pass; the cost is set by whatever parameters
        // TSCrypt::scrypt applies, hence millisecond units.
        if (!TSCrypt::scrypt(QStringLiteral("correct horse"), hash))
            state.SkipWithError("scrypt failed");
        benchmark::DoNotOptimize(hash.constData());
    }
}
BENCHMARK(BM_ScryptPasswordHash)->Unit(benchmark::kMillisecond);

} // namespace
