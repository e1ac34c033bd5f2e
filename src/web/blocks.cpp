/*
 * Walks the CT file table by table, decodes the records of its block tables and turns their tag
 * references into names through the kernel's directory, so callers get plain strings. Failures
 * come back as text naming the file, and blocks decoded before a failure stay in the output
 * vector. The status texts and the count names serve the same readers.
 */
#include "web/blocks.h"

#include <filesystem>

#include "config/ct.h"
#include "config/records.h"
#include "imx/status.h"

// The index is the count kind, so the order must follow KN_COUNT_*. Each success is followed by
// its failure, the pairing web_device_state counts by: index 3, write_errors, is odd and so a
// failure.
const char* const WEB_COUNT_NAMES[KN_COUNT_KINDS] = {"reads",  "read_errors", "writes",
                                                     "write_errors", "receives", "receive_errors"};

namespace {

// A reference that is unset and one the kernel does not know both give "", so an unused trigger or
// status tag shows as an empty name.
std::string name_of(KernelDirectory& kernel, TagRef t) {
    if (t.type == TAG_NONE || kernel.tag_type(t) == TAG_NONE) return "";
    return kernel.tag_name(t);
}

// Covers the many early returns of web_read_blocks; a zero state skips the close.
struct CtCloser {
    CtFile* f;
    ~CtCloser() {
        if (f->state) ct_close(f);
    }
};

}  // namespace

std::string web_read_blocks(const std::string& app_dir, const std::string& domain, KernelDirectory& kernel,
                            std::vector<WebBlock>* out) {
    out->clear();
    const std::string dir = domain + "/ct";
    const std::filesystem::path file = std::filesystem::path(app_dir) / dir / "tesmora.ct";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return "";
    // The limit includes the terminating null, hence one less in the message.
    if (file.string().size() >= CT_PATH_MAX) return file.string() + ": path longer than " + std::to_string(CT_PATH_MAX - 1) + " characters";
    CtFile f{};
    if (int r = ct_open(&f, app_dir.c_str(), (dir + "/tesmora.ct").c_str()); r != CT_OK)
        return file.string() + ": cannot read it (CT error " + std::to_string(r) + ")";
    CtCloser closer{&f};
    for (uint32_t n = 1; n < f.table_count; ++n) {
        if (ct_select_table(&f, n) != CT_OK) return file.string() + ": table " + std::to_string(n) + " cannot be read";
        if (f.entry.table_type != CT_TABLE_BLOCKS) continue;
        // A shorter header is accepted because the buffer below is zeroed and the missing tail
        // reads as zeros; a longer one would overrun it. Records must match exactly.
        if (f.entry.header_len > CT_BLOCK_HEADER_LEN || f.entry.record_len != CT_BLOCK_RECORD_LEN)
            return file.string() + ": block table " + std::to_string(n) + " has records of another size";
        uint8_t header[CT_BLOCK_HEADER_LEN] = {};
        if (ct_read_header(&f, header) != CT_OK) return file.string() + ": block table header unreadable";
        const CtBlockHeader h = ct_decode_block_header(header);
        const std::string partner = name_of(kernel, h.comm_mailbox);
        for (uint32_t k = 0; k < f.entry.record_count; ++k) {
            uint8_t bytes[CT_BLOCK_RECORD_LEN] = {};
            if (ct_read_record(&f, bytes, k) != CT_OK) return file.string() + ": block record unreadable";
            CtBlockRecord r = ct_decode_block_record(bytes);
            // A name that fills the whole array has no terminator, and the conversion to
            // std::string would run past it.
            r.block_name[sizeof r.block_name - 1] = '\0';
            WebBlock b;
            b.name = r.block_name;
            b.partner = partner;
            b.block_tag = name_of(kernel, r.block_tag);
            b.read_mode = r.read_mode;
            b.receive_mode = r.receive_mode;
            b.write_enable = r.write_enable;
            b.exception_write = r.exception_write;
            b.read_trigger = name_of(kernel, r.read_trigger);
            b.write_trigger = name_of(kernel, r.write_trigger);
            b.status_tag = name_of(kernel, r.status_tag);
            const TagRef done[3] = {r.read_done_tag, r.write_done_tag, r.receive_done_tag};
            const TagRef sync[3] = {r.read_sync_tag, r.write_sync_tag, r.receive_sync_tag};
            for (int i = 0; i < 3; ++i) {
                b.done_tags[i] = name_of(kernel, done[i]);
                b.sync_tags[i] = name_of(kernel, sync[i]);
            }
            out->push_back(std::move(b));
        }
    }
    return "";
}

std::string web_status_text(int status) {
    std::string text = imx_status_meaning(status);
    return text.empty() ? "error reported by the partner" : text;
}
