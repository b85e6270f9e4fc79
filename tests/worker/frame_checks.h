#pragma once
// What the worker tests hold decoded pictures to, with the test Viewer's
// frame decoder.

#include "frame_decoder.h"

namespace kolvo::test {

using kolvo::viewer::FrameDecoder;
using kolvo::viewer::FrameRecord;
using kolvo::viewer::PsnrIdentical;

// Screen content through VP8 at the encoder's levels stays above this.
constexpr double kMinPsnr = 30.0;

} // namespace kolvo::test
