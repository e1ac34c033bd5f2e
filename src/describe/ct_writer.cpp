#include "describe/ct_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "config/ct.h"
#include "config/obj.h"

namespace {

// Keeps only the low 16 bits, so 0x1234 becomes the bytes 34 12 and anything higher is lost
// silently. Callers check the range first.
void put_u16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u16_at(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get_u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string table_label(size_t n, const CtTable& t) {
    return "table " + std::to_string(n) + (t.name.empty() ? "" : " (" + t.name + ")");
}

// Compares as the object table search does: unsigned bytes.
bool name_less(const ObjRecord& a, const ObjRecord& b) {
    // Plain char may be signed, and then a byte such as 0xC3 would sort before 'A'. The cast keeps
    // it after all ASCII characters.
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
        [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
}

}  // namespace

uint32_t CtTable::record_count() const {
    // A record length of 0 would divide by zero, so such a table counts only its extra_records.
    // With 340 bytes of 170-byte records and 3 extra, the result is 5.
    uint64_t written = record_len == 0 ? 0 : records.size() / record_len;
    return static_cast<uint32_t>(written + extra_records);
}

void CtTable::add_record(std::span<const uint8_t> record) {
    if (record.size() > record_len) {
        throw CtWriteError("record of " + std::to_string(record.size()) +
                           " bytes does not fit the record length " + std::to_string(record_len));
    }
    records.insert(records.end(), record.begin(), record.end());
    // The size check above keeps this subtraction from wrapping. Padding each record to full
    // length is what lets record_count() divide the byte total.
    records.resize(records.size() + (record_len - record.size()), 0);
}

std::vector<uint8_t> ct_write_bytes(const std::vector<CtTable>& tables, int format) {
    std::vector<uint8_t> out = ct_write_index(tables, format);
    for (const CtTable& t : tables) {
        if (t.no_data) continue;
        out.insert(out.end(), t.header.begin(), t.header.end());
        out.insert(out.end(), t.records.begin(), t.records.end());
    }
    return out;
}

std::vector<uint8_t> ct_write_index(const std::vector<CtTable>& tables, int format) {
    if (format != 2 && format != 3) throw CtWriteError("format must be 2 or 3");
    const bool v2 = format == 2;
    const uint64_t limit = v2 ? 0xFFFFu : 0xFFFFFFFFu;
    if (tables.size() > limit) throw CtWriteError("too many tables for the format");
    const uint64_t header_len = v2 ? 6 : 8;
    const uint64_t entry_len = v2 ? 22 : 28;

    std::vector<uint8_t> out;
    out.push_back('C');
    out.push_back('T');
    put_u16(out, v2 ? CT_VERSION_2 : CT_VERSION_3);
    if (v2) put_u16(out, static_cast<uint32_t>(tables.size()));
    else put_u32(out, tables.size());

    uint64_t pos = header_len + entry_len * tables.size();
    for (size_t n = 0; n < tables.size(); ++n) {
        const CtTable& t = tables[n];
        if (t.record_len != 0 && t.records.size() % t.record_len != 0) {
            throw CtWriteError(table_label(n, t) + ": record bytes are not whole records");
        }
        if (t.header.size() > limit || t.record_len > limit || t.record_count() > limit) {
            throw CtWriteError(table_label(n, t) + ": a length or count does not fit format " +
                               std::to_string(format));
        }
        put_u16(out, t.type);
        char name[CT_TABLE_NAME_LEN] = {};
        std::memcpy(name, t.name.data(), std::min(t.name.size(), CT_TABLE_NAME_LEN));
        out.insert(out.end(), name, name + CT_TABLE_NAME_LEN);
        uint64_t data_pos = t.no_data ? 0 : pos;
        if (data_pos > 0xFFFFFFFFu) throw CtWriteError("file too large for a CT file");
        put_u32(out, data_pos);
        if (v2) {
            put_u16(out, static_cast<uint32_t>(t.header.size()));
            put_u16(out, t.record_len);
            put_u16(out, t.record_count());
        } else {
            put_u32(out, t.header.size());
            put_u32(out, t.record_len);
            put_u32(out, t.record_count());
        }
        if (!t.no_data) pos += t.header.size() + t.records.size();
    }
    return out;
}

std::string ct_write_file(const std::string& path, std::span<const uint8_t> bytes) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target(path);
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        // An existing directory is not an error, so the error code is tested and not the return
        // value, which is false in that case.
        if (ec) return "cannot create " + target.parent_path().string() + ": " + ec.message();
    }
    fs::path temp = target;
    // Staying in the target's directory keeps the rename within one file system, and the process
    // id keeps two processes from sharing a temporary file.
    temp += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return "cannot write " + temp.string() + ": " + std::strerror(errno);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Buffered bytes may reach the disk only at close, so the stream is tested after it; a
        // full disk might otherwise go unnoticed.
        out.close();
        if (!out) {
            fs::remove(temp, ec);
            return "cannot write " + temp.string();
        }
    }
    fs::rename(temp, target, ec);
    if (ec) {
        // A second error code, so that the cleanup does not overwrite the rename's reason before
        // it is reported.
        std::error_code ignored;
        fs::remove(temp, ignored);
        return "cannot rename " + temp.string() + " to " + path + ": " + ec.message();
    }
    return "";
}

