// `tesmora-ct types`: every device data type of the table with its width,
// byte layout, signedness, range and an example. What can be measured is
// measured: each row's own decoder is fed bytes of a Modbus-like data set
// (2-byte units) and what it makes of them is the column. Types that are no
// plain number carry a note of their own.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "commands.h"
#include "conv/conv.h"
#include "conv/dtype.h"
#include "conv/records.h"
#include "kernel/directory.h"

namespace {

// One line of the table, as text.
struct TypeLine {
    std::string code, name, bytes, layout_msb, layout_lsb, sign, range, example;
};

// What the bytes cannot tell of a type that is no plain number.
struct TypeNote {
    uint16_t code;
    const char* bytes;
    const char* layout;  // null: measured (a text)
    const char* sign;
    const char* range;
    // Example bytes (msb_first) to decode, and the item's bit_or_length;
    // null: the note's own example text.
    const char* example_hex;
    uint16_t bit_or_length;
    const char* example;
};

constexpr TypeNote NOTES[] = {
    {DTYPE_BIT, "1 bit", "bit `bit` of its unit", "no", "0 .. 1", "00 04", 2, nullptr},
    {DTYPE_STRING, "`length`", nullptr, "—", "text of `length` bytes", "41 42 43 00", 4,
     nullptr},
    {DTYPE_FLOAT_EXP8, "4", "AB CD: A exponent (two's complement), B..D mantissa", "yes", "±1.7e+38", "01 40 00 00",
     0, nullptr},
    {DTYPE_DECADE, "2", "AB: the top two bits of A choose a power of ten", "no", "1, 10, 100, 1000", "80 00", 0,
     nullptr},
    {DTYPE_WORD14, "2", "AB: the low 14 bits", "no", "0 .. 16383", "ff ff", 0, nullptr},
    {DTYPE_SIGNED_FIELD, "2", "AB: the bits up to `bit`, `bit` the sign", "yes", "-2^`bit` .. 2^`bit` - 1",
     "00 ff", 7, nullptr},
    {DTYPE_FIXED_1_14, "2", "AB: sign bit, one integer bit, 14 fraction bits", "yes", "-1.99994 .. 1.99994",
     "60 00", 0, nullptr},
    {DTYPE_SECONDS, "4", "ABCD: seconds since 1970 (a message tag shows date and time)", "no",
     "1980-01-01 .. 2038-01-19", nullptr, 0, "—"},
};
constexpr const char* TIME_NOTE = "date and time in the layout TIM{} of the message files";

const TypeNote* note_of(uint16_t code) {
    for (const TypeNote& n : NOTES)
        if (n.code == code) return &n;
    return nullptr;
}

// A row's decoder on its own, with a data set of 2-byte units in either byte order.
struct Probe {
    ConvContext cx;
    DataSet ds{};
    ItemDef item{};
    uint8_t header[8] = {};
    char text[64] = {};
    std::vector<DataSet*> sets{&ds};

    Probe(const DtypeRow& row, bool msb_first, uint16_t bit_or_length = 0) {
        cx.data_sets = &sets;
        const uint16_t control = static_cast<uint16_t>((2u << 12) | CTL_BITS_FROM_LSB | (msb_first ? CTL_MSB_FIRST : 0));
        header[0] = static_cast<uint8_t>(control);
        header[1] = static_cast<uint8_t>(control >> 8);
        ds.msg.data = header;
        ds.msg.length = sizeof header;
        ds.msg.capacity = sizeof header;
        ds.unit_size = 2;
        ds.msb_first = msb_first;
        item.data_type = static_cast<uint8_t>(row.code);
        item.tag_type = row.kind;
        item.bit_or_length = bit_or_length;
        item.bit_desc = row.bit_desc;
        item.text = text;
        item.text_size = sizeof text - 1;
    }
    TagValue decode(const DtypeRow& row, const std::vector<uint8_t>& raw) {
        TagValue v{};
        if (item.tag_type == TT_MESSAGE) val_set_text(v.bytes, text, item.text_size, 0);
        ConvFault fault;
        row.decode(DtypeIo{cx, &ds, &item, fault}, &v, raw.data());
        return v;
    }
};

bool is_float32(const DtypeRow& row) { return row.kind == TT_FLOAT && row.bytes == 4; }

// A decoded plain number as its bits: the integer, or the IEEE pattern.
// The kernel's own view of the value, so that every tag type a row may name
// is read as the faces read it.
uint64_t bits_of(const DtypeRow& row, const TagValue& v) {
    return std::visit(
        [&](const auto& x) -> uint64_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_integral_v<T>) {
                return static_cast<uint64_t>(x);
            } else if constexpr (std::is_same_v<T, double>) {
                if (is_float32(row)) {
                    const auto f = static_cast<float>(x);
                    uint32_t b;
                    std::memcpy(&b, &f, sizeof b);
                    return b;
                }
                uint64_t b;
                std::memcpy(&b, &x, sizeof b);
                return b;
            } else {
                return 0;
            }
        },
        kn_slot_value(row.kind, v.bytes));
}

