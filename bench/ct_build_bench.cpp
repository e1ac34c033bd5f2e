// The configuration compiler on a large description: `tesmora-ct build` run
// as a user runs it (the binary beside this one) on a generated description
// of 1 000 000 items, its peak resident memory per item taken from the
// kernel's account of the finished child.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr uint32_t ITEMS_PER_BLOCK = 1000;
constexpr uint32_t ELEMENTS = 60000;  // of the array the items name

// `blocks` blocks of ITEMS_PER_BLOCK word items, each naming an element of
// one analog array, written as a user writes them: one [[...item]] table each.
void write_description(const std::string& path, uint32_t blocks) {
    std::ofstream out(path, std::ios::binary);
    out << "mailbox = \"TESMORA_MBX\"\n"
           "[[tag]]\nname = \"TESMORA_MBX\"\ntype = \"mailbox\"\n"
           "[[tag]]\nname = \"PLC_MBX\"\ntype = \"mailbox\"\n"
           "[[tag]]\nname = \"BLK\"\ntype = \"digital\"\ndims = [" << blocks << "]\n"
           "[[tag]]\nname = \"AN\"\ntype = \"analog\"\ndims = [" << ELEMENTS << "]\n"
           "[[block_table]]\ncomm_mailbox = \"PLC_MBX\"\n";
    for (uint32_t b = 0; b < blocks; ++b) {
        out << "[[block_table.block]]\nname = \"BLK[" << b << "]\"\nread_mode = 1\n";
        for (uint32_t k = 0; k < ITEMS_PER_BLOCK; ++k)
            out << "[[block_table.block.item]]\ntag = \"AN[" << (b * ITEMS_PER_BLOCK + k) % ELEMENTS
                << "]\"\noffset = " << k << "\ndata_type = \"word\"\n";
    }
}

// Peak resident bytes of `tesmora-ct build` on `description`; -1 when it
// did not run or failed.
long build_peak(const std::string& tool, const std::string& description, const std::string& out_dir) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
        execl(tool.c_str(), tool.c_str(), "build", description.c_str(), "--out", out_dir.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return use.ru_maxrss * 1024L;
}

void FigCtBuildMemory(benchmark::State& state) {
    const auto items = static_cast<uint32_t>(state.range(0));
    namespace fs = std::filesystem;
    const std::string tool = (fs::read_symlink("/proc/self/exe").parent_path() / "tesmora-ct").string();
    char tmpl[] = "/tmp/tesmora-ct-bench-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string dir = made;
    write_description(dir + "/app.toml", items / ITEMS_PER_BLOCK);
    for (auto _ : state) {
        const long peak = build_peak(tool, dir + "/app.toml", dir + "/app");
        if (peak < 0) state.SkipWithError(("the build failed (" + tool + ")").c_str());
        state.counters["value"] = static_cast<double>(peak) / items;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(FigCtBuildMemory)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
