// Fitting a block's items to the unit size the partner's answer reveals.
#include "conv/layout.h"

#include "conv/conv.h"
#include "conv/dtype.h"
#include "conv/plan.h"
#include "conv/records.h"

int conv_unit_of_bit_desc(uint16_t bit_desc) {
    if (bit_desc < 0x0600) return 1;
    if (bit_desc < 0x0800) return 2;
    if (bit_desc < 0x0B00) return 4;
    if (bit_desc == 0x0B00) return 8;
    return -1;
}

namespace {

bool ds_is_text_code(uint16_t code) {
    const DtypeRow* row = conv_dtype(code);
    return row && (row->shape == DtShape::text || row->shape == DtShape::time);
}

// Bytes an item reaches, as the layout counts them.
int ds_item_extent(const ItemDef& it, unsigned u) {
    if (ds_is_text_code(it.data_type)) {
        if (u == 0) return it.bit_or_length;
        return static_cast<int>((it.bit_or_length + u - 1) / u * u);
    }
    return conv_unit_of_bit_desc(it.bit_desc);
}

uint16_t u16(unsigned v) { return static_cast<uint16_t>(v); }

}  // namespace

int conv_fit_items(ConvContext& cx, DataSet* ds) {
    BlockDef* b = ds->block;
    if (!b || b->item_count == 0 || !b->items) return 0;
    const uint8_t* data = ds->msg.data ? ds->msg.data : ds->default_buffer.data;
    if (!data) return 0;
    const uint16_t control = blk_control(ds);
    const unsigned u = ctl_unit_size(control);
    const unsigned from_one = (control & CTL_BITS_FROM_ONE) ? 1 : 0;

    ItemDef* items = b->items;
    const uint16_t first = items[0].offset;
    uint16_t a = first;
    uint32_t last = 0;
    int xl = ds_item_extent(items[0], u);

    for (uint32_t i = 0; i < b->item_count; ++i) {
        ItemDef& it = items[i];
        if (u == 0) {
            // Bit units: array elements follow each other one bit apart.
            if (it.continuation) {
                it.offset = a;
                // The block reaches the element: its length counts from the start address.
                if (b->block_length < u16(it.offset - b->start_address + 1))
                    b->block_length = u16(b->block_length + 1);
            } else {
                a = it.offset;
            }
            a = u16(a + 1);
            if (it.offset > first) last = i;
            continue;
        }

        if (it.data_type == DTYPE_BIT) {
            const unsigned n = it.bit_or_length;
            const unsigned width = u * 8;
            if (n < width + from_one) {
                if (it.offset > first) last = i;
                continue;
            }
            unsigned bit;
            unsigned grow;
            if (from_one == 0) {
                bit = n % width;
                grow = n / width;
            } else {
                bit = (n - 1) % width + 1;
                grow = (n - 1) / width;
            }
            it.offset = u16(it.offset + grow);
            it.bit_or_length = u16(bit);
            it.bit_desc = u16(bit + 0x0100);
            // The block reaches the unit that now holds the bit, whichever way
            // bits are numbered, and grows no further than that.
            const uint16_t block_last = u16(b->start_address + b->block_length - 1);
            if (it.offset > block_last) b->block_length = u16(it.offset - b->start_address + 1);
        } else if (it.continuation) {
            const int s = conv_unit_of_bit_desc(it.bit_desc);
            if (s != -1 && static_cast<unsigned>(s) > u) {
                const unsigned k = static_cast<unsigned>(s) / u;
                it.offset = u16((it.offset - it.first_offset) * k + it.first_offset);
                const uint16_t block_last = u16(b->start_address + b->block_length - 1);
                if (u16(it.offset + k - 1) > block_last)
                    b->block_length = u16(it.offset + k - b->start_address);
            }
        }

        if (it.offset > items[last].offset) {
            const int xi = ds_item_extent(it, u);
            if (items[last].offset + xl < it.offset + xi) {
                last = i;
                xl = xi;
            }
        }
    }

    const ItemDef& l = items[last];
    const int f = ds_item_extent(l, u);
    int e = 0;
    if (u != 0) {
        e = ds_is_text_code(l.data_type) ? f / static_cast<int>(u)
                                         : conv_unit_of_bit_desc(l.bit_desc) / static_cast<int>(u);
    }
    if (f != -1 && e > 1 &&
        u16(b->start_address + b->block_length - 1) < u16(l.offset + e - 1))
        b->block_length = u16(b->block_length + e - 1);
    // The items moved: the runs are compiled again (without memory the block goes item by item).
    conv_plan_build(cx, b);
    return 0;
}
