#include "relix/relix_reader.h"

#include "common/common_utils.h"
#include "common/my_xml_base.h"
#include "common/my_message.h"
#include "relix/relix_wire.h"

#include <QStringList>
#include <QVector>
#include <QtEndian>

#include <cstring>

namespace relix {

namespace {

// The texts of the first elements of the given names right under a record's
// root, gathered as the record reader's element text is (every text and
// CDATA section inside, nested elements' included), in UTF-8: a relay answer
// may be 10 MiB of padding around the two fields the host needs, and only
// those are kept.
class TFirstChildTexts : public TMyXmlBase::TXmlScan
{
public:
    explicit TFirstChildTexts(const QStringList &aNames) : fNames(aNames), fTexts(aNames.size()) {}

    void startElement(const QString &aName) override
    {
        ++fDepth;
        if (fDepth != 2 || fOpen >= 0)
            return;
        const int index = fNames.indexOf(aName);
        if (index >= 0 && !fTexts[index].seen) {
            fTexts[index].seen = true;
            fOpen = index;
        }
    }
    void endElement() override
    {
        if (fDepth == 2)
            fOpen = -1;
        --fDepth;
    }
    void characters(const QString &aText) override
    {
        if (fOpen >= 0)
            fTexts[fOpen].utf8 += aText.toUtf8();
    }

