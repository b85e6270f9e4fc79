/*
 * Encodes screen pictures to VP8 or VP9 with libvpx, converting only what changed. encode checks
 * the pixels, then rebuilds the image buffer, the active map and the codec when a key frame was
 * requested, no codec is up or the size changed. prepareImageAndActiveMap then converts the
 * changed rectangles, grown and aligned to macroblocks, from 4-byte pixels into the kept YV12
 * image and marks their macroblocks in the active map, so the codec updates only those. Every
 * public method takes fLocker.
 */
#include "screen/vpx_encoder.h"

#include "screen/screen_frame.h"

#include <QMutexLocker>

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

constexpr int64_t kTimeBaseDen = 1000000; // microseconds
// Minimum and maximum key frame distance are equal, so key frames otherwise come only every 10000
// frames; requestKeyFrame gets one sooner by rebuilding the codec.
constexpr unsigned kKeyFrameDistance = 10000;
constexpr unsigned kTargetBitrate = 1000; // kbit/s
constexpr unsigned kUndershootPct = 100;
constexpr unsigned kOvershootPct = 15;
constexpr unsigned kProfile = 2;
constexpr int kCpuUsed = 16;
constexpr int kScreenContentMode = 1;
constexpr unsigned kNoiseSensitivity = 0;
constexpr int kTokenPartitions = VP8_EIGHT_TOKENPARTITION;
constexpr size_t kImageBufferReserve = 1 << 20;
// Changed rectangles grow by this much before alignment: the chroma of a
// pixel and the deblocking around it reach into the neighbours.
constexpr int kGrowLeftTop = 3;
constexpr int kGrowRightBottom = 4;

void reportError(const char *text, int code)
{
    std::fprintf(stderr, "%s%d\n", text, code);
    std::fflush(stderr);
}

int alignUp16(int v)
{
    // Rounds a positive v up to a multiple of 16: 1 gives 16, 16 stays 16, 17 gives 32.
    return ((v - 1) & ~15) + 16;
}

struct Quantisers
{
    unsigned min;
    unsigned max;
};

Quantisers quantisersFor(uint32_t quality)
{
    // Lower quantisers give finer pictures: level 1 gets the finest range, 3 the coarsest, any
    // other value the middle one.
    switch (quality) {
    case 1:
        return {5, 18};
    case 3:
        return {20, 45};
    default:
        return {10, 30};
    }
}

} // namespace

TVpxEncoder::TVpxEncoder(bool vp9) : fVp9(vp9)
{
    fImageBuffer.reserve(kImageBufferReserve);
}

TVpxEncoder::~TVpxEncoder()
{
    QMutexLocker lock(&fLocker);
    if (fInited)
        uninitCodec();
}

