// Items against their data sets. The task places an item by its offset, its
// data type and, for the elements of an array after the first, by how wide
// an element is in the data set's units (the fitting the data set's answer
// makes); an item that ends beyond the data set would fail only at its first
// read or write, so the description is refused here instead.
#include "fit.h"

#include <fmt/format.h>

#include "conv/conv.h"
#include "config/items.h"
#include "conv/dtype.h"
#include "conv/dtype_names.h"
#include "conv/layout.h"
#include "conv/records.h"
#include "describe/toml_read.h"
#include "imx/ds.h"
#include "imx/records.h"
#include "partners.h"

namespace {

// A data set as the description gives it.
struct SetSize {
    std::string server;      // what serves it, for the message
    unsigned unit = 2;       // bytes per unit, 0 for bit units
    uint32_t start = 0;
    uint32_t count = 0;
    bool bits_from_one = false;
};

std::optional<SetSize> data_set_of(const AppDescription& app, const std::string& mailbox, const std::string& name) {
    for (const PartnerConfig& p : app.partners) {
        if (p.mailbox != mailbox) continue;
        for (const PartnerDataSet& ds : p.data_sets)
            if (ds.name == name)
                return SetSize{"partner " + p.task_name, ds.unit_size, ds.start, ds.unit_count,
                               (ds.control & CTL_BITS_FROM_ONE) != 0};
    }
    for (const MbConfig& c : app.modbus) {
        if (c.mailbox != mailbox) continue;
        for (const MbServer& s : c.servers)
            for (const MbDataSet& ds : s.data_sets)
                if (ds.name == name)
                    return SetSize{"Modbus task " + c.task_name + ", server " + s.name, mb_unit_size(ds), ds.start,
                                   ds.count, false};
    }
    return std::nullopt;
}

// Elements from `ref` to the end of its array (1 for a plain tag).
uint32_t remaining_of(const AppDescription& app, TagRef ref) {
    for (const TagDecl& d : app.tags)
        if (d.ref.type == ref.type && ref.index >= d.ref.index && ref.index < d.ref.index + d.count)
            return d.ref.index + d.count - ref.index;
    return 1;
}

// First and last unit element k of an item covers, as the task places it,
// offsets counting from `base` (the data set's start with address mode 1,
// else 0); nullopt when that is known only when the task runs (date and time
// layouts).
std::optional<std::pair<uint32_t, uint32_t>> element_units(const CtItemRecord& r, uint32_t k, const SetSize& ds,
                                                           uint32_t base) {
    const uint16_t code = r.data_type;
    if (conv_dtype_is_time(code)) return std::nullopt;
    const bool bit = code == DTYPE_BIT;
    ItemDef item{};
    item.data_type = code;
    item.bit_or_length = static_cast<uint16_t>(bit ? r.bit_or_length + k : r.bit_or_length);
    const uint32_t offset = r.offset;
    const unsigned u = ds.unit;
    const uint32_t bytes = conv_item_extent(&item, u);
    if (u == 0) {
        // Bit units: elements follow each other; a wider item takes whole bytes
        // from the one its bit lies in.
        const uint32_t at = offset + k;
        if (bit || at < base) return std::pair{at, at};
        return std::pair{at, base + ((at - base) / 8 + bytes) * 8 - 1};
    }
    if (bit) {
        // A bit past its unit moves into the unit it lies in.
        const uint32_t n = item.bit_or_length, per = u * 8;
        const uint32_t b1 = ds.bits_from_one ? 1 : 0;
        const uint32_t at = n < per + b1 ? offset : offset + (n - b1) / per;
        return std::pair{at, at};
    }
    const int wide = conv_unit_of_bit_desc(item_bit_desc(code, r.bit_or_length));
    const uint32_t step = wide > 0 && static_cast<unsigned>(wide) > u ? static_cast<uint32_t>(wide) / u : 1;
    const uint32_t at = offset + k * step;
    const uint32_t units = bytes == 0 ? 1 : (bytes + u - 1) / u;
    return std::pair{at, at + units - 1};
}

}  // namespace

void describe_check_fit(const std::string& file, const AppDescription& app, std::vector<std::string>& errors) {
    for (size_t i = 0; i < app.block_tables.size(); ++i) {
        const BlockTableDecl& table = app.block_tables[i];
        const std::string mailbox = describe_tag_name(app, table.header.comm_mailbox);
        for (size_t j = 0; j < table.blocks.size(); ++j) {
            const BlockDecl& b = table.blocks[j];
            const std::string name(b.record.block_name, strnlen(b.record.block_name, sizeof b.record.block_name));
            const auto ds = data_set_of(app, mailbox, name);
            if (!ds) continue;
            const bool absolute = b.record.address_mode == 1;
            const std::string size =
                absolute ? fmt::format("addresses {} to {}", ds->start, ds->start + ds->count - 1)
                         : fmt::format("{} unit{}", ds->count, ds->count == 1 ? "" : "s");
            for (size_t k = 0; k < b.items.size(); ++k) {
                const CtItemRecord& r = b.items[k];
                const uint32_t elements =
                    remaining_of(app, r.item_tag) >= 2 ? r.element_count : 1;
                for (uint32_t e = 0; e < elements; ++e) {
                    const uint32_t lo = absolute ? ds->start : 0, hi = lo + ds->count - 1;
                    const auto units = element_units(r, e, *ds, lo);
                    if (!units) break;
                    // Of bits, an item wider than one takes whole bytes, which
                    // begin every eighth unit from the data set's start.
                    const bool aligned =
                        ds->unit != 0 || r.data_type == DTYPE_BIT || units->first < lo || (units->first - lo) % 8 == 0;
                    if (units->first >= lo && units->second <= hi && aligned) continue;
                    const SourcePos at = k < b.item_offsets.size() ? b.item_offsets[k] : SourcePos{};
                    const TagRef ref{r.item_tag.type, static_cast<uint16_t>(r.item_tag.index + e)};
                    const char* type = conv_dtype_name(r.data_type);
                    const std::string where = fmt::format("{}: block_table[{}].block[{}].item[{}].offset = {}: item {} ({}) of block {}",
                                                          at.line == 0 ? file : fmt::format("{}:{}:{}", file, at.line, at.column), i, j, k, r.offset,
                                                          describe_tag_name(app, ref), type ? type : "?", name);
                    if (!aligned)
                        errors.push_back(fmt::format(
                            "{} starts at unit {}, but in a data set of bits an item wider than a bit must start a "
                            "multiple of 8 units from the data set's start ({}, data set {})",
                            where, units->first, ds->server, name));
                    else
                        errors.push_back(fmt::format("{} {} unit {}, outside its data set's {} ({}, data set {})", where,
                                                     units->first < lo ? "starts at" : "reaches",
                                                     units->first < lo ? units->first : units->second, size, ds->server,
                                                     name));
                    break;
                }
            }
        }
    }
}
