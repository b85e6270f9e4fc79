// Record text form: the cost of a message round trip and of refusing hostile
// texts (deep nesting, a flood of tiny elements, a flood of attributes).

#include "common/my_message.h"

#include <benchmark/benchmark.h>

namespace {

void BM_MessageRoundTrip(benchmark::State &state)
{
    TMyMessage msg;
    msg.code = 20;
    msg.string_param = QStringLiteral("status");
    // A payload of range(0) copies of one byte: 64 B, 64 KiB or 1 MiB.
    msg.data = QByteArray(static_cast<int>(state.range(0)), '\x5a');
    for (auto _ : state) {
        // Both directions on each pass: serialize into a new text, then parse it into a new
        // message.
        QByteArray text;
        msg.serialize(text);
        TMyMessage back;
        back.unSerialize(text);
        benchmark::DoNotOptimize(back.data.size());
    }
    // Counts payload bytes only, not the larger serialized text.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MessageRoundTrip)->Arg(64)->Arg(64 * 1024)->Arg(1024 * 1024);

QByteArray messageText(int dataSize)
{
    TMyMessage msg;
    msg.code = 20;
    msg.data = QByteArray(dataSize, '\x5a');
    QByteArray text;
    msg.serialize(text);
    return text;
}

// The bounded parse against Qt's DOM parser alone: the price of the guard.
void BM_ParseBounded(benchmark::State &state)
{
    // The text is built once, outside the timing, so only the parse is measured.
    const QByteArray text = messageText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QDomDocument doc;
        benchmark::DoNotOptimize(TMyXmlBase::parseBounded(text, doc));
    }
    // Here the text size is counted, so the bounded parse and the plain DOM parse report
    // comparable throughput.
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseBounded)->Arg(64)->Arg(1024 * 1024);

void BM_ParseDomOnly(benchmark::State &state)
{
    const QByteArray text = messageText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QDomDocument doc;
        benchmark::DoNotOptimize(doc.setContent(text));
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseDomOnly)->Arg(64)->Arg(1024 * 1024);

QByteArray hostile(int kind)
{
    // 10 * 1024 * 1024 = 10,485,760 bytes; each case appends until it reaches this size.
    const int size = 10 * 1024 * 1024;
    QByteArray text;
    text.reserve(size + 64);
    switch (kind) {
    case 0:
        // Only opening tags, about 3.5 million of them at 3 bytes each, nested and never closed.
        while (text.size() < size)
            text += "<a>";
        break;
    case 1:
        text = "<r>";
        // About 2.6 million empty elements of 4 bytes each under one root.
        while (text.size() < size)
            text += "<x/>";
        text += "</r>";
        break;
    default:
        text = "<r><x";
        // The attribute names a0, a1, ... grow longer as k grows, so the single element ends up
        // with nearly a million attributes.
        for (int k = 0; text.size() < size; ++k)
            text += " a" + QByteArray::number(k) + "=''";
        text += "/></r>";
        break;
    }
    return text;
}

void BM_HostileTenMegabytes(benchmark::State &state)
{
    const QByteArray text = hostile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TMyMessage msg;
        // The result is not inspected; the benchmark times only how long unSerialize takes on the
        // text.
        msg.unSerialize(text);
        benchmark::DoNotOptimize(msg.code);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
// 0 deep nesting, 1 tiny elements, 2 attributes on one element.
BENCHMARK(BM_HostileTenMegabytes)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
