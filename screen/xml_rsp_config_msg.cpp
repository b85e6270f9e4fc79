#include "screen/xml_rsp_config_msg.h"

TXmlRspConfigMsg::TXmlRspConfigMsg()
{
    fXmlRootName = QStringLiteral("rsp_config_msg");
}

TXmlRspConfigMsg::~TXmlRspConfigMsg() = default;

void TXmlRspConfigMsg::serializeToNode(QDomElement &element)
{
    writeInt32NodeValue(element, QStringLiteral("pixel_format"), pixel_format);
    writeInt32NodeValue(element, QStringLiteral("cpu_usage"), cpu_usage);
    writeInt32NodeValue(element, QStringLiteral("fps"), fps);
    writeUInt32NodeValue(element, QStringLiteral("flags"), flags);
    writeBoolNodeValue(element, QStringLiteral("use_caching"), use_caching);
    writeBoolNodeValue(element, QStringLiteral("need_cursor_image"), need_cursor_image);
    writeInt64NodeValue(element, QStringLiteral("terminal_session_id"), terminal_session_id);
    writeInt64NodeValue(element, QStringLiteral("const_terminal_session_id"),
                        const_terminal_session_id);
    writeUInt32NodeValue(element, QStringLiteral("screen_width"), screen_width);
    writeUInt32NodeValue(element, QStringLiteral("screen_height"), screen_height);
    writeUInt32NodeValue(element, QStringLiteral("codec_type"), codec_type);
    writeUInt32NodeValue(element, QStringLiteral("codec_quality"), codec_quality);
}

void TXmlRspConfigMsg::unSerializeFromNode(QDomElement &element)
{
    // Only the low byte of the depth is kept, whatever a peer wrote.
    pixel_format = uint8_t(readInt32NodeValue(element, QStringLiteral("pixel_format"), 0) & 0xFF);
    cpu_usage = readInt32NodeValue(element, QStringLiteral("cpu_usage"), 0);
    fps = readInt32NodeValue(element, QStringLiteral("fps"), 0);
    flags = readUInt32NodeValue(element, QStringLiteral("flags"), 0);
    use_caching = readBoolNodeValue(element, QStringLiteral("use_caching"), false);
    need_cursor_image = readBoolNodeValue(element, QStringLiteral("need_cursor_image"), false);
    terminal_session_id = readInt64NodeValue(element, QStringLiteral("terminal_session_id"), 0);
    const_terminal_session_id =
        readInt64NodeValue(element, QStringLiteral("const_terminal_session_id"), 0);
    screen_width = readUInt32NodeValue(element, QStringLiteral("screen_width"), 0);
    screen_height = readUInt32NodeValue(element, QStringLiteral("screen_height"), 0);
    codec_type = readUInt32NodeValue(element, QStringLiteral("codec_type"), 0);
    codec_quality = readUInt32NodeValue(element, QStringLiteral("codec_quality"), 0);
}

void TXmlRspConfigMsg::readFromPeer(const QByteArray &bytes)
{
    QMutexLocker locker(fMutex);
    unSerialize(bytes);
    codec_type = sanitizedCodecType(codec_type);
}
