/*
 * Reads the block and item tables of an application's ct file and turns them into two sorted key
 * sets: tags that a block's read or receive fills, and tags a block uses for its status, done and
 * sync signals. host_read_block_tags collects control keys while it walks the tables, but holds
 * the item tags back until the blocks are known, then keeps those whose block reads on its own.
 * is_read and is_control look keys up by binary search, so they depend on the final sorting.
 */
#include "host/block_tags.h"

#include <algorithm>
#include <filesystem>

#include "config/ct.h"
#include "config/items.h"
#include "config/records.h"

namespace {

// Packs a tag into one ordered number: type 2, index 5 becomes 0x00020005. The index has 16 bits,
// so it cannot spill into the type.
uint32_t key_of(TagRef t) { return uint32_t{t.type} << 16 | t.index; }

bool has(const std::vector<uint32_t>& keys, TagRef t) {
    return std::binary_search(keys.begin(), keys.end(), key_of(t));
}

// std::unique drops only neighbouring duplicates, so the sort must come first.
void sort_unique(std::vector<uint32_t>* v) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
}

struct CtCloser {
    CtFile* f;
    ~CtCloser() {
        if (f->state) ct_close(f);
    }
};

}  // namespace

bool HostBlockTags::is_read(TagRef t) const { return has(read, t); }
bool HostBlockTags::is_control(TagRef t) const { return has(control, t); }

std::string host_read_block_tags(const std::string& app_dir, const std::string& domain, HostBlockTags* out) {
    *out = {};
    const std::string name = domain + "/ct/tesmora.ct";
    const std::filesystem::path file = std::filesystem::path(app_dir) / name;
    std::error_code ec;
    // The overload with ec reports a failed lookup as false instead of throwing, so that case also
    // ends as no blocks.
    if (app_dir.empty() || !std::filesystem::exists(file, ec)) return "";
    if (file.string().size() >= CT_PATH_MAX)
        return file.string() + ": path longer than " + std::to_string(CT_PATH_MAX - 1) + " characters";
    CtFile f{};
    if (int r = ct_open(&f, app_dir.c_str(), name.c_str()); r != CT_OK)
        return file.string() + ": cannot read it (" + ct_error_text(r) + ")";
    // Made only after ct_open has succeeded; from here on each return path closes the file.
    CtCloser closer{&f};
    std::vector<uint32_t> reading_blocks;  // block tags of blocks whose reads or receives write their items
    struct Items {
        TagRef block;
        std::vector<uint32_t> tags;
    };
    std::vector<Items> items;
    for (uint32_t n = 1; n < f.table_count; ++n) {
        if (ct_select_table(&f, n) != CT_OK) return file.string() + ": table " + std::to_string(n) + " cannot be read";
        const bool blocks = f.entry.table_type == CT_TABLE_BLOCKS;
        const uint32_t header_len = blocks ? CT_BLOCK_HEADER_LEN : CT_ITEM_HEADER_LEN;
        const uint32_t record_len = blocks ? CT_BLOCK_RECORD_LEN : CT_ITEM_RECORD_LEN;
        if (f.entry.header_len > header_len || f.entry.record_len != record_len)
            return file.string() + ": table " + std::to_string(n) + " has records of another size";
        uint8_t header[CT_BLOCK_HEADER_LEN > CT_ITEM_HEADER_LEN ? CT_BLOCK_HEADER_LEN : CT_ITEM_HEADER_LEN] = {};
        if (ct_read_header(&f, header) != CT_OK) return file.string() + ": table " + std::to_string(n) + " header unreadable";
        Items* of = nullptr;
        // The pointer holds only for this table: the next emplace_back may move the vector's
        // elements.
        if (!blocks) of = &items.emplace_back(Items{ct_decode_item_header(header).block_tag, {}});
        for (uint32_t k = 0; k < f.entry.record_count; ++k) {
            uint8_t bytes[CT_BLOCK_RECORD_LEN] = {};
            if (ct_read_record(&f, bytes, k) != CT_OK)
                return file.string() + ": record " + std::to_string(k) + " of table " + std::to_string(n) + " unreadable";
            if (blocks) {
                const CtBlockRecord r = ct_decode_block_record(bytes);
                // A block that writes and reads only when asked (plain mode,
                // on its trigger) reads its items back on request: they are
                // its write's source, the people's to set.
                if (r.read_mode != 0 || r.receive_mode != 0 || r.write_enable == 0)
                    reading_blocks.push_back(key_of(r.block_tag));
                const TagRef own[] = {r.status_tag,    r.read_done_tag, r.write_done_tag, r.receive_done_tag,
                                      r.read_sync_tag, r.write_sync_tag, r.receive_sync_tag};
                for (TagRef t : own)
                    if (t.type != TAG_NONE) out->control.push_back(key_of(t));
                continue;
            }
            CtItemRecord r = ct_decode_item_record(bytes);
            r.tag_name[sizeof r.tag_name - 1] = '\0';
            r.tag_dims[sizeof r.tag_dims - 1] = '\0';
            if (r.item_tag.type == TAG_NONE) continue;
            // An array item maps that many elements from its first on, as the task does.
            const uint32_t left = item_array_remaining(r.tag_name, r.tag_dims);
            // With 10 elements asked for and 4 left in the array, 4 are mapped; with 0 or 1 left,
            // just the tag itself.
            const uint32_t mapped = left >= 2 ? std::min<uint32_t>(r.element_count, left) : 1;
            // The bound keeps the 16-bit cast from wrapping: from index 65534 with 4 elements,
            // only 65534 and 65535 are added.
            for (uint32_t e = 0; e < mapped && r.item_tag.index + e <= 0xFFFF; ++e)
                of->tags.push_back(key_of(TagRef{r.item_tag.type, static_cast<uint16_t>(r.item_tag.index + e)}));
        }
    }
    // The join waits until here because an item table may come before the table of its block.
    sort_unique(&reading_blocks);
    for (const Items& i : items)
        if (std::binary_search(reading_blocks.begin(), reading_blocks.end(), key_of(i.block)))
            out->read.insert(out->read.end(), i.tags.begin(), i.tags.end());
    sort_unique(&out->read);
    sort_unique(&out->control);
    return "";
}
