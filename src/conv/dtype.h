// The device data types: one constant row per code, which every property
// look-up of a type (width, bit description, value kind, compare class,
// name) and the one decoder and encoder go by. A new type is one row in
// dtype.cpp and its codec functions (conv/codec.h).
#pragma once

#include <cstdint>

#include "conv/context.h"
#include "conv/records.h"

// The codes the table holds: 1..DTYPE_MAX; row 0 is no type.
constexpr uint16_t DTYPE_COUNT = DTYPE_MAX + 1;

// How far an item reaches from its first byte.
enum class DtShape : uint8_t {
    fixed,      // `bytes` at any unit size
    bit,        // one bit: of a byte, or of its 2- or 4-byte unit
    unit_byte,  // `bytes`, or its whole 2-byte unit on larger units
    text,       // bit_or_length characters: bytes on byte units, else whole units
    time,       // a date/time layout of bit_or_length bytes in whole units
};

// How an item is compared between two copies of a block.
enum class DtCompare : uint8_t {
    bytes,      // the bytes it reaches, whatever the device's conventions
    bit,        // its bit
    low_byte,   // the low byte of its 16-bit unit
    high_byte,  // the high byte of its 16-bit unit
    float64,    // as numbers; NaN on either side counts as unchanged
    field,      // its whole units, when it fills one
};

// The units an exception write of an item announces.
enum class DtWriteUnits : uint8_t {
    refused,  // the type cannot be written on its own
    one,      // one unit
    bytes,    // `bytes` bytes in units of the data set's size
    none,     // no unit count (a string)
    field,    // bit_or_length bytes in units of the data set's size
};

// The order of a multi-byte number's bytes in device memory, as Modbus users
// name it: the letters are the value's bytes from the most significant (A),
// in the order the device holds them. The device's own byte order within a
// unit (the data set's byte order) is undone first, so on a Modbus data set
// the letters name the bytes of the registers in address order, each
// register high byte first, whether it is read high or low byte first.
enum class DtOrder : uint8_t {
    none,      // not a multi-byte number of its own order (the platform's types)
    abcd,      // ABCD / ABCDEFGH: most significant word and byte first
    cdab,      // CDAB / GHEFCDAB: words reversed
    badc,      // BADCFEHG: bytes of each word swapped
    dcba,      // DCBA / HGFEDCBA: all bytes reversed
};

// What kind of integer a row holds, for its range.
enum class DtInt : uint8_t { none, signed_, unsigned_ };

// What a codec function works with.
struct DtypeIo {
    const ConvContext& cx;
    const DataSet* ds;
    const ItemDef* item;
    ConvFault& fault;
};

// Decodes raw into out. Encoders get the tag value already taken as the
// row's value kind (a text row: nothing; a date/time row: the time count);
// a field encoder gets null when the value could not be taken.
using DtDecode = void (*)(const DtypeIo& io, TagValue* out, const uint8_t* raw);
using DtEncode = void (*)(const DtypeIo& io, uint8_t* raw, const TagValue& value);
using DtEncodeField = int (*)(const DtypeIo& io, void* out, const TagValue* value, unsigned unit_size);

struct DtypeRow {
    uint16_t code;
    const char* name;       // readable name: lower case, as configurations write it
    uint8_t bytes;          // width in bytes (a bit: 0)
    DtShape shape;
    uint16_t bit_desc;      // an item's first bit description (a bit: plus its bit number)
    uint16_t kind;          // value kind: TT_DIGITAL, TT_ANALOG, TT_LONG, TT_FLOAT, TT_MESSAGE (text), TT_INT64, TT_UINT64
    DtCompare compare;
    int8_t time_layout;     // the date/time layout it is written in, or -1
    bool time_text;         // a message tag holds it as a date and time text
    uint8_t bcd_digits;     // BCD digits, or 0
    bool plain;             // a plain number of `bytes` bytes (binary, BCD, IEEE), as device memory holds it
    DtWriteUnits write_units;
    DtDecode decode;
    DtEncode encode;
    DtEncodeField encode_field;  // null: it cannot be written as a field
    DtOrder order = DtOrder::none;
    DtInt integer = DtInt::none;  // an integer of `bytes` bytes: its range
};

// The range of an integer row (none: 0, 0).
struct DtRange {
    int64_t min;
    uint64_t max;
};
constexpr DtRange conv_dtype_range(const DtypeRow& r) {
    if (r.integer == DtInt::none || r.bytes == 0 || r.bytes > 8) return {0, 0};
    const unsigned bits = 8u * r.bytes;
    if (r.integer == DtInt::unsigned_) return {0, bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1};
    const uint64_t top = uint64_t{1} << (bits - 1);
    return {static_cast<int64_t>(0 - top), top - 1};
}

extern const DtypeRow CONV_DTYPES[DTYPE_COUNT];

// The row of a code; null for 0 and codes beyond the table.
inline const DtypeRow* conv_dtype(uint16_t code) {
    return code >= 1 && code < DTYPE_COUNT ? &CONV_DTYPES[code] : nullptr;
}

inline bool conv_dtype_is_time(uint16_t code) {
    const DtypeRow* r = conv_dtype(code);
    return r && r->time_layout >= 0;
}
