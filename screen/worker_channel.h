#pragma once
// The worker channel: one local connection per channel between the service's
// screen relay and the worker, bare big-endian int32 words and
// length-prefixed byte blocks, no handshake. The first word the service
// writes chooses the kind. These are its codes and bounds, named once.

#include <QByteArray>

#include <cstdint>

class TMySocketBase;

namespace TWorkerChannel {

// First word, service to worker.
enum Kind : int32_t {
    KindScreen = 3,
    KindInput = 4,
    KindTermSessionInfo = 5,
};

// Screen channel, worker to service.
enum ScreenPacket : int32_t {
    PacketIdle = 0,    // no frame within IdleWaitMs
    PacketFrame = 1,   // frame records
    PacketData = 2,    // a message for the Viewer (fDataQueue)
    PacketMessage = 3, // a message for the service (fMsgQueue)
};

// Input channel, service to worker.
enum InputCode : int32_t {
    InputRecords = 1,
    InputData = 2,
    InputMessage = 3,
    InputKeepAlive = 7,
};

// The two records that open a screen channel (settings, Viewer version).
constexpr int32_t MaxOpeningRecordBytes = 1 << 20;
// Input records of one code-1 packet.
constexpr int32_t MaxInputRecordBytes = 1 << 20;
// One message of codes 2 and 3.
constexpr int32_t MaxMessageBytes = 16 << 20;

// How long the screen channel waits for a frame before it writes PacketIdle.
constexpr int IdleWaitMs = 500;
// The pause between starting the capture and the first round.
constexpr int StartPauseMs = 200;
// An input channel looks this often for its screen channel's session...
constexpr int SessionLookups = 6;
// ... this long apart, and pauses once more after the last failed look.
constexpr int SessionLookupPauseMs = 500;
// Longest single sleep of a channel thread, so a stopping worker is not held.
constexpr int WaitSliceMs = 50;

// What the worker reads from the service. Each reader takes its words and
// blocks from the socket's buffer, refuses a length out of bounds before
// anything is read, and writes the echo that the packet asks for; false
// ends the channel.

// The opening of a screen channel, after the kind word.
struct TScreenOpening
{
    int32_t controlSessionId = 0;
    QByteArray config;  // the screen settings record
    QByteArray version; // the Viewer's version record
    bool useZstd = false;
    bool vpxAllowed = false;
};
bool readScreenOpening(TMySocketBase &socket, TScreenOpening &out);

// One packet of an input channel. What it carries: nothing (an empty
// block, a keep-alive already answered, an unknown code), input records
// (code InputRecords) or a message's text (InputData, InputMessage).
enum class TInputPacket { Nothing, Records, Message };
bool readInputPacket(TMySocketBase &socket, int32_t &code, QByteArray &bytes, TInputPacket &kind);

} // namespace TWorkerChannel