    QByteArray utf8(int aIndex) const { return fTexts[aIndex].utf8; }

private:
    struct TText
    {
        bool seen = false;
        QByteArray utf8;
    };
    QStringList fNames;
    QVector<TText> fTexts;
    int fDepth = 0;
    int fOpen = -1;
};

// A decimal int32 as the record reader takes it, else 0.
qint32 int32Of(const QByteArray &aUtf8)
{
    bool ok = false;
    const qint32 value = QString::fromUtf8(aUtf8).toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

qint64 TMessageReader::wanted() const
{
    if (fDone || fFailed)
        return 0;
    if (fLength < 0)
        return qint64(sizeof fHead) - fHeadSize;
    return fLength - fBodyRead;
}

qint64 TMessageReader::heldBytes() const
{
    if (!fKeepBody || fFailed || fLength < 0)
        return 0;
    // A body handed out is the caller's to hold.
    return fDone && fBody.isEmpty() ? 0 : fLength;
}

qint64 TMessageReader::take(const char *aData, qint64 aSize)
{
    qint64 used = 0;
    if (fLength < 0 && !fFailed) {
        const qint64 n = qMin<qint64>(aSize, qint64(sizeof fHead) - fHeadSize);
        std::memcpy(fHead + fHeadSize, aData, size_t(n));
        fHeadSize += int(n);
        used = n;
        if (fHeadSize < int(sizeof fHead))
            return used;
        const qint64 length = qFromLittleEndian<qint64>(fHead);
        // Out of bounds ends the connection before anything is held for it.
        if (length < 1 || length > MaxMessageBytes) {
            fFailed = true;
            return used;
        }
        fLength = length;
    }
    if (fDone || fFailed)
        return used;
    const qint64 n = qMin(aSize - used, fLength - fBodyRead);
    if (fKeepBody && n > 0) {
        // Once the body comes, not when its length does: a caller may wait
        // for its share of memory in between.
        if (fBody.isEmpty())
            fBody.reserve(int(fLength));
        fBody.append(aData + used, int(n));
    }
    fBodyRead += n;
    used += n;
    fDone = fBodyRead == fLength;
    return used;
}

QByteArray TMessageReader::takeBody()
{
    QByteArray body;
    body.swap(fBody);
    return body;
}

TControlAction controlAction(const TMyMessage &aMsg, const QString &aOwnHost)
{
    TControlAction action;
    switch (aMsg.code) {
    case CodeRedirect:
        if (aMsg.string_param.isEmpty() || isValidHost(aMsg.string_param)) {
            action.kind = TControlAction::Redirect;
            action.host = aMsg.string_param;
        }
        break;
    case CodeRelay: {
        const QString host = aMsg.string_param.isEmpty() ? aOwnHost : aMsg.string_param;
        if (isValidHost(host)) {
            action.kind = TControlAction::Relay;
            action.host = host;
        }
        break;
    }
    case CodeStop:
        action.kind = TControlAction::Stop;
        break;
    default:
        break;
    }
    return action;
}

qint64 TRelayReader::wanted() const
{
    switch (fStep) {
    case StepAnswer:
    case StepUnused:
        return fMessage.wanted();
    case StepKeyLength:
    case StepAck:
        return qint64(sizeof fWord) - fWordSize;
    case StepKey:
        return fKeyLength - fKeyBytes.size();
    default:
        return 0;
    }
}

qint64 TRelayReader::heldBytes() const
{
    return fStep == StepAnswer ? fMessage.heldBytes() : 0;
}

void TRelayReader::addressListWritten()
{
    if (fStep == StepAddressList)
        fStep = StepAck;
}

qint64 TRelayReader::takeWord(const char *aData, qint64 aSize)
{
    const qint64 n = qMin<qint64>(aSize, qint64(sizeof fWord) - fWordSize);
    std::memcpy(fWord + fWordSize, aData, size_t(n));
    fWordSize += int(n);
    return n;
}

bool relayAnswerAccepted(const QByteArray &aAnswer)
{
    // Both records are read to their end, as the record reader reads them:
    // one that does not parse reads as its defaults, code 0 or build 0.
    enum { Code, Data };
    TFirstChildTexts answer({QStringLiteral("code"), QStringLiteral("data")});
    if (!TMyXmlBase::scanBounded(aAnswer, answer) || int32Of(answer.utf8(Code)) != CodeHello)
        return false;
    // The server's version record, in base64 as the message record carries data.
    const QByteArray version = QByteArray::fromBase64(answer.utf8(Data));
    TFirstChildTexts server({QStringLiteral("version")});
    return TMyXmlBase::scanBounded(version, server) && int32Of(server.utf8(0)) >= MinServerBuild;
}

void TRelayReader::finishAnswer()
{
    // Read while the body is still counted against the shared budget, so
    // that only as many answers are scanned at once as the budget allows.
    const bool accepted = relayAnswerAccepted(fMessage.takeBody());
    fMessage = TMessageReader(false);
    fStep = accepted ? StepUnused : StepFailed;
}

void TRelayReader::finishKeyLength()
{
    fKeyLength = qFromBigEndian<qint32>(fWord);
    fWordSize = 0;
    if (fKeyLength < 0 || fKeyLength > MaxRelayKeyBytes) {
        fStep = StepFailed;
        return;
    }
    fKeyBytes.reserve(fKeyLength);
    fStep = StepKey;
    if (fKeyLength == 0)
        fStep = StepAddressList;
}

qint64 TRelayReader::take(const char *aData, qint64 aSize)
{
    qint64 used = 0;
    while (used < aSize && wanted() > 0) {
        const char *at = aData + used;
        const qint64 left = aSize - used;
        switch (fStep) {
        case StepAnswer:
        case StepUnused:
            used += fMessage.take(at, left);
            if (fMessage.failed())
                fStep = StepFailed;
            else if (fMessage.done() && fStep == StepAnswer)
                finishAnswer();
            else if (fMessage.done())
                fStep = StepKeyLength;
            break;
        case StepKeyLength:
            used += takeWord(at, left);
            if (fWordSize == int(sizeof fWord))
                finishKeyLength();
            break;
        case StepKey: {
            const qint64 n = qMin<qint64>(left, fKeyLength - fKeyBytes.size());
            fKeyBytes.append(at, int(n));
            used += n;
            if (fKeyBytes.size() == fKeyLength) {
                fKey = TCommonUtils::utf16ByteArrayToString(fKeyBytes);
                fKeyBytes = QByteArray();
                fStep = StepAddressList;
            }
            break;
        }
        case StepAck:
            // Any value will do.
            used += takeWord(at, left);
            if (fWordSize == int(sizeof fWord))
                fStep = StepDone;
            break;
        default:
            return used;
        }
    }
    return used;
}

} // namespace relix
