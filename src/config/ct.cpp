#include "config/ct.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/types.h>
#include <unistd.h>

#include "runtime/path.h"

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
    // What was last read of the file around the table index and around the
    // tables' data: a load walks both, in turns, and each would otherwise
    // cost a seek and a refill of the stream's buffer.
    struct Window {
        std::unique_ptr<uint8_t[]> data;
        uint64_t start = 0;
        size_t length = 0;
    } windows[2];
};

namespace {

// The windows of CtFileState.
constexpr int WINDOW_INDEX = 0;
constexpr int WINDOW_DATA = 1;

// Reads up to len bytes at pos; the count read (short at the end of the
// file), or -1.
ssize_t read_at(int fd, uint8_t* out, size_t len, uint64_t pos) {
    size_t got = 0;
    while (got < len) {
        const ssize_t r = pread(fd, out + got, len - got, static_cast<off_t>(pos + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Reads len bytes at pos of the file through one of its windows: CT_OK, or
// CT_ERR_SEEK for a position the file cannot have, CT_ERR_READ when the file
// ends first or cannot be read.
int read_bytes(CtFileState& st, int window, uint64_t pos, void* out, size_t len) {
    if (pos > static_cast<uint64_t>(INT64_MAX) || len > static_cast<uint64_t>(INT64_MAX) - pos) return CT_ERR_SEEK;
    CtFileState::Window& w = st.windows[window];
    if (w.data && pos >= w.start && pos + len <= w.start + w.length) {
        if (len > 0) std::memcpy(out, w.data.get() + (pos - w.start), len);
        return CT_OK;
    }
    const int fd = fileno(st.stream.get());
    if (len >= CT_STREAM_BUFFER) {
        const ssize_t got = read_at(fd, static_cast<uint8_t*>(out), len, pos);
        return got == static_cast<ssize_t>(len) ? CT_OK : CT_ERR_READ;
    }
    if (!w.data) {
        w.data.reset(new (std::nothrow) uint8_t[CT_STREAM_BUFFER]);
        if (!w.data) return CT_ERR_READ;
    }
    const ssize_t got = read_at(fd, w.data.get(), CT_STREAM_BUFFER, pos);
    w.start = pos;
    w.length = got < 0 ? 0 : static_cast<size_t>(got);
    if (w.length < len) return CT_ERR_READ;
    if (len > 0) std::memcpy(out, w.data.get(), len);
    return CT_OK;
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

int ct_open(CtFile* f, const char* dir, const char* name, std::string* refused) {
    if (!f || !name) return CT_ERR_ARG;
    CtFileState local;
    path_resolve(local.path, dir, name);
    local.path[CT_PATH_MAX - 1] = '\0';
    OpenedFile how;
    local.stream.reset(path_open_stream(local.path, FileUse::read, &how));
    if (!local.stream) {
        if (how.result != FileOpen::not_file) return CT_ERR_OPEN;
        if (refused) *refused = std::string(local.path) + ": " + how.why;
        return CT_ERR_NOT_FILE;
    }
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
    uint8_t b[ENTRY_LEN_3];
    if (int r = read_bytes(*f->state, WINDOW_INDEX, f->state->entry_pos, b, entry_len); r != CT_OK) return r;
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
    return read_bytes(*f->state, WINDOW_DATA, f->entry.data_pos, buffer, f->entry.header_len);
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
    uint64_t pos = static_cast<uint64_t>(f->entry.data_pos) + f->entry.header_len +
                   static_cast<uint64_t>(first) * f->entry.record_len;
    return read_bytes(*f->state, WINDOW_DATA, pos, buffer, static_cast<size_t>(f->entry.record_len) * count);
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
