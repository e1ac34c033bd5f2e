// Message files: the input as a file for msg_load, then every text it gave
// formatted with a couple of arguments; and the input itself as a format.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/msg.h"
#include "runtime/state.h"

namespace {

const std::string& work_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/tesmora-fuzz-msg-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        // No platform directories: the name given is the file's path.
        unsetenv("FLPATH");
        unsetenv("FLINK");
        return std::string(made);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    task_state_reset();
    std::string path = work_dir() + "/input.txt";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::abort();
    if (size > 0) std::fwrite(data, 1, size, out);
    std::fclose(out);

    msg_load(path.c_str());
    for (const auto& [key, text] : task_state().messages) {
        std::string a = msg_format(text.c_str(), 42, "tag");
        std::string b = msg_format(msg_text(key.c_str()), "x", 3.5, -7L);
        (void)a;
        (void)b;
    }
    std::string format(reinterpret_cast<const char*>(data), size);
    std::string c = msg_format(format.c_str(), 1, "two", 3.0);
    std::string d = msg_format(format.c_str());
    (void)c;
    (void)d;
    task_state_reset();
    return 0;
}
