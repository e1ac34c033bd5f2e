// The codec functions the data type table names: decoders (decode.cpp),
// encoders and field encoders (encode.cpp). Several rows share one.
#pragma once

#include "conv/dtype.h"

namespace conv_codec {

// The macro gives the decoders one signature, so that a table row can hold a pointer to any of
// them. A decoder reads raw without a length, so the caller must first check that the item's
// extent lies inside the data.
#define CONV_DECODER(name) void name(const DtypeIo& io, TagValue* out, const uint8_t* raw)
CONV_DECODER(dec_bit);
CONV_DECODER(dec_low_byte);
CONV_DECODER(dec_high_byte);
CONV_DECODER(dec_word);
CONV_DECODER(dec_long);
CONV_DECODER(dec_double);
CONV_DECODER(dec_string);
CONV_DECODER(dec_float);
CONV_DECODER(dec_float_exp8);
CONV_DECODER(dec_bcd_word);
CONV_DECODER(dec_byte);
CONV_DECODER(dec_decade);
CONV_DECODER(dec_word14);
CONV_DECODER(dec_signed_field);
CONV_DECODER(dec_long_swapped);
CONV_DECODER(dec_float_swapped);
CONV_DECODER(dec_fixed_1_14);
CONV_DECODER(dec_bcd_byte);
CONV_DECODER(dec_bcd_long);
CONV_DECODER(dec_seconds);
CONV_DECODER(dec_time);
CONV_DECODER(dec_number_int);
CONV_DECODER(dec_number_f64);
#undef CONV_DECODER

// Encoders take the device bytes first and the tag value second, the reverse of the decoders. Rows
// may share one: word14 and signed_field are written by enc_word like a plain word.
#define CONV_ENCODER(name) void name(const DtypeIo& io, uint8_t* raw, const TagValue& value)
CONV_ENCODER(enc_bit);
CONV_ENCODER(enc_low_byte);
CONV_ENCODER(enc_high_byte);
CONV_ENCODER(enc_word);
CONV_ENCODER(enc_long);
CONV_ENCODER(enc_double);
CONV_ENCODER(enc_string);
CONV_ENCODER(enc_float);
CONV_ENCODER(enc_float_exp8);
CONV_ENCODER(enc_bcd_word);
CONV_ENCODER(enc_byte);
CONV_ENCODER(enc_decade);
CONV_ENCODER(enc_long_swapped);
CONV_ENCODER(enc_float_swapped);
CONV_ENCODER(enc_fixed_1_14);
CONV_ENCODER(enc_bcd_byte);
CONV_ENCODER(enc_bcd_long);
CONV_ENCODER(enc_seconds);
CONV_ENCODER(enc_time);
CONV_ENCODER(enc_number_int);
CONV_ENCODER(enc_number_f64);
#undef CONV_ENCODER

// Field encoders write to an untyped destination and take a number u besides. Rows such as string,
// bcd_long and the date/time types hold nullptr instead, so a caller has to test the pointer
// before using it.
#define CONV_FIELD(name) int name(const DtypeIo& io, void* out, const TagValue* value, unsigned u)
CONV_FIELD(fld_bit);
CONV_FIELD(fld_byte);
CONV_FIELD(fld_word);
CONV_FIELD(fld_long);
CONV_FIELD(fld_double);
CONV_FIELD(fld_float);
CONV_FIELD(fld_float_exp8);
CONV_FIELD(fld_bcd_word);
CONV_FIELD(fld_decade);
CONV_FIELD(fld_bcd_byte);
CONV_FIELD(fld_seconds);
#undef CONV_FIELD

}  // namespace conv_codec
