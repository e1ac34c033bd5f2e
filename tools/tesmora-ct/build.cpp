// `tesmora-ct build`: description -> ct/object.ct and <domain>/ct/tesmora.ct.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <unistd.h>

#include "commands.h"
#include "describe/ct_writer.h"
#include "config/records.h"
#include "describe.h"
#include "host/protocols.h"

namespace {

constexpr uint16_t ITEM_TABLE_TYPE = 2;

// Low byte first, type before index, whatever the host's byte order: type 1 with index 300
// (0x012C) becomes 01 00 2C 01.
std::vector<uint8_t> tag_bytes(TagRef t) {
    return {static_cast<uint8_t>(t.type), static_cast<uint8_t>(t.type >> 8),
            static_cast<uint8_t>(t.index), static_cast<uint8_t>(t.index >> 8)};
}

// Each block's items are taken out of `app` once they are records.
std::vector<CtTable> config_tables(AppDescription& app) {
    // The order of this list is the order in the file: the TESMORA table, then for each block
    // table its BLOCKS table (numbered from 1) and one item table per block. A block without items
    // still gets an item table, with no records.
    std::vector<CtTable> tables;
    CtTable index;
    index.name = "TESMORA";
    index.header = tag_bytes(app.mailbox);
    tables.push_back(index);
    for (size_t n = 0; n < app.block_tables.size(); ++n) {
        BlockTableDecl& bt = app.block_tables[n];
        CtTable t;
        t.type = CT_TABLE_BLOCKS;
        t.name = "BLOCKS" + std::to_string(n + 1);
        t.header.assign(CT_BLOCK_HEADER_LEN, 0);
        ct_encode_block_header(bt.header, t.header.data());
        t.record_len = CT_BLOCK_RECORD_LEN;
        for (const BlockDecl& b : bt.blocks) {
            std::vector<uint8_t> rec(CT_BLOCK_RECORD_LEN);
            ct_encode_block_record(b.record, rec.data());
            t.add_record(rec);
        }
        tables.push_back(std::move(t));
        // The item tables follow their block table: the loader attaches items
        // only to blocks already registered.
        for (BlockDecl& b : bt.blocks) {
            CtTable it;
            it.type = ITEM_TABLE_TYPE;
            it.name = b.record.block_name;
            it.header.assign(CT_ITEM_HEADER_LEN, 0);
            ct_encode_item_header(CtItemHeader{0, b.record.block_tag}, it.header.data());
            it.record_len = CT_ITEM_RECORD_LEN;
            // Sized once for the whole block and encoded in place, so item k starts at byte k *
            // CT_ITEM_RECORD_LEN and no record is built apart and copied.
            it.records.resize(b.items.size() * CT_ITEM_RECORD_LEN);
            for (size_t k = 0; k < b.items.size(); ++k)
                ct_encode_item_record(b.items[k], it.records.data() + k * CT_ITEM_RECORD_LEN);
            tables.push_back(std::move(it));
            // Swapping with an empty vector gives the memory back, which clear() would not do. At
            // most one block's items are thus held both as CtItemRecord and as encoded bytes.
            std::vector<CtItemRecord>().swap(b.items);
            std::vector<SourcePos>().swap(b.item_offsets);
        }
    }
    return tables;
}

// One record per declared tag, arrays included: the dimensions go along as text rather than as one
// record per element.
std::vector<ObjRecord> object_records(const AppDescription& app) {
    std::vector<ObjRecord> out;
    for (const TagDecl& d : app.tags) {
        out.push_back({d.name, obj_dims_text(d.dims), d.ref, d.capacity});
    }
    return out;
}

// Writes every file to a temporary name first and renames them only when all
// were written, so that a failure leaves the old files as they were.
bool write_all(const BuildFiles& files) {
    namespace fs = std::filesystem;
    // temps[i] belongs to files[i]; the rename loop relies on the two having the same order and
    // length.
    std::vector<std::string> temps;
    // Takes error codes and ignores them: a temporary that was never created or has already been
    // renamed is simply not there to remove.
    auto cleanup = [&] {
        std::error_code ec;
        for (const std::string& t : temps) fs::remove(t, ec);
    };
    for (const BuildFile& file : files) {
        const std::string& path = file.path;
        std::error_code ec;
        fs::create_directories(fs::path(path).parent_path(), ec);
        if (ec) {
            std::cerr << "tesmora-ct: cannot create " << fs::path(path).parent_path().string()
                      << ": " << ec.message() << "\n";
            cleanup();
            return false;
        }
        // Beside its target, so that the rename stays within one file system; the process id keeps
        // two builds running at once from sharing a temporary. The name is noted before the file
        // is opened, so cleanup also removes a half-written one.
        std::string temp = path + ".tmp" + std::to_string(::getpid());
        temps.push_back(temp);
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        auto put = [&out](const std::vector<uint8_t>& b) {
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        };
        put(file.bytes);
        // For tesmora.ct, file.bytes is the index made from these same tables, so the data must
        // follow in the same order. Tables marked no_data add nothing here.
        for (const CtTable& t : file.tables) {
            if (t.no_data) continue;
            put(t.header);
            put(t.records);
        }
        // Closed before the test because buffered bytes may fail only when flushed. A failed open
        // or write also leaves its mark on the stream, so this one test covers them too.
        out.close();
        if (!out) {
            std::cerr << "tesmora-ct: cannot write " << temp << ": " << std::strerror(errno) << "\n";
            cleanup();
            return false;
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        std::error_code ec;
        fs::rename(temps[i], files[i].path, ec);
        if (ec) {
            std::cerr << "tesmora-ct: cannot rename " << temps[i] << " to " << files[i].path
                      << ": " << ec.message() << "\n";
            cleanup();
            return false;
        }
    }
    return true;
}

}  // namespace

BuildFiles build_files_taking(AppDescription& app, const BuildOptions& opt) {
    namespace fs = std::filesystem;
    // cmd_build takes its paths from files[0] and files[1], so object.ct and tesmora.ct must stay
    // the first two.
    BuildFiles files;
    // ct_write_bytes returns this file whole, so its table list stays empty.
    files.push_back({(fs::path(opt.out_dir) / "ct" / "object.ct").string(),
                     ct_write_bytes(obj_build_tables(object_records(app), opt.objects_per_table), opt.format),
                     {}});
    // config_tables empties the blocks' item lists here. The index can be written only afterwards,
    // from the finished tables, which stay in the BuildFile for write_all to append.
    BuildFile config{(fs::path(opt.out_dir) / app.domain / "ct" / "tesmora.ct").string(), {},
                     config_tables(app)};
    config.bytes = ct_write_index(config.tables, opt.format);
    files.push_back(std::move(config));
    if (!app.partners.empty()) {
        std::string text = partner_file_text(app.partners, opt.description);
        files.push_back({(fs::path(opt.out_dir) / PROTOCOLS[PROTOCOL_PARTNER].file).string(),
                         std::vector<uint8_t>(text.begin(), text.end()), {}});
    }
    if (!app.modbus.empty()) {
        std::string text = mb_file_text(app.modbus, opt.description);
        files.push_back({(fs::path(opt.out_dir) / PROTOCOLS[PROTOCOL_MODBUS].file).string(),
                         std::vector<uint8_t>(text.begin(), text.end()), {}});
    }
    return files;
}

BuildFiles build_files(const AppDescription& app, const BuildOptions& opt) {
    // The copy is what gives up its items, so the caller's description stays complete, at the
    // price of holding it twice for a while.
    AppDescription copy = app;
    return build_files_taking(copy, opt);
}

int cmd_build(const BuildOptions& opt) {
    AppDescription app;
    std::vector<std::string> errors;
    if (!describe_load(opt.description, app, errors)) {
        for (const std::string& e : errors) std::cerr << e << "\n";
        std::cerr << "tesmora-ct: " << errors.size() << " error" << (errors.size() == 1 ? "" : "s")
                  << " in " << opt.description << "; nothing written\n";
        return 1;
    }
    // Counted before the items are taken out of `app`.
    size_t blocks = 0, items = 0;
    for (const BlockTableDecl& bt : app.block_tables) {
        blocks += bt.blocks.size();
        for (const BlockDecl& b : bt.blocks) items += b.items.size();
    }
    BuildFiles files;
    // The contents are made before any file is touched, so a description that the format cannot
    // hold leaves the output directory unchanged.
    try {
        files = build_files_taking(app, opt);
    } catch (const CtWriteError& e) {
        std::cerr << opt.description << ": " << e.what() << "; nothing written\n";
        return 1;
    }
    namespace fs = std::filesystem;
    const std::string& object_path = files[0].path;
    const std::string& config_path = files[1].path;
    std::string partner_path = (fs::path(opt.out_dir) / PROTOCOLS[PROTOCOL_PARTNER].file).string();
    std::string modbus_path = (fs::path(opt.out_dir) / PROTOCOLS[PROTOCOL_MODBUS].file).string();
    // Stale files are removed only after this has succeeded, so a failed build does not take them
    // away.
    if (!write_all(files)) return 1;
    // A partner or Modbus file left from an earlier build would start tasks
    // the description no longer has.
    std::error_code ec;
    if (app.partners.empty()) fs::remove(partner_path, ec);
    if (app.modbus.empty()) fs::remove(modbus_path, ec);
    if (app.block_tables.empty()) {
        std::cerr << "tesmora-ct: warning: " << opt.description
                  << " has no block table; the task needs at least one block to start\n";
    }
    // Tags as declared (an array is one tag), and their elements, as
    // tesmora-kernel load counts them too.
    size_t elements = 0;
    // An array declared with dims [4, 5] adds 20 here and 1 to the tag count, which prints as "1
    // tag (20 elements)".
    for (const TagDecl& d : app.tags) elements += d.count;
    const std::string tags = std::to_string(app.tags.size()) + (app.tags.size() == 1 ? " tag" : " tags") + " (" +
                             std::to_string(elements) + (elements == 1 ? " element)" : " elements)");
    std::cout << "wrote " << object_path << ": " << tags << "\n"
              << "wrote " << config_path << " (" << app.block_tables.size() << " block tables, "
              << blocks << " blocks, " << items << " item records)\n";
    if (!app.partners.empty())
        std::cout << "wrote " << partner_path << " (" << app.partners.size() << " partner"
                  << (app.partners.size() == 1 ? "" : "s") << ")\n";
    if (!app.modbus.empty())
        std::cout << "wrote " << modbus_path << " (" << app.modbus.size() << " Modbus task"
                  << (app.modbus.size() == 1 ? "" : "s") << ")\n";
    auto count = [](size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::cout << "built: " << tags << ", " << count(blocks, "block", "blocks")
              << ", " << count(items, "item", "items") << ", " << count(app.partners.size(), "partner", "partners");
    if (!app.modbus.empty()) std::cout << ", " << count(app.modbus.size(), "Modbus task", "Modbus tasks");
    std::cout << " written\n";
    return 0;
}
