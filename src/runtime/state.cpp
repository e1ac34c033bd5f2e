#include "runtime/state.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime/path.h"

bool MsgKeyLess::operator()(const std::string& a, const std::string& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return ca < cb;
    }
    // Equal up to the shorter length, so the shorter key sorts first: "ab" comes before "ABC",
    // while "AB" and "ab" are the same key.
    return a.size() < b.size();
}

namespace {
std::unique_ptr<TaskState>& state_holder() {
    static std::unique_ptr<TaskState> s = std::make_unique<TaskState>();
    return s;
}
}  // namespace

TaskState& task_state() { return *state_holder(); }

void* state_alloc(size_t bytes) {
    // calloc may return null for zero bytes, which callers would take for memory running out.
    if (bytes == 0) bytes = 1;
    void* p = std::calloc(1, bytes);
    if (p == nullptr) return nullptr;
    try {
        // Whatever throws here has already handed p to its deleter.
        task_state().owned.emplace(p, std::shared_ptr<void>(p, std::free));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return p;
}

void state_release(void* p) {
    if (p) task_state().owned.erase(p);
}

namespace {
std::vector<void (*)()>& resets() {
    static std::vector<void (*)()> r;
    return r;
}
}  // namespace

void state_on_reset(void (*reset)()) {
    for (auto r : resets())
        if (r == reset) return;
    resets().push_back(reset);
}

void task_state_reset() {
    // The layers above first: their records point into what this state owns.
    for (auto r : resets()) r();
    state_holder() = std::make_unique<TaskState>();
}

bool task_note_refused(const char* path, const OpenedFile& how) {
    if (how.result != FileOpen::not_file) return false;
    task_note_refused(std::string(path) + ": " + how.why);
    return true;
}

void task_note_refused(const std::string& what) {
    std::string& first = task_state().refused_file;
    if (first.empty()) first = what;
}
