// `tesmora-ct build` on any description text: the input as the description
// file, read and checked by describe_load and, when it passes, made into the
// bytes of the CT files and the partner file (nothing is written).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "describe/ct_writer.h"
#include "tesmora-ct/commands.h"
#include "tesmora-ct/describe.h"

namespace {

// Plain characters, not a std::string: the directory is removed at exit,
// after static objects may be gone.
char g_work_dir[] = "/tmp/tesmora-fuzz-ct-XXXXXX";

const char* work_dir() {
    static const bool made = [] {
        if (mkdtemp(g_work_dir) == nullptr) std::abort();
        // libFuzzer ends a timed run with exit(): the directory goes then.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_work_dir, ec);
        });
        return true;
    }();
    (void)made;
    return g_work_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = std::string(work_dir()) + "/app.toml";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::abort();
    if (size > 0) std::fwrite(data, 1, size, out);
    std::fclose(out);

    AppDescription app;
    std::vector<std::string> errors;
    if (!describe_load(path, app, errors)) return 0;
    BuildOptions opt;
    opt.description = path;
    opt.out_dir = "app";
    for (int format : {2, 3}) {
        opt.format = format;
        // Small tables as well, so that the names spread over several.
        opt.objects_per_table = format == 2 ? 2 : 1000;
        try {
            BuildFiles files = build_files(app, opt);
            (void)files;
        } catch (const CtWriteError&) {
            // A description the format cannot hold is refused, as the tool does.
        }
    }
    return 0;
}
