#include "config/ct.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/types.h>

#include "runtime/path.h"
#include "runtime/state.h"

namespace {

constexpr size_t CT_STREAM_BUFFER = 8192;
constexpr uint32_t HEADER_LEN_2 = 6;
constexpr uint32_t HEADER_LEN_3 = 8;
constexpr uint32_t ENTRY_LEN_2 = 22;
constexpr uint32_t ENTRY_LEN_3 = 28;

struct StreamCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

struct CtFileState {
    // The stream's buffer; declared before the stream so that the stream is
    // closed before its buffer goes.
    std::unique_ptr<char[]> buffer;
    // Owns the stream until ct_close hands it to fclose itself, so that a
    // state dropped on an error path never leaks the stream.
    std::unique_ptr<std::FILE, StreamCloser> stream;
    int16_t mode = 0;
    // 64-bit: table number times entry length may pass 32 bits.
    uint64_t entry_pos = 0;
    char path[CT_PATH_MAX] = {};
};

namespace {

bool seek_to(std::FILE* f, uint64_t pos) {
    if (pos > static_cast<uint64_t>(INT64_MAX)) return false;
    return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
}

int read_file_header(CtFile* f, std::FILE* s) {
    uint8_t b[HEADER_LEN_3];
    if (std::fread(b, 1, 4, s) != 4) return CT_ERR_READ;
    if (fseeko(s, -4, SEEK_CUR) != 0) return CT_ERR_READ;
    if (get_u16(b) != CT_MAGIC) return CT_ERR_MAGIC;
    uint16_t version = get_u16(b + 2);
    if (version == CT_VERSION_2) {
        if (std::fread(b, 1, HEADER_LEN_2, s) != HEADER_LEN_2) return CT_ERR_READ;
        f->magic = get_u16(b);
        f->version = get_u16(b + 2);
        f->table_count = get_u16(b + 4);
    } else if (version == CT_VERSION_3) {
        if (std::fread(b, 1, HEADER_LEN_3, s) != HEADER_LEN_3) return CT_ERR_READ;
        f->magic = get_u16(b);
        f->version = get_u16(b + 2);
        f->table_count = get_u32(b + 4);
    } else {
        return CT_ERR_VERSION;
    }
    return CT_OK;
}

// Common checks of the read operations.
int check_selected(const CtFile* f) {
    if (!f) return CT_ERR_ARG;
    if (!f->state) return CT_ERR_NOT_OPEN;
    if (f->state->entry_pos == 0 || f->entry.data_pos == 0) return CT_ERR_NO_TABLE;
    return CT_OK;
}

}  // namespace

int ct_open(CtFile* f, const char* dir, const char* name) {
    if (!f || !name) return CT_ERR_ARG;
    CtFileState local;
    path_resolve(local.path, dir, name);
    local.path[CT_PATH_MAX - 1] = '\0';
    OpenedFile how;
    local.stream.reset(path_open_stream(local.path, FileUse::read, &how));
    // A refusal is noted for the task's start-up, which ends on it.
    if (!local.stream) return task_note_refused(local.path, how) ? CT_ERR_NOT_FILE : CT_ERR_OPEN;
    local.buffer.reset(new (std::nothrow) char[CT_STREAM_BUFFER]);
    if (!local.buffer) return CT_ERR_OPEN;
    std::setvbuf(local.stream.get(), local.buffer.get(), _IOFBF, CT_STREAM_BUFFER);
    local.mode = 1;
    int r = read_file_header(f, local.stream.get());
    if (r != CT_OK) return r;  // the stream closes with `local`
    std::memset(&f->entry, 0, sizeof f->entry);
    auto* state = new (std::nothrow) CtFileState;
    if (!state) return CT_ERR_OPEN;
    state->buffer = std::move(local.buffer);
    state->stream = std::move(local.stream);
    state->mode = local.mode;
    state->entry_pos = 0;
    std::memcpy(state->path, local.path, sizeof state->path);
    f->state = state;
    return CT_OK;
}

int ct_select_table(CtFile* f, uint32_t n) {
    if (!f) return CT_ERR_ARG;
    if (!f->state) return CT_ERR_NOT_OPEN;
    if (n >= f->table_count) return CT_ERR_NO_TABLE;
    bool v2 = f->version == CT_VERSION_2;
    uint32_t entry_len = v2 ? ENTRY_LEN_2 : ENTRY_LEN_3;
    f->state->entry_pos = (v2 ? HEADER_LEN_2 : HEADER_LEN_3) + static_cast<uint64_t>(n) * entry_len;
    std::FILE* s = f->state->stream.get();
    if (!seek_to(s, f->state->entry_pos)) return CT_ERR_SEEK;
    uint8_t b[ENTRY_LEN_3];
    if (std::fread(b, 1, entry_len, s) != entry_len) return CT_ERR_READ;
    CtIndexEntry e{};
    e.table_type = get_u16(b);
    std::memcpy(e.table_name, b + 2, sizeof e.table_name);
    e.data_pos = get_u32(b + 12);
    if (v2) {
        e.header_len = get_u16(b + 16);
        e.record_len = get_u16(b + 18);
        e.record_count = get_u16(b + 20);
    } else {
        e.header_len = get_u32(b + 16);
        e.record_len = get_u32(b + 20);
        e.record_count = get_u32(b + 24);
    }
    f->entry = e;
    return CT_OK;
}

int ct_read_header(CtFile* f, void* buffer) {
    int r = check_selected(f);
    if (r != CT_OK) return r;
    if (f->entry.header_len == 0) return CT_OK;
    if (!buffer) return CT_ERR_ARG;
    std::FILE* s = f->state->stream.get();
    if (!seek_to(s, f->entry.data_pos)) return CT_ERR_SEEK;
    if (std::fread(buffer, 1, f->entry.header_len, s) != f->entry.header_len) return CT_ERR_READ;
    return CT_OK;
}

int ct_read_record(CtFile* f, void* buffer, uint32_t k) { return ct_read_records(f, buffer, k, 1); }

int ct_read_records(CtFile* f, void* buffer, uint32_t first, uint32_t count) {
    int r = check_selected(f);
    if (r != CT_OK) return r;
    // Unsigned 32-bit on purpose (a count of 0 at record 0 wraps and fails);
    // a range whose end wraps past 2^32 is refused as well rather than read.
    uint32_t last = first + count - 1;
    if (last >= f->entry.record_count) return CT_ERR_RANGE;
    if (count != 0 && last < first) return CT_ERR_RANGE;
    if (f->entry.record_len == 0 || count == 0) return CT_OK;
    if (!buffer) return CT_ERR_ARG;
    std::FILE* s = f->state->stream.get();
    uint64_t pos = static_cast<uint64_t>(f->entry.data_pos) + f->entry.header_len +
                   static_cast<uint64_t>(first) * f->entry.record_len;
    if (!seek_to(s, pos)) return CT_ERR_SEEK;
    if (std::fread(buffer, f->entry.record_len, count, s) != count) return CT_ERR_READ;
    return CT_OK;
}

int ct_close(CtFile* f) {
    if (!f) return CT_ERR_ARG;
    if (!f->state) return CT_ERR_NOT_OPEN;
    std::FILE* s = f->state->stream.release();
    if (s && std::fclose(s) != 0) {
        // The stream is gone whatever fclose reports; keep the handle open
        // so that the caller sees the failure, but never close twice.
        return CT_ERR_CLOSE;
    }
    delete f->state;
    f->state = nullptr;
    return CT_OK;
}

const char* ct_error_text(int code) {
    switch (code) {
    case CT_ERR_OPEN: return "cannot open the file";
    case CT_ERR_CLOSE: return "cannot close the file";
    case CT_ERR_NOT_OPEN: return "file not open";
    case CT_ERR_SEEK: return "cannot position in the file";
    case CT_ERR_READ: return "the file ends before the data";
    case CT_ERR_MAGIC: return "not a CT file (no \"CT\" at its start)";
    case CT_ERR_ARG: return "missing argument";
    case CT_ERR_NO_TABLE: return "no such table";
    case CT_ERR_RANGE: return "record out of range";
    case CT_ERR_VERSION: return "unknown CT format version";
    case CT_ERR_NOT_FILE: return "not a regular file (a FIFO, a device or a directory)";
    default: return "error";
    }
}