bool TVpxEncoder::initCodec(const TSize &size)
{
    QMutexLocker lock(&fLocker);
    // A codec already up is destroyed first; if that fails, false is returned.
    if (fInited && !uninitCodec())
        return false;

    fCodecSize = size;
    vpx_codec_iface_t *iface = fVp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
    vpx_codec_err_t err = vpx_codec_enc_config_default(iface, &fConfig, 0);
    if (err != VPX_CODEC_OK) {
        reportError("vpx_codec_enc_config_default failed: ", err);
        return false;
    }

    fConfig.g_w = unsigned(size.width);
    fConfig.g_h = unsigned(size.height);
    fConfig.g_timebase.num = 1;
    fConfig.g_timebase.den = int(kTimeBaseDen);
    fConfig.g_pass = VPX_RC_ONE_PASS;
    // No look-ahead frames and, below, no dropped frames, so each encode call yields its picture
    // at once.
    fConfig.g_lag_in_frames = 0;
    fConfig.kf_min_dist = kKeyFrameDistance;
    fConfig.kf_max_dist = kKeyFrameDistance;
    // Half the hardware threads, rounded up.
    fConfig.g_threads = (std::thread::hardware_concurrency() + 1) / 2;
    fConfig.rc_dropframe_thresh = 0;
    fConfig.rc_end_usage = VPX_VBR;
    fConfig.rc_undershoot_pct = kUndershootPct;
    fConfig.rc_overshoot_pct = kOvershootPct;
    fConfig.g_profile = kProfile;
    fConfig.rc_target_bitrate = kTargetBitrate;
    const Quantisers q = quantisersFor(fQuality);
    fConfig.rc_min_quantizer = q.min;
    fConfig.rc_max_quantizer = q.max;

    err = vpx_codec_enc_init(&fCodec, iface, &fConfig, 0);
    if (err != VPX_CODEC_OK) {
        reportError("vpx_codec_enc_init failed: ", err);
        return false;
    }
    fInited = true;

    // The codec stays initialised when a control is refused.
    if ((err = vpx_codec_control(&fCodec, VP8E_SET_CPUUSED, kCpuUsed)) != VPX_CODEC_OK) {
        reportError("vpx_codec_control(VP8E_SET_CPUUSED) failed: ", err);
        return false;
    }
    if ((err = vpx_codec_control(&fCodec, VP8E_SET_SCREEN_CONTENT_MODE, kScreenContentMode)) != VPX_CODEC_OK) {
        reportError("vpx_codec_control(VP8E_SET_SCREEN_CONTENT_MODE) failed: ", err);
        return false;
    }
    if ((err = vpx_codec_control(&fCodec, VP8E_SET_NOISE_SENSITIVITY, kNoiseSensitivity)) != VPX_CODEC_OK) {
        reportError("vpx_codec_control(VP8E_SET_NOISE_SENSITIVITY) failed: ", err);
        return false;
    }
    if ((err = vpx_codec_control(&fCodec, VP8E_SET_TOKEN_PARTITIONS, kTokenPartitions)) != VPX_CODEC_OK) {
        reportError("vpx_codec_control(VP8E_SET_TOKEN_PARTITIONS) failed: ", err);
        return false;
    }
    return true;
}

bool TVpxEncoder::uninitCodec()
{
    QMutexLocker lock(&fLocker);
    if (!fInited)
        return false;
    // Cleared before vpx_codec_destroy, so even a failed destroy leaves the encoder marked down.
    fInited = false;
    const vpx_codec_err_t err = vpx_codec_destroy(&fCodec);
    if (err != VPX_CODEC_OK) {
        reportError("vpx_codec_destroy failed: ", err);
        return false;
    }
    return true;
}

void TVpxEncoder::createImage(const TSize &size, std::unique_ptr<vpx_image_t> &image, std::vector<uint8_t> &buffer)
{
    // Sizes below 1 count as 1. Planes are padded to multiples of 16: a 100x50 picture gets a
    // 112x64 luma plane and two chroma planes of 32 rows of 64 bytes, 11264 bytes in all, each set
    // to 128.
    const int w = std::max(size.width, 1);
    const int h = std::max(size.height, 1);
    const int aw = alignUp16(w);
    const int ah = alignUp16(h);
    const int cs = alignUp16(aw / 2);
    const size_t chromaSize = size_t(ah / 2) * size_t(cs);
    buffer.assign(size_t(aw) * size_t(ah) + 2 * chromaSize, 128);

    auto img = std::make_unique<vpx_image_t>();
    *img = vpx_image_t{};
    img->fmt = VPX_IMG_FMT_YV12;
    // The visible size stays the true size; only the strides and plane offsets use the padding.
    img->w = img->d_w = unsigned(w);
    img->h = img->d_h = unsigned(h);
    img->x_chroma_shift = 1;
    img->y_chroma_shift = 1;
    // U comes first in memory; libvpx reads plane 1 as U whatever the format
    // tag says, and the converter writes it as U.
    img->planes[VPX_PLANE_Y] = buffer.data();
    img->stride[VPX_PLANE_Y] = aw;
    img->planes[VPX_PLANE_U] = buffer.data() + size_t(aw) * size_t(ah);
    img->stride[VPX_PLANE_U] = cs;
    img->planes[VPX_PLANE_V] = img->planes[VPX_PLANE_U] + chromaSize;
    img->stride[VPX_PLANE_V] = cs;
    image = std::move(img);
}

