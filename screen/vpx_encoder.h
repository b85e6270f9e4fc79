#pragma once
// VP8 encoding of the worker's frame buffer with libvpx, tuned for screen
// content in real time. Only the 16 x 16 macroblocks that cover a changed
// rectangle are converted from 32-bit pixels to YUV 4:2:0 and marked active;
// libvpx keeps the others as they were.

#include "common/geometry.h"
#include "common/region.h"

#include <QRecursiveMutex>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <vpx/vpx_image.h>

#include <cstdint>
#include <memory>
#include <vector>

class TScreenFrame;

class TVpxEncoder
{
public:
    // VP8 refuses larger pictures; checked before any buffer is sized.
    static constexpr int32_t kMaxPictureSide = 16383;
    static constexpr int kMacroblock = 16;
    static constexpr int kBpp = 4; // the only layout the converter reads

    // The system passes false, which selects VP8.
    explicit TVpxEncoder(bool vp9 = false);
    virtual ~TVpxEncoder();
    TVpxEncoder(const TVpxEncoder &) = delete;
    TVpxEncoder &operator=(const TVpxEncoder &) = delete;

    bool initCodec(const TSize &size);
    bool uninitCodec();

    // Sizes the planes for a picture and wraps them in a YV12 image whose
    // plane 1 is U (read by libvpx as U) and plane 2 V; every byte is 128.
    static void createImage(const TSize &size, std::unique_ptr<vpx_image_t> &image, std::vector<uint8_t> &buffer);

    // Aligns the changed region to macroblocks, converts those blocks into the
    // image and marks them in the active map. On return the region is the
    // aligned one.
    void prepareImageAndActiveMap(const uint8_t *pixels, const TRect &rect, int bpp, bool whole, TRegion &region);

    // Encodes one frame of the pixels (rows of (rect width) x bpp bytes,
    // pixelBytes of them readable). The region is the changed area on entry
    // and the encoded, aligned area on return; VP8 data is appended to out.
    // keyFrame is set when the codec was (re)built for this frame.
    bool encode(const uint8_t *pixels, size_t pixelBytes, const TRect &rect, int bpp, TRegion &region,
                std::vector<uint8_t> &out, bool &keyFrame);
    // The same for a whole frame buffer, under the frame's lock.
    bool encode(TScreenFrame &frame, TRegion &region, std::vector<uint8_t> &out, bool &keyFrame);

    // Takes effect when the codec is next built: ask for a key frame after it.
    bool setQuality(uint32_t quality);
    uint32_t quality() const;
    // The next encode rebuilds the codec and sends a key frame.
    void requestKeyFrame();

protected:
    int64_t fFrameDuration = 80; // milliseconds per frame
    mutable QRecursiveMutex fLocker;
    bool fForceKeyFrame = true;
    bool fInited = false;
    bool fVp9 = false;
    uint32_t fQuality = 2;
    vpx_codec_enc_cfg_t fConfig{};
    vpx_codec_ctx_t fCodec{};
    vpx_active_map_t fActiveMap{};
    std::unique_ptr<vpx_image_t> fImage;
    std::vector<uint8_t> fImageBuffer;
    std::vector<uint8_t> fActiveMapBuffer;
    TSize fCodecSize;
};
