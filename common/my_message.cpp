/*
 * Writes the message record's seven fields as named child values under the root element
 * "kolvo_message" and reads them back by the same names, with 0 or an empty string passed as the
 * default for each integer and text field.
 */
#include "common/my_message.h"

TMyMessage::TMyMessage()
{
    // Names the record's root element.
    fXmlRootName = QStringLiteral("kolvo_message");
}

TMyMessage::~TMyMessage() = default;

void TMyMessage::serializeToNode(QDomElement &element)
{
    writeInt32NodeValue(element, QStringLiteral("code"), code);
    writeStringNodeValue(element, QStringLiteral("string_param"), string_param);
    writeStringNodeValue(element, QStringLiteral("string_param_2"), string_param_2);
    writeStringNodeValue(element, QStringLiteral("string_param_3"), string_param_3);
    writeInt64NodeValue(element, QStringLiteral("int_param"), int_param);
    writeInt32NodeValue(element, QStringLiteral("int_32_param"), int_32_param);
    writeDataNodeValue(element, QStringLiteral("data"), data);
}

void TMyMessage::unSerializeFromNode(QDomElement &element)
{
    // The names here must match those in serializeToNode one for one; renaming a field in one
    // method alone breaks reading of stored or sent messages.
    code = readInt32NodeValue(element, QStringLiteral("code"), 0);
    string_param = readStringNodeValue(element, QStringLiteral("string_param"), QString());
    string_param_2 = readStringNodeValue(element, QStringLiteral("string_param_2"), QString());
    string_param_3 = readStringNodeValue(element, QStringLiteral("string_param_3"), QString());
    int_param = readInt64NodeValue(element, QStringLiteral("int_param"), 0);
    int_32_param = readInt32NodeValue(element, QStringLiteral("int_32_param"), 0);
    data = readDataNodeValue(element, QStringLiteral("data"));
}
