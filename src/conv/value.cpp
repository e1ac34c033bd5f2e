// Value conversion between the five value kinds, byte reversal, and the
// 32-bit float format with an 8-bit exponent byte.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "conv/conv.h"

namespace {

// Numbers parsed from a message never need more than this; a longer text is
// cut (its leading number has long since saturated or wrapped anyway).
constexpr size_t PARSE_MAX = 127;

// Rounds toward zero and keeps the low 64 bits of the integer; NaN and
// infinities give 0. Exact for every finite double.
uint64_t truncate_wrap(double x) {
    if (!std::isfinite(x)) return 0;
    double t = std::trunc(x);
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    if (t >= -two63 && t < two63) return static_cast<uint64_t>(static_cast<int64_t>(t));
    // |t| >= 2^63: it is a multiple of 2^11, so the residue and its complement
    // are exact.
    double r = std::fmod(t, two64);
    if (r < 0) r += two64;
    return static_cast<uint64_t>(r);
}

// Copies the text of a message value into buf (at most PARSE_MAX characters,
// never beyond the value's capacity) and terminates it.
void bounded_text(const void* msg, char (&buf)[PARSE_MAX + 1]) {
    buf[0] = '\0';
    const char* text = val_text(msg);
    if (!text) return;
    size_t n = strnlen(text, std::min<size_t>(val_text_max(msg), PARSE_MAX));
    std::memcpy(buf, text, n);
    buf[n] = '\0';
}

int64_t parse_integer(const void* msg) {
    char buf[PARSE_MAX + 1];
    bounded_text(msg, buf);
    return std::strtoll(buf, nullptr, 10);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the decimal number at the start of s (blanks, sign, digits with
// an optional point, an optional exponent), or 0 when there is none.
size_t decimal_prefix(const char* s) {
    size_t i = 0;
    while (std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (s[i] == '+' || s[i] == '-') ++i;
    size_t digits = 0;
    for (; is_digit(s[i]); ++i) ++digits;
    if (s[i] == '.')
        for (++i; is_digit(s[i]); ++i) ++digits;
    if (digits == 0) return 0;
    if (s[i] == 'e' || s[i] == 'E') {
        size_t j = i + 1;
        if (s[j] == '+' || s[j] == '-') ++j;
        if (is_digit(s[j])) {
            while (is_digit(s[j])) ++j;
            i = j;
        }
    }
    return i;
}

// strtod alone would also read hexadecimal numbers, infinities and NaNs; a
// message text counts only by its decimal number.
double parse_double(const void* msg) {
    char buf[PARSE_MAX + 1];
    bounded_text(msg, buf);
    const size_t n = decimal_prefix(buf);
    if (n == 0) return 0.0;
    buf[n] = '\0';
    return std::strtod(buf, nullptr);
}

// Writes a number's text into a message value: at most capacity - 1
// characters and a terminator, so nothing lands outside the buffer.
template <class T>
void put_number_text(TagValue* dst, const char* format, T v) {
    char* text = val_text(dst->bytes);
    uint16_t cap = val_text_max(dst->bytes);
    if (!text || cap == 0) return;
    auto res = fmt::format_to_n(text, cap - 1u, fmt::runtime(format), v);
    size_t n = res.out - text;
    text[n] = '\0';
    val_set_text_len(dst->bytes, static_cast<uint16_t>(n));
}

// Message to message: at most the destination's capacity characters, the
// rest of it filled with NULs (no terminator when the text fills it).
void copy_text(TagValue* dst, const void* src) {
    char* to = val_text(dst->bytes);
    uint16_t cap = val_text_max(dst->bytes);
    if (!to) return;
    const char* from = val_text(src);
    size_t n = from ? strnlen(from, val_text_max(src)) : 0;
    if (n > cap) n = cap;
    if (n) std::memmove(to, from, n);
    if (cap > n) std::memset(to + n, 0, cap - n);
    val_set_text_len(dst->bytes, static_cast<uint16_t>(n));
}

int16_t as_digital(bool b) { return b ? 1 : 0; }

}  // namespace

namespace {

bool is_value_kind(uint16_t kind) { return kind <= TT_LONG || tt_is_int64(kind); }

// An integer of any integer kind into dst: the low bits it keeps (wrapping,
// as the platform's narrower kinds always have), its truth, its number.
template <class I>
void integer_into(TagValue* dst, uint16_t dst_kind, I v) {
    void* d = dst->bytes;
    switch (dst_kind) {
    case TT_DIGITAL: val_set_i16(d, as_digital(v != 0)); break;
    case TT_ANALOG: val_set_i16(d, static_cast<int16_t>(v)); break;
    case TT_FLOAT: val_set_f64(d, static_cast<double>(v)); break;
    case TT_MESSAGE: put_number_text(dst, "{}", v); break;
    case TT_LONG: val_set_i32(d, static_cast<int32_t>(v)); break;
    case TT_INT64: val_set_i64(d, static_cast<int64_t>(v)); break;
    case TT_UINT64: val_set_u64(d, static_cast<uint64_t>(v)); break;
    default: break;
    }
}

uint64_t parse_unsigned(const void* msg) {
    char buf[PARSE_MAX + 1];
    bounded_text(msg, buf);
    const char* s = buf;
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    // strtoull would take "-1" as its complement.
    if (*s == '-') return static_cast<uint64_t>(std::strtoll(s, nullptr, 10));
    return std::strtoull(s, nullptr, 10);
}

}  // namespace

void conv_value_kinds(TagValue* dst, uint16_t dst_kind, const void* src, uint16_t src_kind) {
    if (!dst || !src || !is_value_kind(dst_kind) || !is_value_kind(src_kind)) return;
    void* d = dst->bytes;
    switch (src_kind) {
    case TT_DIGITAL:
    case TT_ANALOG: {
        int16_t v = val_i16(src);
        if (dst_kind == TT_DIGITAL && src_kind == TT_DIGITAL) val_set_i16(d, v);
        else integer_into(dst, dst_kind, v);
        break;
    }
    case TT_FLOAT: {
        double v = val_f64(src);
        switch (dst_kind) {
        case TT_DIGITAL: val_set_i16(d, as_digital(v != 0.0 || std::isnan(v))); break;
        case TT_ANALOG: val_set_i16(d, static_cast<int16_t>(truncate_wrap(v))); break;
        case TT_FLOAT: val_set_f64(d, v); break;
        case TT_MESSAGE: put_number_text(dst, "{:.6f}", v); break;
        case TT_LONG: val_set_i32(d, static_cast<int32_t>(truncate_wrap(v))); break;
        case TT_INT64: val_set_i64(d, static_cast<int64_t>(truncate_wrap(v))); break;
        case TT_UINT64: val_set_u64(d, truncate_wrap(v)); break;
        }
        break;
    }
    case TT_MESSAGE:
        switch (dst_kind) {
        case TT_DIGITAL:
            val_set_i16(d, as_digital(static_cast<int16_t>(parse_integer(src)) != 0));
            break;
        case TT_ANALOG: val_set_i16(d, static_cast<int16_t>(parse_integer(src))); break;
        case TT_FLOAT: val_set_f64(d, parse_double(src)); break;
        case TT_MESSAGE: copy_text(dst, src); break;
        case TT_LONG: val_set_i32(d, static_cast<int32_t>(parse_integer(src))); break;
        case TT_INT64: val_set_i64(d, parse_integer(src)); break;
        case TT_UINT64: val_set_u64(d, parse_unsigned(src)); break;
        }
        break;
    case TT_LONG: integer_into(dst, dst_kind, val_i32(src)); break;
    case TT_INT64: integer_into(dst, dst_kind, val_i64(src)); break;
    case TT_UINT64: integer_into(dst, dst_kind, val_u64(src)); break;
    }
}

void conv_value(ConvContext& cx, const void* src, uint16_t src_kind, TagValue* dst, uint16_t dst_kind) {
    if (!dst) return;
    if (dst_kind == TT_MESSAGE) {
        char* text = cx.text;
        text[0] = '\0';
        val_set_text(dst->bytes, text, CONV_TEXT_SIZE, 0);
    }
    conv_value_kinds(dst, dst_kind, src, src_kind);
    if (dst_kind == TT_MESSAGE)
        val_set_text_len(dst->bytes, static_cast<uint16_t>(strnlen(cx.text, CONV_TEXT_SIZE)));
}

void conv_reverse_bytes(uint8_t* buf, int n) {
    for (int i = 0, j = n - 1; i < j; ++i, --j) std::swap(buf[i], buf[j]);
}

double conv_exp8_to_double(uint32_t a) {
    if (a == 0 || a == 0x80000000u) return 0.0;
    auto e = static_cast<int8_t>(a >> 24);
    uint64_t exponent = static_cast<uint64_t>(e + 1022) & 0x7FF;
    uint64_t sign = 0;
    uint32_t m = a;
    if (a & 0x00800000u) {
        sign = 1;
        m = 0u - (a | 0xFF000000u);
        // M = -2^23 is -1.0 x 2^e: one binary exponent more than its magnitude bits say.
        if (m & 0x00800000u) exponent = (exponent + 1) & 0x7FF;
    }
    uint64_t fraction = static_cast<uint64_t>(m & 0x003FFFFFu) << 30;
    uint64_t bits = (sign << 63) | (exponent << 52) | fraction;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

uint32_t conv_double_to_exp8(double x) {
    if (x == 0.0) return 0x80000000u;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    auto field = static_cast<uint32_t>((bits >> 52) & 0x7FF);
    uint32_t e = (field - 1022u) & 0xFF;
    auto top = static_cast<uint32_t>((bits >> 30) & 0x003FFFFFu);
    uint32_t m = 0x00400000u + top;
    if (bits >> 63) {
        if (top == 0) {
            m = 0x00800000u;  // -2^23: -1.0 x 2^e, one exponent step down
            e = (e - 1) & 0xFF;
        } else {
            m = (0u - m) & 0x00FFFFFFu;
        }
    }
    return (e << 24) | m;
}