void TVpxEncoder::prepareImageAndActiveMap(const uint8_t *pixels, const TRect &rect, int bpp, bool whole,
                                           TRegion &region)
{
    QMutexLocker lock(&fLocker);
    // Without an image from a rebuild there is nothing to convert into.
    if (!fImage)
        return;
    const TRect imageRect(0, 0, int32_t(fImage->d_w), int32_t(fImage->d_h));

    TRegion encoded;
    // A rebuilt picture is encoded whole, whatever region the caller passed; region is then
    // replaced by what actually gets encoded.
    if (whole) {
        encoded = TRegion(imageRect);
    } else {
        for (TRegion::Iterator it(region); !it.isAtEnd(); it.advance()) {
            const TRect r = it.rect();
            // Each changed rectangle grows by 3 to the left and top and 4 to the right and bottom,
            // is made even, then widened outward to macroblock bounds and cut to the image.
            int32_t left = (r.left - kGrowLeftTop) & ~1;
            int32_t top = (r.top - kGrowLeftTop) & ~1;
            int32_t right = (r.right + kGrowRightBottom) & ~1;
            int32_t bottom = (r.bottom + kGrowRightBottom) & ~1;
            left = std::max(0, left & ~(kMacroblock - 1));
            top = std::max(0, top & ~(kMacroblock - 1));
            right = (right + kMacroblock - 1) & ~(kMacroblock - 1);
            bottom = (bottom + kMacroblock - 1) & ~(kMacroblock - 1);
            TRect aligned(left, top, right, bottom);
            aligned.intersectWith(imageRect);
            encoded.addRect(aligned);
        }
        encoded.intersectWith(imageRect);
    }
    region = std::move(encoded);

    // The map is cleared on every call, so only the macroblocks encoded in this picture are marked
    // active.
    std::fill(fActiveMapBuffer.begin(), fActiveMapBuffer.end(), 0);
    // Source rows are taken as packed: the rect's width times bpp bytes each.
    const int srcStride = (rect.right - rect.left) * bpp;
    const int cols = int(fActiveMap.cols);
    for (TRegion::Iterator it(region); !it.isAtEnd(); it.advance()) {
        const TRect r = it.rect();
        const int ret = libyuv::ARGBToI420(
            TScreenFrame::dataAtPos(pixels, r.left, r.top, srcStride, bpp), srcStride,
            fImage->planes[VPX_PLANE_Y] + r.left + ptrdiff_t(r.top) * fImage->stride[VPX_PLANE_Y],
            fImage->stride[VPX_PLANE_Y],
            fImage->planes[VPX_PLANE_U] + (ptrdiff_t(r.top) * fImage->stride[VPX_PLANE_U]) / 2 + r.left / 2,
            fImage->stride[VPX_PLANE_U],
            fImage->planes[VPX_PLANE_V] + (ptrdiff_t(r.top) * fImage->stride[VPX_PLANE_V]) / 2 + r.left / 2,
            fImage->stride[VPX_PLANE_V], r.width(), r.height());
        // A failed conversion is only reported; the loop goes on and the macroblocks are still
        // marked.
        if (ret != 0)
            reportError("libyuv::ARGBToI420 failed: ", ret);
        // Marks every macroblock the rectangle touches, from the one holding its top-left pixel to
        // the one holding its bottom-right pixel.
        for (int row = r.top / kMacroblock; row <= (r.bottom - 1) / kMacroblock; ++row) {
            for (int col = r.left / kMacroblock; col <= (r.right - 1) / kMacroblock; ++col)
                fActiveMapBuffer[size_t(row) * size_t(cols) + size_t(col)] = 1;
        }
    }
}