std::string value_text(const DtypeRow& row, const TagValue& v) {
    if (row.kind == TT_MESSAGE) {
        const char* t = val_text(v.bytes);
        return fmt::format("\"{}\"", t ? std::string(t, strnlen(t, val_text_len(v.bytes))) : std::string());
    }
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, double>) {
                // A 32-bit float as the shortest decimal that reads back to it.
                return is_float32(row) ? fmt::format("{}", static_cast<float>(x)) : fmt::format("{}", x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return "?";
            } else {
                return fmt::format("{}", x);
            }
        },
        kn_slot_value(row.kind, v.bytes));
}

std::string hex(const std::vector<uint8_t>& raw) {
    std::string s;
    for (uint8_t b : raw) s += fmt::format("{}{:02x}", s.empty() ? "" : " ", b);
    return s;
}

// Where each byte of the raw form lands in the number: its place counted from
// the least significant (base 256, or 100 for BCD digits), or -1 when the
// decoder ignores it. Empty when the bytes do not make a positional number.
// The bytes an item of the row reaches in 2-byte units.
unsigned probe_bytes(const DtypeRow& row) {
    return row.shape == DtShape::unit_byte && row.bytes < 2 ? 2u : row.bytes;
}

std::vector<int> places(const DtypeRow& row, bool msb_first) {
    Probe p(row, msb_first);
    const uint64_t base = row.bcd_digits ? 100 : 256;
    const unsigned width = probe_bytes(row);
    std::vector<int> out(width, -1);
    std::vector<bool> taken(width, false);
    for (unsigned i = 0; i < width; ++i) {
        std::vector<uint8_t> raw(width, 0);
        raw[i] = 1;
        const uint64_t v = bits_of(row, p.decode(row, raw));
        if (v == 0) continue;
        uint64_t power = 1;
        int k = 0;
        while (power < v && k < 8) {
            power *= base;
            ++k;
        }
        if (power != v || taken[static_cast<size_t>(k)]) return {};
        taken[static_cast<size_t>(k)] = true;
        out[i] = k;
    }
    return out;
}

int used_bytes(const std::vector<int>& at) {
    int n = 0;
    for (int k : at) n += k >= 0;
    return n;
}

// "ABCD": A the most significant byte; "." a byte the type does not read.
std::string layout_text(const std::vector<int>& at) {
    const int n = used_bytes(at);
    std::string s;
    for (int k : at) s += k < 0 ? '.' : static_cast<char>('A' + (n - 1 - k));
    return s;
}

// The raw form of a number given as its bytes from the least significant.
std::vector<uint8_t> raw_of(const std::vector<int>& at, const std::vector<uint8_t>& value_bytes) {
    std::vector<uint8_t> raw(at.size(), 0);
    for (size_t i = 0; i < at.size(); ++i)
        if (at[i] >= 0 && static_cast<size_t>(at[i]) < value_bytes.size()) raw[i] = value_bytes[static_cast<size_t>(at[i])];
    return raw;
}

std::vector<uint8_t> le_bytes(uint64_t v, int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i, v >>= 8) b.push_back(static_cast<uint8_t>(v));
    return b;
}

std::vector<uint8_t> bcd_bytes(uint64_t v, int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i, v /= 100) b.push_back(static_cast<uint8_t>((v % 10) | ((v / 10 % 10) << 4)));
    return b;
}

