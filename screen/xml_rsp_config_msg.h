#pragma once
// The screen settings record "rsp_config_msg": one screen stream's settings
// as the Viewer asks for them and the worker applies them. It travels Viewer
// -> service -> worker when a screen channel opens, worker -> service with
// the screen size filled in, and back to the Viewer. Whoever holds a copy
// owns it; threads that share one take the record's own lock (fMutex).

#include "common/my_xml_base.h"

#include <cstdint>

class TXmlRspConfigMsg : public TMyXmlBase
{
public:
    // Values of "codec_type".
    static constexpr uint32_t CodecBitmap = 0;
    static constexpr uint32_t CodecVpx = 1;
    // "codec_quality" 0 lets the adaptive level choose; 1..3 fix it.
    static constexpr uint32_t QualityAuto = 0;

    TXmlRspConfigMsg();
    ~TXmlRspConfigMsg() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    // A codec_type from a peer: anything but bitmaps or VP8 reads as bitmaps,
    // so that one odd value cannot end every capture.
    static uint32_t sanitizedCodecType(uint32_t value)
    {
        return value == CodecVpx ? CodecVpx : CodecBitmap;
    }

    // Reads the record's text as a peer sent it (the Viewer to the service,
    // the service to the worker): a text that does not parse reads as the
    // defaults, and codec_type as sanitizedCodecType says.
    void readFromPeer(const QByteArray &bytes);

    uint8_t pixel_format = 0;
    int32_t cpu_usage = 0;
    int32_t fps = 0;
    uint32_t flags = 0;
    bool use_caching = false;
    bool need_cursor_image = false;
    int64_t terminal_session_id = 0;
    int64_t const_terminal_session_id = 0;
    uint32_t screen_width = 0;
    uint32_t screen_height = 0;
    uint32_t codec_type = 0;
    uint32_t codec_quality = 0;
};
