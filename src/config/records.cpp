/*
 * Converts the headers and records of block and item tables between their packed file bytes and
 * the structs the program works with. Each decode function has an encode counterpart that uses the
 * same byte offsets, so the two must be changed together. The caller provides the buffer, and no
 * length is passed or checked: a block header takes 6 bytes, a block record 112, an item header 8
 * and an item record 80.
 */
#include "config/records.h"

#include <cstring>
#include <initializer_list>

// File records are little-endian and packed; every field goes through these
// helpers so that nothing depends on the host's byte order or alignment.
namespace {

uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_u32(const uint8_t* p) {
    // Each byte is widened before its shift; a top byte of 0x80 or more would otherwise be shifted
    // into the sign bit of an int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A tag takes four bytes, type first and then index, the same layout obj_find_tag reads from an
// object record.
TagRef get_tag(const uint8_t* p) { return TagRef{get_u16(p), get_u16(p + 2)}; }

void put_tag(uint8_t* p, TagRef t) {
    put_u16(p, t.type);
    put_u16(p + 2, t.index);
}

// A text field read from a file is always terminated inside its field, so
// that a field filled to the last byte cannot lead a reader past its end.
template <size_t N>
void get_text(char (&dst)[N], const uint8_t* p) {
    // N is the size of the struct's array and also the number of bytes taken from the file, so
    // resizing the array changes what is read.
    std::memcpy(dst, p, N);
    dst[N - 1] = '\0';
}

// Writes the text NUL-padded; the last byte of the field is always NUL.
template <size_t N>
void put_text(uint8_t* p, const char (&src)[N]) {
    // At most N - 1 characters are kept: with N of 10, a longer text is cut to 9. Clearing the
    // field first keeps old buffer contents out of the file.
    size_t len = strnlen(src, N - 1);
    std::memset(p, 0, N);
    std::memcpy(p, src, len);
}

}  // namespace

CtBlockRecord ct_block_record(const char* name, TagRef block_tag) {
    CtBlockRecord r{};
    r.block_tag = block_tag;
    // The record starts zeroed and the copy stops one byte short, so a long name is cut but still
    // terminated.
    std::strncpy(r.block_name, name, sizeof r.block_name - 1);
    // A tag field added to the record must be listed here as well, or it starts as type 0, index 0
    // instead of NO_TAG.
    for (TagRef* t : {&r.read_trigger, &r.write_trigger, &r.status_tag, &r.read_done_tag,
                      &r.write_done_tag, &r.receive_done_tag, &r.read_disable_tag,
                      &r.write_disable_tag, &r.receive_disable_tag, &r.read_sync_tag,
                      &r.write_sync_tag, &r.receive_sync_tag})
        *t = NO_TAG;
    return r;
}

CtBlockHeader ct_decode_block_header(const uint8_t* p) {
    CtBlockHeader h{};
    h.comm_mailbox = get_tag(p);
    h.max_queued = get_u16(p + 4);
    return h;
}

void ct_encode_block_header(const CtBlockHeader& h, uint8_t* p) {
    put_tag(p, h.comm_mailbox);
    put_u16(p + 4, h.max_queued);
}

CtBlockRecord ct_decode_block_record(const uint8_t* p) {
    CtBlockRecord r{};
    r.block_tag = get_tag(p + 0);
    get_text(r.block_name, p + 4);
    r.read_trigger = get_tag(p + 54);
    r.write_trigger = get_tag(p + 58);
    r.read_mode = get_u16(p + 62);
    r.exception_write = get_u16(p + 64);
    r.write_enable = get_u16(p + 66);
    r.receive_mode = get_u16(p + 68);
    r.address_mode = get_u16(p + 70);
    r.status_tag = get_tag(p + 72);
    r.read_done_tag = get_tag(p + 76);
    r.write_done_tag = get_tag(p + 80);
    r.receive_done_tag = get_tag(p + 84);
    r.read_disable_tag = get_tag(p + 88);
    r.write_disable_tag = get_tag(p + 92);
    r.receive_disable_tag = get_tag(p + 96);
    r.read_sync_tag = get_tag(p + 100);
    r.write_sync_tag = get_tag(p + 104);
    r.receive_sync_tag = get_tag(p + 108);
    return r;
}

void ct_encode_block_record(const CtBlockRecord& r, uint8_t* p) {
    put_tag(p + 0, r.block_tag);
    put_text(p + 4, r.block_name);
    put_tag(p + 54, r.read_trigger);
    put_tag(p + 58, r.write_trigger);
    put_u16(p + 62, r.read_mode);
    put_u16(p + 64, r.exception_write);
    put_u16(p + 66, r.write_enable);
    put_u16(p + 68, r.receive_mode);
    put_u16(p + 70, r.address_mode);
    put_tag(p + 72, r.status_tag);
    put_tag(p + 76, r.read_done_tag);
    put_tag(p + 80, r.write_done_tag);
    put_tag(p + 84, r.receive_done_tag);
    put_tag(p + 88, r.read_disable_tag);
    put_tag(p + 92, r.write_disable_tag);
    put_tag(p + 96, r.receive_disable_tag);
    put_tag(p + 100, r.read_sync_tag);
    put_tag(p + 104, r.write_sync_tag);
    put_tag(p + 108, r.receive_sync_tag);
}

CtItemHeader ct_decode_item_header(const uint8_t* p) {
    CtItemHeader h{};
    // Kept although unused, so that encoding a decoded header gives back the same bytes.
    h.unused = get_u32(p);
    h.block_tag = get_tag(p + 4);
    return h;
}

void ct_encode_item_header(const CtItemHeader& h, uint8_t* p) {
    put_u32(p, h.unused);
    put_tag(p + 4, h.block_tag);
}

CtItemRecord ct_decode_item_record(const uint8_t* p) {
    CtItemRecord r{};
    r.item_tag = get_tag(p + 0);
    // item_array_remaining scans the name and the dims up to their NUL, so both depend on the
    // termination get_text adds.
    get_text(r.tag_name, p + 4);
    get_text(r.tag_dims, p + 54);
    r.offset = get_u16(p + 72);
    // The bit number for a DTYPE_BIT item, the text length for a DTYPE_STRING item.
    r.bit_or_length = get_u16(p + 74);
    r.element_count = get_u16(p + 76);
    r.data_type = get_u16(p + 78);
    return r;
}

// Encoding a decoded record need not reproduce the file byte for byte: whatever followed the NUL
// in a text field comes out as zeros.
void ct_encode_item_record(const CtItemRecord& r, uint8_t* p) {
    put_tag(p + 0, r.item_tag);
    put_text(p + 4, r.tag_name);
    put_text(p + 54, r.tag_dims);
    put_u16(p + 72, r.offset);
    put_u16(p + 74, r.bit_or_length);
    put_u16(p + 76, r.element_count);
    put_u16(p + 78, r.data_type);
}
