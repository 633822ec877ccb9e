// Field encoders: how one entity property is written to the bit stream, the
// mirror of demo::Decode for every decoder kind.
//
// Encode(d, v, w) writes what Decode(d, ...) reads back as v, up to the
// decoder's precision (quantized floats, coordinates and bit-counted angles
// snap to the nearest value the encoding can carry). Values of the wrong
// type are converted where that is meaningful (an integer for a float) and
// otherwise written as zero. Stateless; thread-safe.
#pragma once

#include "bit_writer.h"
#include "demo/field_decoder.h"
#include "demo/value.h"

namespace korvane::forge {

void Encode(const demo::Decoder& d, const demo::Value& v, BitWriter& w);

// The value a quantized float of `q` decodes to when the encoder is given v.
float QuantizedRoundTrip(const demo::QuantizedFloat& q, float v);

}  // namespace korvane::forge