// The columns of a plain number, measured through its decoder.
std::optional<TypeLine> measured(const DtypeRow& row) {
    const std::vector<int> msb = places(row, true), lsb = places(row, false);
    if (msb.empty() || lsb.empty() || used_bytes(msb) == 0) return std::nullopt;
    const int n = used_bytes(msb);
    Probe p(row, true);
    TypeLine line;
    line.bytes = fmt::format("{}", row.bytes);
    line.layout_msb = layout_text(msb);
    line.layout_lsb = layout_text(lsb);
    auto decoded = [&](const std::vector<uint8_t>& value_bytes) {
        return value_text(row, p.decode(row, raw_of(msb, value_bytes)));
    };
    auto example = [&](const std::vector<uint8_t>& value_bytes) {
        const std::vector<uint8_t> raw = raw_of(msb, value_bytes);
        return fmt::format("{} → {}", hex(raw), value_text(row, p.decode(row, raw)));
    };
    if (row.kind == TT_FLOAT) {
        line.sign = "yes";
        if (n == 4) {
            const float big = 3.4028235e38f, sample = 231.6f;
            uint32_t b, s;
            std::memcpy(&b, &big, sizeof b);
            std::memcpy(&s, &sample, sizeof s);
            line.range = fmt::format("±{} (IEEE 754 binary32)", decoded(le_bytes(b, 4)));
            line.example = example(le_bytes(s, 4));
        } else {
            const double big = 1.7976931348623157e308, sample = 231.6;
            uint64_t b, s;
            std::memcpy(&b, &big, sizeof b);
            std::memcpy(&s, &sample, sizeof s);
            line.range = fmt::format("±{} (IEEE 754 binary64)", decoded(le_bytes(b, 8)));
            line.example = example(le_bytes(s, 8));
        }
        return line;
    }
    if (row.bcd_digits) {
        line.sign = "no";
        uint64_t top = 1;
        for (int i = 0; i < 2 * n; ++i) top *= 10;
        line.range = fmt::format("0 .. {} (BCD)", decoded(bcd_bytes(top - 1, n)));
        line.example = example(bcd_bytes(12345678 % top, n));
        return line;
    }
    const std::vector<uint8_t> ones(static_cast<size_t>(n), 0xFF);
    const bool is_signed = decoded(ones).front() == '-';
    line.sign = is_signed ? "yes" : "no";
    std::vector<uint8_t> lo(static_cast<size_t>(n), 0), hi = ones;
    if (is_signed) {
        lo.back() = 0x80;
        hi.back() = 0x7F;
    }
    line.range = fmt::format("{} .. {}", decoded(lo), decoded(hi));
    // A value that tells the byte order: the top byte differs from the rest.
    static constexpr uint8_t sample[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    std::vector<uint8_t> s(sample, sample + n);
    if (!is_signed) s.back() = 0xC2;
    else s.back() = 0xF2;
    line.example = example(s);
    return line;
}

std::vector<uint8_t> parse_hex(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

TypeLine noted(const DtypeRow& row, const TypeNote& n) {
    TypeLine line{"", "", n.bytes, n.layout ? n.layout : "", n.layout ? n.layout : "", n.sign, n.range,
                  n.example ? n.example : ""};
    if (!n.layout) {
        // A text's characters as the decoder takes them from "ABCDEFGH" in each byte order.
        const std::vector<uint8_t> raw{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0};
        for (auto [msb, out] : {std::pair{true, &line.layout_msb}, std::pair{false, &line.layout_lsb}}) {
            Probe p(row, msb, 8);
            const std::string text = value_text(row, p.decode(row, raw));
            *out = text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
        }
    }
    if (n.example_hex) {
        Probe p(row, true, n.bit_or_length);
        const std::vector<uint8_t> raw = parse_hex(n.example_hex);
        std::vector<uint8_t> padded = raw;
        padded.resize(std::max<size_t>(raw.size(), 8), 0);
        line.example = fmt::format("{}{} → {}", hex(raw),
                                   n.bit_or_length ? fmt::format(" (`bit`/`length` {})", n.bit_or_length) : "",
                                   value_text(row, p.decode(row, padded)));
    }
    return line;
}

std::vector<TypeLine> type_lines() {
    std::vector<TypeLine> lines;
    for (uint16_t code = 1; code < DTYPE_COUNT; ++code) {
        const DtypeRow& row = CONV_DTYPES[code];
        std::optional<TypeLine> line;
        if (const TypeNote* n = note_of(code))
            line = noted(row, *n);
        else if (row.time_layout >= 0)
            line = TypeLine{"", "", "layout", fmt::format(TIME_NOTE, row.time_layout),
                            fmt::format(TIME_NOTE, row.time_layout), "—", "1980-01-01 ..", "—"};
        else if (row.plain || row.shape == DtShape::fixed || row.shape == DtShape::unit_byte)
            line = measured(row);
        if (!line) line = TypeLine{"", "", fmt::format("{}", row.bytes), "?", "?", "?", "?", "?"};
        line->code = fmt::format("{}", code);
        line->name = row.name;
        lines.push_back(*line);
    }
    return lines;
}

}  // namespace

int cmd_types(const TypesOptions& opt, std::ostream& out) {
    const std::vector<TypeLine> lines = type_lines();
    const TypeLine head{"Code", "Name", "Bytes", "Layout (msb_first)", "Layout (lsb_first)", "Signed", "Range",
                        "Example (msb_first bytes → value)"};
    auto cells = [](const TypeLine& l) {
        return std::vector<std::string>{l.code, l.name, l.bytes, l.layout_msb, l.layout_lsb, l.sign, l.range, l.example};
    };
    if (opt.markdown) {
        auto row = [&](const TypeLine& l) {
            std::string s = "|";
            for (const std::string& c : cells(l)) s += " " + c + " |";
            return s + "\n";
        };
        out << row(head) << "|---|---|---|---|---|---|---|---|\n";
        for (const TypeLine& l : lines) out << row(l);
        return 0;
    }
    std::vector<size_t> width(8, 0);
    auto chars = [](const std::string& s) {
        size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    for (const TypeLine& l : lines)
        for (size_t i = 0; i < 8; ++i) width[i] = std::max(width[i], chars(cells(l)[i]));
    for (size_t i = 0; i < 8; ++i) width[i] = std::max(width[i], chars(cells(head)[i]));
    auto print = [&](const TypeLine& l) {
        const std::vector<std::string> c = cells(l);
        std::string s;
        for (size_t i = 0; i < 8; ++i) {
            s += c[i];
            if (i + 1 < 8) s += std::string(width[i] - chars(c[i]) + 2, ' ');
        }
        out << s << "\n";
    };
    print(head);
    for (const TypeLine& l : lines) print(l);
    return 0;
}
