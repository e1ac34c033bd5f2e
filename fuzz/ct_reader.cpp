// The CT reader on arbitrary file contents: open, then every table's index
// entry, header and records.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/ct.h"
#include "runtime/state.h"

namespace {

// Larger tables are only selected, not read: the buffers would be the
// fuzzer's memory limit, not the reader's behaviour.
constexpr uint64_t READ_LIMIT = 1u << 20;
constexpr uint32_t TABLE_LIMIT = 64;

const std::string& work_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/tesmora-fuzz-ct-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        return std::string(made);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    task_state_reset();
    const std::string& dir = work_dir();
    std::string path = dir + "/input.ct";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::abort();
    if (size > 0) std::fwrite(data, 1, size, out);
    std::fclose(out);

    CtFile f{};
    if (ct_open(&f, dir.c_str(), "input.ct") != CT_OK) return 0;
    std::vector<uint8_t> buffer;
    for (uint32_t n = 0; n < f.table_count && n < TABLE_LIMIT; ++n) {
        if (ct_select_table(&f, n) != CT_OK) continue;
        const CtIndexEntry e = f.entry;
        if (e.header_len <= READ_LIMIT) {
            buffer.assign(e.header_len + 1u, 0);
            ct_read_header(&f, buffer.data());
        }
        if (e.record_len == 0 || e.record_len > READ_LIMIT) continue;
        buffer.assign(e.record_len, 0);
        uint32_t count = e.record_count < 16 ? e.record_count : 16;
        for (uint32_t k = 0; k < count; ++k)
            if (ct_read_record(&f, buffer.data(), k) != CT_OK) break;
        // One past the end must be refused, not read.
        ct_read_record(&f, buffer.data(), e.record_count);
        if (uint64_t{e.record_len} * 2 <= READ_LIMIT && e.record_count >= 2) {
            buffer.assign(size_t{e.record_len} * 2, 0);
            ct_read_records(&f, buffer.data(), e.record_count - 2, 2);
        }
    }
    ct_select_table(&f, f.table_count);
    ct_close(&f);
    return 0;
}
