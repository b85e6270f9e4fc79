#pragma once
// The one message record of the system. What "code" means, and which other
// fields it uses, belongs to the channel that carries the message.

#include "common/my_xml_base.h"

class TMyMessage : public TMyXmlBase
{
public:
    TMyMessage();
    ~TMyMessage() override;

    void serializeToNode(QDomElement &element) override;
    void unSerializeFromNode(QDomElement &element) override;

    // Plain values, read and written by channel code without a lock.
    qint32 code = 0;
    QString string_param;
    QString string_param_2;
    QString string_param_3;
    qint64 int_param = 0;
    qint32 int_32_param = 0;
    QByteArray data;
};