std::vector<uint8_t> obj_encode_record(const ObjRecord& r) {
    if (r.name.empty() || r.name.size() > OBJ_NAME_FIELD) {
        throw CtWriteError("object name '" + r.name + "' must have 1 to 32 characters");
    }
    // The name may fill its field completely, but the dimension text must leave room for one NUL,
    // hence >= here and > above.
    if (r.dims.size() >= OBJ_DIMS_SIZE) {
        throw CtWriteError("dimension text '" + r.dims + "' of '" + r.name +
                           "' is longer than 25 characters");
    }
    // Starting from zeros supplies the padding, the NUL after the dimension text and the gap
    // between fields.
    std::vector<uint8_t> b(OBJ_RECORD_LEN, 0);
    std::memcpy(b.data() + OBJ_NAME_OFFSET, r.name.data(), r.name.size());
    put_u16_at(b.data() + OBJ_CAPACITY_OFFSET, r.text_capacity);
    std::memcpy(b.data() + OBJ_DIMS_OFFSET, r.dims.data(), r.dims.size());
    put_u16_at(b.data() + OBJ_TAG_OFFSET, r.tag.type);
    put_u16_at(b.data() + OBJ_TAG_OFFSET + 2, r.tag.index);
    return b;
}

// The caller must provide a whole record at p, as no length is passed to check against.
ObjRecord obj_decode_record(const uint8_t* p) {
    ObjRecord r;
    const char* name = reinterpret_cast<const char*>(p + OBJ_NAME_OFFSET);
    // A name of 32 bytes has no NUL, so the search has to stop at the field's end.
    r.name.assign(name, strnlen(name, OBJ_NAME_FIELD));
    r.text_capacity = get_u16_at(p + OBJ_CAPACITY_OFFSET);
    const char* dims = reinterpret_cast<const char*>(p + OBJ_DIMS_OFFSET);
    r.dims.assign(dims, strnlen(dims, OBJ_DIMS_SIZE));
    r.tag.type = get_u16_at(p + OBJ_TAG_OFFSET);
    r.tag.index = get_u16_at(p + OBJ_TAG_OFFSET + 2);
    return r;
}

std::vector<CtTable> obj_build_tables(std::vector<ObjRecord> records, size_t per_table) {
    std::stable_sort(records.begin(), records.end(), name_less);
    // After sorting, equal names are neighbours, so comparing each record with the one before
    // finds every duplicate.
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i].name == records[i - 1].name) {
            throw CtWriteError("duplicate object name '" + records[i].name + "'");
        }
    }
    // The step must not be 0 or the loop below would never advance, so an empty list gets 1.
    if (per_table == 0) per_table = records.empty() ? 1 : records.size();
    std::vector<CtTable> tables;
    // The second condition lets an empty list through once, giving a single table without records.
    // Five records with per_table 2 give OBJECT0 and OBJECT1 with two each and OBJECT2 with one.
    for (size_t i = 0; i < records.size() || tables.empty(); i += per_table) {
        CtTable t;
        t.type = 0;
        t.name = "OBJECT" + std::to_string(tables.size());
        t.record_len = OBJ_RECORD_LEN;
        for (size_t k = i; k < std::min(records.size(), i + per_table); ++k) {
            t.add_record(obj_encode_record(records[k]));
        }
        tables.push_back(std::move(t));
        if (records.empty()) break;
    }
    return tables;
}

std::string obj_dims_text(std::span<const uint16_t> sizes) {
    std::string s;
    // Nothing limits the length here; obj_encode_record does. A five-digit size takes 7
    // characters, so three of them fit in 25 and four do not.
    for (uint16_t n : sizes) s += "[" + std::to_string(n) + "]";
    return s;
}
