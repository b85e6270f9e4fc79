/*
 * Drives one libvpx VP8 encoder by hand. The constructor fixes a one-pass, zero-lag,
 * screen-content configuration whose quantizer range follows the quality level, then allocates an
 * I420 image and an active map with one byte per 16x16 macroblock. Each encode converts only the
 * given rectangle of the 32-bit picture into that image and marks its macroblocks active, all
 * others inactive. It then encodes with the real-time deadline and returns the byte count of the
 * frame packets. The image persists between calls, so pixels outside the rectangle keep whatever
 * an earlier call wrote there.
 */
#pragma once
// libvpx driven by hand with the encoder's configuration, controls,
// conversion and active map: the yardstick of the screen benchmarks.

#include "common/geometry.h"

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

// libvpx by hand: the same settings, an I420 image from libvpx's allocator,
// the same blocks converted and marked active.
class PlainVp8
{
public:
    // Quality picks the quantizer range: 1 gives 5..18, 3 gives 20..45, and any other value gives
    // 10..30.
    PlainVp8(int width, int height, uint32_t quality = 2) : fWidth(width), fHeight(height)
    {
        vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &fCfg, 0);
        fCfg.g_w = fWidth;
        fCfg.g_h = fHeight;
        fCfg.g_timebase = {1, 1000000};
        fCfg.g_pass = VPX_RC_ONE_PASS;
        fCfg.g_lag_in_frames = 0;
        fCfg.kf_min_dist = fCfg.kf_max_dist = 10000;
        // Half the hardware threads, rounded up: 8 gives 4, 1 gives 1.
        fCfg.g_threads = (std::thread::hardware_concurrency() + 1) / 2;
        fCfg.rc_dropframe_thresh = 0;
        fCfg.rc_end_usage = VPX_VBR;
        fCfg.rc_undershoot_pct = 100;
        fCfg.rc_overshoot_pct = 15;
        fCfg.g_profile = 2;
        fCfg.rc_target_bitrate = 1000;
        fCfg.rc_min_quantizer = quality == 1 ? 5 : quality == 3 ? 20 : 10;
        fCfg.rc_max_quantizer = quality == 1 ? 18 : quality == 3 ? 45 : 30;
        // fOk stays true only if init and every control succeeded; after the first failure the
        // remaining controls are not called.
        fOk = vpx_codec_enc_init(&fCodec, vpx_codec_vp8_cx(), &fCfg, 0) == VPX_CODEC_OK;
        fOk = fOk && vpx_codec_control(&fCodec, VP8E_SET_CPUUSED, 16) == VPX_CODEC_OK;
        fOk = fOk && vpx_codec_control(&fCodec, VP8E_SET_SCREEN_CONTENT_MODE, 1) == VPX_CODEC_OK;
        fOk = fOk && vpx_codec_control(&fCodec, VP8E_SET_NOISE_SENSITIVITY, 0u) == VPX_CODEC_OK;
        fOk = fOk && vpx_codec_control(&fCodec, VP8E_SET_TOKEN_PARTITIONS, int(VP8_EIGHT_TOKENPARTITION)) == VPX_CODEC_OK;
        vpx_img_alloc(&fImg, VPX_IMG_FMT_I420, fWidth, fHeight, 16);
        // One byte per macroblock, rounded up on both axes: 1920x1080 gives 120 columns by 68
        // rows, since 1080/16 is 67.5.
        fMap.assign(size_t((fWidth + 15) / 16) * ((fHeight + 15) / 16), 0);
        fActive = {fMap.data(), unsigned((fHeight + 15) / 16), unsigned((fWidth + 15) / 16)};
    }
    ~PlainVp8()
    {
        vpx_img_free(&fImg);
        if (fOk)
            vpx_codec_destroy(&fCodec);
    }
    bool ok() const { return fOk; }

    // A null blocks pointer converts nothing and leaves every macroblock inactive. The rectangle
    // must lie inside a picture of fWidth*fHeight*4 bytes.
    size_t encode(const std::vector<uint8_t> &pic, const TRect *blocks)
    {
        std::fill(fMap.begin(), fMap.end(), 0);
        if (blocks) {
            const TRect &r = *blocks;
            // The chroma planes are addressed at half of top and left, so a rectangle on 16-pixel
            // boundaries lines up with its chroma samples.
            libyuv::ARGBToI420(pic.data() + (size_t(r.top) * fWidth + r.left) * 4, fWidth * 4,
                               fImg.planes[0] + r.top * fImg.stride[0] + r.left, fImg.stride[0],
                               fImg.planes[1] + (r.top / 2) * fImg.stride[1] + r.left / 2, fImg.stride[1],
                               fImg.planes[2] + (r.top / 2) * fImg.stride[2] + r.left / 2, fImg.stride[2], r.width(),
                               r.height());
            // Marks every macroblock the rectangle touches. For kPanelBlocks (496,496)-(784,592),
            // columns 31..48 and rows 31..36 are marked: 18 by 6 blocks.
            for (int row = r.top / 16; row <= (r.bottom - 1) / 16; ++row)
                std::fill_n(&fMap[size_t(row) * fActive.cols + r.left / 16], (r.right - 1) / 16 - r.left / 16 + 1, 1);
        }
        vpx_codec_control(&fCodec, VP8E_SET_ACTIVEMAP, &fActive);
        // Every frame gets pts 0 and a duration of 80000 ticks of the microsecond timebase. A
        // failed encode returns 0.
        if (vpx_codec_encode(&fCodec, &fImg, 0, 80000, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
            return 0;
        size_t bytes = 0;
        vpx_codec_iter_t iter = nullptr;
        // Drains every packet; bytes sums all frame packets, while fOut keeps only the last one.
        while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&fCodec, &iter)) {
            if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
                fOut.assign(static_cast<const uint8_t *>(pkt->data.frame.buf),
                            static_cast<const uint8_t *>(pkt->data.frame.buf) + pkt->data.frame.sz);
                bytes += pkt->data.frame.sz;
            }
        }
        return bytes;
    }

private:
    vpx_codec_enc_cfg_t fCfg{};
    vpx_codec_ctx_t fCodec{};
    vpx_image_t fImg{};
    // Points into fMap, which is sized once in the constructor and never resized, so the pointer
    // stays valid.
    vpx_active_map_t fActive{};
    std::vector<uint8_t> fMap;
    std::vector<uint8_t> fOut;
    bool fOk = false;
    int fWidth;
    int fHeight;
};