bool TVpxEncoder::encode(const uint8_t *pixels, size_t pixelBytes, const TRect &rect, int bpp, TRegion &region,
                         std::vector<uint8_t> &out, bool &keyFrame)
{
    QMutexLocker lock(&fLocker);
    keyFrame = false;
    if (rect.isEmpty())
        return false;
    // The converter reads 4-byte pixels, and never past what the caller owns.
    const TSize size(rect.width(), rect.height());
    // The size test divides rather than multiplies, so width times height cannot overflow:
    // pixelBytes must hold at least height rows of width pixels.
    if (!pixels || bpp != kBpp || pixelBytes / size_t(bpp) / size_t(size.width) < size_t(size.height))
        return false;
    // Oversized pictures are refused before any buffer is made.
    if (size.width > kMaxPictureSide || size.height > kMaxPictureSide) {
        std::fprintf(stderr, "initCodec failed\n");
        return false;
    }

    // A picture of another size than the codec's needs a new codec: the VP8
    // stream, the image and the active map must all agree on the size.
    const bool rebuild = fForceKeyFrame || !fInited || size != fCodecSize;
    if (rebuild) {
        fForceKeyFrame = false;
        createImage(size, fImage, fImageBuffer);
        // One byte per macroblock, partial macroblocks at the right and bottom edges included.
        const unsigned rows = unsigned((size.height + kMacroblock - 1) / kMacroblock);
        const unsigned cols = unsigned((size.width + kMacroblock - 1) / kMacroblock);
        fActiveMapBuffer.assign(size_t(rows) * cols, 0);
        fActiveMap.active_map = fActiveMapBuffer.data();
        fActiveMap.rows = rows;
        fActiveMap.cols = cols;
        if (!initCodec(size)) {
            std::fprintf(stderr, "initCodec failed\n");
            std::fflush(stderr);
            return false;
        }
        // A fresh codec makes this picture a key frame, so the caller is told so and the region
        // becomes the whole picture.
        region = TRegion(TRect(0, 0, size.width, size.height));
        keyFrame = true;
    }

    prepareImageAndActiveMap(pixels, rect, bpp, rebuild, region);

    // The active map is handed over before every encode, as it changes with each picture.
    vpx_codec_err_t err = vpx_codec_control(&fCodec, VP8E_SET_ACTIVEMAP, &fActiveMap);
    if (err != VPX_CODEC_OK) {
        reportError("vpx_codec_control(VP8E_SET_ACTIVEMAP) failed: ", err);
        return false;
    }
    // Presentation time 0; fFrameDuration is multiplied by 1000 for the microsecond time base.
    err = vpx_codec_encode(&fCodec, fImage.get(), 0, static_cast<unsigned long>(fFrameDuration * 1000), 0,
                           VPX_DL_REALTIME);
    if (err != VPX_CODEC_OK) {
        reportError("vpx_codec_encode failed: ", err);
        return false;
    }
    vpx_codec_iter_t iter = nullptr;
    // Compressed frame packets are appended to out, which is not cleared first; other packet kinds
    // are skipped.
    while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&fCodec, &iter)) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT)
            continue;
        const auto *data = static_cast<const uint8_t *>(pkt->data.frame.buf);
        out.insert(out.end(), data, data + pkt->data.frame.sz);
    }
    fForceKeyFrame = false;
    return true;
}

bool TVpxEncoder::encode(TScreenFrame &frame, TRegion &region, std::vector<uint8_t> &out, bool &keyFrame)
{
    // The frame's own lock is held through conversion and encoding, so its pixels are read under
    // it.
    QMutexLocker frameLock(&frame.locker());
    const TSize size = frame.size();
    return encode(frame.data(), frame.byteSize(), TRect(0, 0, size.width, size.height), frame.bpp(), region, out,
                  keyFrame);
}

bool TVpxEncoder::setQuality(uint32_t quality)
{
    QMutexLocker lock(&fLocker);
    // Only stored: the quantisers follow at the next codec rebuild, as after requestKeyFrame or a
    // size change.
    fQuality = quality;
    return true;
}

uint32_t TVpxEncoder::quality() const
{
    QMutexLocker lock(&fLocker);
    return fQuality;
}

void TVpxEncoder::requestKeyFrame()
{
    QMutexLocker lock(&fLocker);
    // The next encode rebuilds the codec, which makes that picture a key frame.
    fForceKeyFrame = true;
}
