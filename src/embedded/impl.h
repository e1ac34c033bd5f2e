// The embedded kernel's private state, shared by its parts (tags.cpp,
// changes.cpp, mailboxes.cpp, tasks.cpp); nothing outside src/embedded
// includes it.
//
// The embedded kernel: tags, per-task change flags, change waits, mailboxes
// and task registrations kept in this process behind one mutex.
//
// Error codes left in kn_last_error(id) by a refused call:
//   KN_ERR_TASK (101)       the id is out of range or names no registered task
//                           (kn_last_error of an out-of-range id answers 101)
//   KN_ERR_TAG (102)        a TagRef names no tag (TAG_NONE, type above 5,
//                           index beyond the tags of its type); a change read
//                           checks the entries from *pos up to the one it
//                           delivers, every other call the whole list
//   KN_ERR_TYPE (103)       a value call on a mailbox tag, or a mailbox call on
//                           a value tag
//   KN_ERR_ARG (104)        a required pointer is null: the tag list or value
//                           list with n > 0, pos or value of a change wait,
//                           count/got/record of a mailbox call, a message
//                           slot's text pointer with a nonzero length (write)
//                           or maximum (read), a mailbox record's data with
//                           length > 0
//   KN_ERR_MBX_INDEX (105)  kn_read_mbx: no message at that index
//   KN_ERR_MBX_FULL (108)   kn_write_mbx: the mailbox holds its limit
//   KN_ERR_NO_MEMORY (109)  kn_write_mbx: the data could not be stored
//   KN_ERR_NO_CHANGE (11)   kn_change_read: no changed tag at or after *pos
//   KN_ERR_STOP (27)        kn_change_wait: a stop was requested
//   KN_ERR_INTERRUPTED (34) kn_change_wait: a signal was raised for the task;
//                           kn_get_signal answers its number once
// kn_register_task answers -1 when refused (no name, table full, refused by
// the test hook); kn_attach fails with KN_ERR_ATTACH (7) when refused by the
// test hook and KN_ERR_ARG without a record. kn_tag_info has no task and
// only answers -1. A call that succeeds leaves the last error as it was.
// Every list is checked completely before anything is written, so a refused
// call changes nothing.
//
// A task's blocking wait on a list of INDEX_MIN or more entries leaves an
// index of that list with the task (known by its address and length), which
// later waits and change reads on the same list, or on a leading part of it,
// use instead of scanning it. A list changed in place must therefore come
// again with another length or from another address. A few probed entries
// (first, middle, last) are compared on every use, and an entry about to be
// delivered is checked against the index: a difference drops the index.
#pragma once

#include "embedded/embedded.h"
#include "kernel/process_settings.h"
#include "kernel/runs.h"
#include "kernel/stop_signals.h"


#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <utility>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Named, not anonymous: the Impl every part of the kernel sees holds these
// types, so they must be one and the same in each of them.
namespace embedded_impl {

// No list position (positions of a list of at most 65535 entries fit below it).
constexpr uint16_t NO_POS = 0xFFFF;
// A blocking wait on a list at least this long gets an index of the list, so
// that finding its changed entries costs in the changes, not in the length.
constexpr uint32_t INDEX_MIN = 64;
// Message texts live in chunks of this size (a larger capacity gets its own),
// so a text never moves and a write never allocates.
constexpr size_t TEXT_CHUNK = 64 * 1024;
// Consecutive tags one multi-tag write stores and marks together.
constexpr uint32_t RUN_MAX = 64;
// Consecutive tags of a run one multi-tag write stores in one go, a mask of
// RUN_MAX per RUN_MAX of them.
constexpr uint32_t PIECE_MAX = 64 * RUN_MAX;

struct Text {
    char* data;
    uint16_t capacity;
    uint16_t length;
};

struct StoredMessage {
    MbxMessage record{};
    std::vector<uint8_t> data;
};

// One name of the kernel: a plain tag (no dims) or an array.
struct Array {
    std::string name;
    TagRef first;
    uint16_t type;
    uint16_t capacity;
    uint32_t count;
    std::vector<uint16_t> dims;
};

inline uint32_t words_for(uint32_t bits) { return (bits + 63) / 64; }
inline bool bit_test(const std::vector<uint64_t>& w, uint32_t i) { return (w[i >> 6] >> (i & 63)) & 1; }
inline void bit_set(std::vector<uint64_t>& w, uint32_t i) { w[i >> 6] |= uint64_t{1} << (i & 63); }
inline void bit_clear(std::vector<uint64_t>& w, uint32_t i) { w[i >> 6] &= ~(uint64_t{1} << (i & 63)); }
// ORs mask (bit k: entry first + k) into a bit set.
inline void bits_or(std::vector<uint64_t>& w, uint32_t first, uint64_t mask) {
    const uint32_t q = first >> 6, r = first & 63;
    w[q] |= mask << r;
    if (r != 0 && (mask >> (64 - r)) != 0) w[q + 1] |= mask >> (64 - r);
}
inline uint64_t low_bits(uint32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Consecutive tags of one type at consecutive positions of a list.
struct ListRun {
    uint16_t type;
    uint16_t first;  // tag index at position pos
    uint32_t count;
    uint32_t pos;
};
// A list of at most this many runs (a sorted trigger list of arrays and a
// few single tags) is indexed by its runs alone.
constexpr uint32_t RUNS_MAX = 64;

// Where the tags of one list lie, and which of its entries have the task's
// change flag set: a bit per position with a summary bit per 64 of them.
//
// A list made of few runs of consecutive tags, none twice, finds a tag's
// position among its runs (a few cache lines); any other list by a table
// over all tags of each type it names (where, next_same), which costs a
// cache miss per change of a long one.
struct ListIndex {
    const TagRef* list = nullptr;
    uint32_t n = 0;
    TagRef probes[3]{};  // entries 0, n / 2 and n - 1 of the indexed list
    std::vector<ListRun> runs;              // sorted by type and first tag, when by_runs
    bool by_runs = false;
    std::vector<uint16_t> where[TT_COUNT];  // first position of each tag, or NO_POS
    std::vector<uint16_t> next_same;        // next position of the same tag, or NO_POS
    bool repeats = false;                   // whether any tag has more than one position
    std::vector<uint64_t> pending;
    std::vector<uint64_t> summary;

    // The position of t by the runs, or NO_POS.
    uint32_t run_pos(TagRef t) const {
        const uint32_t key = uint32_t{t.type} << 16 | t.index;
        // The last run that starts at or before t.
        size_t lo = 0, hi = runs.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if ((uint32_t{runs[mid].type} << 16 | runs[mid].first) <= key) lo = mid + 1;
            else hi = mid;
        }
        if (lo == 0) return NO_POS;
        const ListRun& r = runs[lo - 1];
        const uint32_t k = uint32_t{t.index} - r.first;
        return r.type == t.type && t.index >= r.first && k < r.count ? r.pos + k : NO_POS;
    }

    void set(uint32_t p) {
        pending[p >> 6] |= uint64_t{1} << (p & 63);
        summary[p >> 12] |= uint64_t{1} << ((p >> 6) & 63);
    }
    void clear(uint32_t p) {
        uint64_t& w = pending[p >> 6];
        w &= ~(uint64_t{1} << (p & 63));
        if (w == 0) summary[p >> 12] &= ~(uint64_t{1} << ((p >> 6) & 63));
    }
    // Whether the list holds t.
    bool mark(TagRef t, bool on) {
        if (by_runs) {
            const uint32_t p = run_pos(t);
            if (p == NO_POS) return false;
            on ? set(p) : clear(p);
            return true;
        }
        const auto& w = where[t.type];
        if (t.index >= w.size()) return false;
        // A list without repeated tags never reads next_same: one cache line
        // less per change of a long list.
        for (uint16_t p = w[t.index]; p != NO_POS; p = repeats ? next_same[p] : NO_POS) on ? set(p) : clear(p);
        return w[t.index] != NO_POS;
    }
    // Whether a list given with this address and length m <= n still holds
    // the indexed entries at the probed positions (below m): another list
    // that came to lie at the same address is seen here at little cost.
    bool probes_match(const TagRef* l, uint32_t m) const {
        const uint32_t at[3] = {0, n / 2, n - 1};
        for (int k = 0; k < 3; ++k)
            if (at[k] < m && l[at[k]] != probes[k]) return false;
        return true;
    }
    // Whether position p of the indexed list holds t.
    bool has(TagRef t, uint32_t p) const {
        if (by_runs) return run_pos(t) == p;
        const auto& w = where[t.type];
        if (t.index >= w.size()) return false;
        for (uint16_t q = w[t.index]; q != NO_POS; q = repeats ? next_same[q] : NO_POS)
            if (q == p) return true;
        return false;
    }
    // The first pending position in [from, limit), or limit.
    uint32_t next(uint32_t from, uint32_t limit) const {
        if (from >= limit) return limit;
        uint32_t wi = from >> 6;
        uint64_t word = pending[wi] & (~uint64_t{0} << (from & 63));
        while (word == 0) {
            const uint32_t nw = wi + 1;
            if (uint64_t{nw} * 64 >= limit) return limit;
            uint32_t si = nw >> 6;
            uint64_t s = summary[si] & (~uint64_t{0} << (nw & 63));
            while (s == 0) {
                if (++si >= summary.size() || uint64_t{si} * 4096 >= limit) return limit;
                s = summary[si];
            }
            wi = si * 64 + static_cast<uint32_t>(std::countr_zero(s));
            word = pending[wi];
        }
        const uint32_t p = wi * 64 + static_cast<uint32_t>(std::countr_zero(word));
        return p < limit ? p : limit;
    }
};

struct Task {
    bool used = false;
    std::string name;
    std::string description;
    int error = KN_OK;
    bool signal_pending = false;
    int signal = 0;
    // flags[type]: a bit per tag, set while the tag changed since this task
    // last consumed it.
    std::vector<uint64_t> flags[TT_COUNT];
    ListIndex index;  // of the list of the task's last long blocking wait
    // The block counts the task lent the kernel (kn_publish_counts).
    const KnBlockCounts* counts = nullptr;
    uint32_t count_n = 0;
};

// Copies a message text into a value slot: at most the slot's maximum, a NUL
// only when it fits behind the text, and the slot's length set to the count.
inline void text_to_slot(const Text& text, uint8_t* slot) {
    char* p = val_text(slot);
    uint16_t max = val_text_max(slot);
    size_t n = std::min<size_t>(text.length, max);
    if (p != nullptr && n > 0) std::memcpy(p, text.data, n);
    if (p != nullptr && n < max) p[n] = '\0';
    val_set_text_len(slot, static_cast<uint16_t>(n));
}

inline bool slot_readable(const uint8_t* slot) {
    return val_text(slot) != nullptr || val_text_max(slot) == 0;
}

#if defined(__SSE2__)
// 64 16-bit values: compared 8 at a time, 16 results packed to bytes whose
// top bits make 16 bits of the mask at once.
inline uint64_t store_64_words(int16_t* dst, const uint8_t* src) {
    uint64_t same = 0;
    for (int g = 0; g < 4; ++g) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32 * g));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32 * g + 16));
        auto* d = reinterpret_cast<__m128i*>(dst + 16 * g);
        const __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, _mm_loadu_si128(d)),
                                           _mm_cmpeq_epi16(b, _mm_loadu_si128(d + 1)));
        same |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(eq))} << (16 * g);
        _mm_storeu_si128(d, a);
        _mm_storeu_si128(d + 1, b);
    }
    return ~same;
}
#endif

// Stores len (at most 64) packed values into dst; bit k of the result: value k
// changed (compared bitwise, so that a NaN written twice is no change). The
// comparison goes to bytes first, 8 of which then make one byte of the mask.
template <class T>
[[gnu::always_inline]] inline uint64_t store_run(T* dst, const uint8_t* src, uint32_t len) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, int16_t>)
        if (len == RUN_MAX) return store_64_words(dst, src);
#endif
    if (len == RUN_MAX) {
        // The whole piece of a long run: sizes known to the compiler, no call.
        uint8_t ne[RUN_MAX];
        for (uint32_t k = 0; k < RUN_MAX; ++k) {
            T v;
            std::memcpy(&v, src + size_t{k} * sizeof(T), sizeof v);
            ne[k] = v != dst[k];
            dst[k] = v;
        }
        return kn_mask_of_bytes(ne, RUN_MAX);
    }
    if (len == 1) {
        T v;
        std::memcpy(&v, src, sizeof v);
        const bool changed = v != *dst;
        *dst = v;
        return changed ? 1 : 0;
    }
    T v[RUN_MAX];
    std::memcpy(v, src, size_t{len} * sizeof(T));
    uint8_t ne[RUN_MAX];
    for (uint32_t k = 0; k < len; ++k) ne[k] = v[k] != dst[k];
    for (uint32_t k = len; k % 8 != 0; ++k) ne[k] = 0;
    std::memcpy(dst, v, size_t{len} * sizeof(T));
    return kn_mask_of_bytes(ne, len);
}

// A run of at most RUN_MAX entries that one store marks with one mask
// (messages one by one).
inline uint32_t store_run_length(const TagRef* tags, uint32_t i, uint32_t n) {
    return tags[i].type == TT_MESSAGE ? 1 : kn_tag_run_length(tags, i, n, RUN_MAX);
}

using Observer = std::shared_ptr<const KnChangeObserver>;

// The values of the tags of one type, in pages of their own that grow in
// place (mremap): adding tags neither copies the values there are nor leaves
// an old copy behind, and pages come zeroed, so no tag is written before it
// is used.
template <class T>
class ValueArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    ValueArray() = default;
    ValueArray(const ValueArray&) = delete;
    ValueArray& operator=(const ValueArray&) = delete;
    ~ValueArray() {
        if (data_ != nullptr) munmap(data_, bytes_);
    }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    size_t size() const { return size_; }
    // Grows to n values; the new ones are zero.
    void resize(size_t n) {
        if (n <= size_) return;
        const size_t need = n * sizeof(T);
        if (need > bytes_) {
            const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            const size_t grown = std::max(need, bytes_ * 2);
            const size_t bytes = (grown + page - 1) / page * page;
            void* p = data_ == nullptr ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                       : mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) throw std::bad_alloc();
            data_ = static_cast<T*>(p);
            bytes_ = bytes;
        }
        size_ = n;
    }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t bytes_ = 0;
};

}  // namespace embedded_impl

using namespace embedded_impl;

struct EmbeddedKernel::Impl {
    mutable std::mutex mutex;
    // A condition variable per task, so that a change wakes only the tasks
    // whose wait it concerns, not every waiting thread.
    std::condition_variable wakeup[EMBEDDED_MAX_TASKS];
    // The list each blocked task waits on.
    const TagRef* wait_list[EMBEDDED_MAX_TASKS] = {};
    uint32_t wait_n[EMBEDDED_MAX_TASKS] = {};
    uint8_t waiters[EMBEDDED_MAX_TASKS] = {};  // threads blocked with each id
    // Tags of each type. They only grow, and are stored after the tags'
    // values exist, so that kn_tag_info may check a list without the lock.
    std::atomic<uint32_t> count[TT_COUNT] = {};
    // Values by type, indexed by the tag index.
    ValueArray<int16_t> digital, analog;
    ValueArray<int32_t> longs;
    ValueArray<int64_t> int64s;
    ValueArray<uint64_t> uint64s;
    ValueArray<uint64_t> floats;  // the bits of each double
    std::vector<Text> texts;
    std::vector<std::unique_ptr<char[]>> text_chunks;
    char* chunk_at = nullptr;
    size_t chunk_left = 0;
    std::vector<std::deque<StoredMessage>> mailboxes;  // by mailbox index
    // By type and tag index: the quality the task set (state in the low
    // byte, status above), and whether the tag was written since the start.
    std::vector<uint32_t> quality[TT_COUNT];
    std::vector<uint64_t> valued[TT_COUNT];
    // Names apart from the values: arrays in creation order (a deque, so the
    // names the lookup table views never move), and by type in index order.
    std::deque<Array> arrays;
    std::unordered_map<std::string_view, uint32_t> by_name;
    std::vector<uint32_t> arrays_of[TT_COUNT];
    KnProcessSettings settings;  // platform variables and attach texts
    Task tasks[EMBEDDED_MAX_TASKS];
    uint64_t registered = 0;  // bit per used task slot
    uint64_t indexed = 0;     // bit per task with a list index
    uint64_t waiting = 0;     // bit per task blocked in a change wait
    uint64_t to_wake = 0;     // of those, the ones a change made under the lock concerns
    bool stop = false;
    int blocked = 0;
    bool refuse_registration = false;
    bool refuse_attach = false;
    uint32_t mailbox_limit = EMBEDDED_MBX_LIMIT;
    // Data areas of messages already read, kept for the next messages so that
    // a steady exchange allocates nothing (a few, none larger than a message
    // can be).
    std::vector<std::vector<uint8_t>> spare_data;
    Observer observer;

    // --- helpers; the caller holds the mutex --------------------------------
    bool valid(TagRef t) const { return t.type < TT_COUNT && t.index < count[t.type]; }

    Task* task(int16_t id) {
        if (id < 0 || id >= EMBEDDED_MAX_TASKS || !tasks[id].used) return nullptr;
        return &tasks[id];
    }

    int fail(int16_t id, int code) {
        if (id >= 0 && id < EMBEDDED_MAX_TASKS) tasks[id].error = code;
        return -1;
    }

    // Checks a list of value tags (not mailboxes); KN_OK or the code.
    // *messages tells whether the list names a message tag, *one_run whether
    // it names consecutive tags of one type. Entries that name the tags
    // following the one before them are checked as one run.
    int check_value_tags(const TagRef* list, uint16_t n, bool* messages = nullptr,
                         bool* one_run = nullptr, bool* singles = nullptr) const {
        if (n > 0 && list == nullptr) return KN_ERR_ARG;
        bool any_message = false;
        uint32_t runs = 0;
        for (uint32_t i = 0; i < n; ++runs) {
            const TagRef t = list[i];
            if (!valid(t)) return KN_ERR_TAG;
            if (t.type == TT_MAILBOX) return KN_ERR_TYPE;
            any_message |= t.type == TT_MESSAGE;
            i += kn_tag_run_length(list, i, std::min<uint32_t>(n, i + (count[t.type] - t.index)), n);
        }
        if (messages != nullptr) *messages = any_message;
        if (one_run != nullptr) *one_run = runs == 1;
        if (singles != nullptr) *singles = runs == n;
        return KN_OK;
    }

    // Checks runs of value tags as check_value_tags checks the list they
    // spell out (the first bad entry decides the code); *total gets the
    // number of tags, which must fit a plain list.
    int check_runs(const KnTagRun* runs, uint32_t n_runs, bool* messages, uint32_t* total) const {
        if (n_runs > 0 && runs == nullptr) return KN_ERR_ARG;
        bool any_message = false;
        uint32_t sum = 0;
        for (uint32_t r = 0; r < n_runs; ++r) {
            const KnTagRun& run = runs[r];
            if (run.count == 0) continue;
            if (!valid(run.first)) return KN_ERR_TAG;
            if (run.first.type == TT_MAILBOX) return KN_ERR_TYPE;
            if (uint32_t{run.first.index} + run.count > count[run.first.type]) return KN_ERR_TAG;
            any_message |= run.first.type == TT_MESSAGE;
            sum += run.count;
            if (sum > 0xFFFF) return KN_ERR_ARG;
        }
        *messages = any_message;
        *total = sum;
        return KN_OK;
    }

    // What a call naming runs checks before it touches a value: the task, the
    // runs, and the values when they name a tag.
    int check_run_call(int16_t id, const KnTagRun* runs, uint32_t n_runs, const void* values, bool* messages) {
        if (task(id) == nullptr) return KN_ERR_TASK;
        uint32_t total = 0;
        if (int e = check_runs(runs, n_runs, messages, &total); e != KN_OK) return e;
        return total > 0 && values == nullptr ? KN_ERR_ARG : KN_OK;
    }

    int check_any_tags(const TagRef* list, uint16_t n) const {
        if (n > 0 && list == nullptr) return KN_ERR_ARG;
        for (uint16_t i = 0; i < n; ++i)
            if (!valid(list[i])) return KN_ERR_TAG;
        return KN_OK;
    }

    int check_mailbox(TagRef t) const {
        if (!valid(t)) return KN_ERR_TAG;
        if (t.type != TT_MAILBOX) return KN_ERR_TYPE;
        return KN_OK;
    }
    // Removes the message at `index` into *record (mailboxes.cpp); under the lock.
    int take(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index);

    // --- change flags -----------------------------------------------------------
    void set_flag(int16_t id, TagRef t) {
        bit_set(tasks[id].flags[t.type], t.index);
        const bool listed = (indexed >> id & 1) && tasks[id].index.mark(t, true);
        if (waiting >> id & 1) {
            if (waits_by_index(id) ? listed : waits_on(id, t.type, t.index, 1)) to_wake |= uint64_t{1} << id;
        }
    }
    // Whether the blocked task's wait goes over its list index.
    bool waits_by_index(int16_t id) const {
        return (indexed >> id & 1) && tasks[id].index.list == wait_list[id] && wait_n[id] <= tasks[id].index.n;
    }
    // Whether a blocked task without an index waits on one of the tags first
    // + k of `type` (bit k of mask). Such lists are short; a long one that
    // lost its index is woken on every change.
    bool waits_on(int16_t id, uint16_t type, uint32_t first, uint64_t mask) const {
        const uint32_t n = wait_n[id];
        if (n >= INDEX_MIN) return true;
        const TagRef* l = wait_list[id];
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t k = l[i].index - first;
            if (l[i].type == type && l[i].index >= first && k < 64 && (mask >> k & 1)) return true;
        }
        return false;
    }
    // Every blocked task (a stop).
    void wake_all() { to_wake |= waiting; }
    // Takes the tasks to wake; the caller notifies them after the lock.
    uint64_t take_wake() { return std::exchange(to_wake, 0); }
    void notify(uint64_t tasks_to_wake) {
        for (uint64_t m = tasks_to_wake; m != 0; m &= m - 1) wakeup[std::countr_zero(m)].notify_all();
    }
    void clear_flag(int16_t id, TagRef t) {
        bit_clear(tasks[id].flags[t.type], t.index);
        if (indexed >> id & 1) tasks[id].index.mark(t, false);
    }
    // A change of one tag for every registered task.
    void mark_all(TagRef t) {
        for (uint64_t m = registered; m != 0; m &= m - 1) set_flag(static_cast<int16_t>(std::countr_zero(m)), t);
    }
    // Changes of tags first + k (bit k of mask) of one type for every registered task.
    void mark_run(uint16_t type, uint32_t first, uint64_t mask) {
        for (uint64_t m = registered; m != 0; m &= m - 1) mark_run_for(static_cast<int16_t>(std::countr_zero(m)), type, first, mask);
    }
    void mark_run_for(int16_t id, uint16_t type, uint32_t first, uint64_t mask) {
        bits_or(tasks[id].flags[type], first, mask);
        bool listed = false;
        if (indexed >> id & 1)
            for (uint64_t c = mask; c != 0; c &= c - 1)
                listed |= tasks[id].index.mark(
                    TagRef{type, static_cast<uint16_t>(first + static_cast<uint32_t>(std::countr_zero(c)))}, true);
        if (waiting >> id & 1) {
            if (waits_by_index(id) ? listed : waits_on(id, type, first, mask)) to_wake |= uint64_t{1} << id;
        }
    }
    // As mark_run for each of n masks of 64 tags in a row from first on:
    // a task that neither keeps an index nor waits only gets its flags ORed.
    void mark_runs(uint16_t type, uint32_t first, const uint64_t* masks, uint32_t n) {
        for (uint64_t m = registered; m != 0; m &= m - 1) {
            const auto id = static_cast<int16_t>(std::countr_zero(m));
            if (((indexed | waiting) >> id & 1) == 0) {
                std::vector<uint64_t>& flags = tasks[id].flags[type];
                if (first % 64 == 0) {
                    // On a word boundary each mask is one word of flags.
                    uint64_t* w = flags.data() + first / 64;
                    for (uint32_t p = 0; p < n; ++p) w[p] |= masks[p];
                } else {
                    for (uint32_t p = 0; p < n; ++p) bits_or(flags, first + 64 * p, masks[p]);
                }
            } else {
                for (uint32_t p = 0; p < n; ++p)
                    if (masks[p] != 0) mark_run_for(id, type, first + 64 * p, masks[p]);
            }
        }
    }

    void drop_index(int16_t id) {
        tasks[id].index = ListIndex{};
        indexed &= ~(uint64_t{1} << id);
    }
    // Indexes a checked list of the task's.
    void build_index(int16_t id, const TagRef* list, uint32_t n) {
        Task& t = tasks[id];
        ListIndex& x = t.index;
        x = ListIndex{};
        x.list = list;
        x.n = n;
        x.probes[0] = list[0];
        x.probes[1] = list[n / 2];
        x.probes[2] = list[n - 1];
        x.by_runs = index_runs(list, n, x.runs);
        if (!x.by_runs) {
            x.runs.clear();
            x.next_same.assign(n, NO_POS);
            for (uint32_t i = n; i-- > 0;) {
                auto& w = x.where[list[i].type];
                if (w.empty()) w.assign(count[list[i].type], NO_POS);
                x.next_same[i] = w[list[i].index];
                x.repeats |= x.next_same[i] != NO_POS;
                w[list[i].index] = static_cast<uint16_t>(i);
            }
        }
        x.pending.assign(words_for(n), 0);
        x.summary.assign(words_for(static_cast<uint32_t>(x.pending.size())), 0);
        for (uint32_t i = 0; i < n; ++i)
            if (bit_test(t.flags[list[i].type], list[i].index)) x.set(i);
        indexed |= uint64_t{1} << id;
    }
    // The runs of a checked list, sorted by type and first tag; false when it
    // has more than RUNS_MAX of them or names a tag twice.
    static bool index_runs(const TagRef* list, uint32_t n, std::vector<ListRun>& runs) {
        runs.clear();
        for (uint32_t i = 0; i < n;) {
            if (runs.size() == RUNS_MAX) return false;
            const uint32_t len = kn_tag_run_length(list, i, n, n);
            runs.push_back(ListRun{list[i].type, list[i].index, len, i});
            i += len;
        }
        std::sort(runs.begin(), runs.end(), [](const ListRun& a, const ListRun& b) {
            return a.type != b.type ? a.type < b.type : a.first < b.first;
        });
        for (size_t k = 1; k < runs.size(); ++k) {
            const ListRun& a = runs[k - 1];
            if (a.type == runs[k].type && uint32_t{a.first} + a.count > runs[k].first) return false;
        }
        return true;
    }

    // The task's index when it covers this list (the same list, or a leading
    // part of it); with `build`, a long list that has none gets one.
    ListIndex* index_for(int16_t id, const TagRef* list, uint32_t n, bool build) {
        ListIndex& x = tasks[id].index;
        if ((indexed >> id & 1) && x.list == list && n <= x.n) {
            if (x.probes_match(list, n)) return &x;
            drop_index(id);
        }
        if (!build || n < INDEX_MIN) return nullptr;
        build_index(id, list, n);
        return &x;
    }

    // --- tags -----------------------------------------------------------------
    char* text_storage(uint16_t capacity) {
        if (capacity == 0) return nullptr;
        if (capacity > chunk_left) {
            size_t size = std::max<size_t>(TEXT_CHUNK, capacity);
            text_chunks.push_back(std::make_unique_for_overwrite<char[]>(size));
            chunk_at = text_chunks.back().get();
            chunk_left = size;
        }
        char* p = chunk_at;
        chunk_at += capacity;
        chunk_left -= capacity;
        return p;
    }

    void grow_values(uint16_t type, uint32_t n, uint16_t capacity) {
        const uint32_t total = count[type] + n;
        switch (type) {
        case TT_DIGITAL: digital.resize(total); break;
        case TT_ANALOG: analog.resize(total); break;
        case TT_FLOAT: floats.resize(total); break;
        case TT_LONG: longs.resize(total); break;
        case TT_INT64: int64s.resize(total); break;
        case TT_UINT64: uint64s.resize(total); break;
        case TT_MESSAGE:
            texts.reserve(total);
            for (uint32_t k = 0; k < n; ++k) texts.push_back(Text{text_storage(capacity), capacity, 0});
            break;
        case TT_MAILBOX: mailboxes.resize(total); break;
        default: break;
        }
        quality[type].resize(total, 0);
        valued[type].resize(words_for(total), 0);
        count[type].store(total, std::memory_order_release);
        for (uint64_t m = registered; m != 0; m &= m - 1)
            tasks[std::countr_zero(m)].flags[type].resize(words_for(total), 0);
    }

    TagRef create(const std::string& name, uint16_t type, const std::vector<uint16_t>& dims,
                  uint16_t capacity) {
        if (type >= TT_COUNT || name.empty()) return NO_TAG;
        uint64_t n = 1;
        for (uint16_t d : dims) {
            if (d == 0) return NO_TAG;
            n *= d;
            if (n > 0xFFFF) return NO_TAG;
        }
        if (auto it = by_name.find(name); it != by_name.end()) {
            const Array& a = arrays[it->second];
            bool same = a.type == type && a.dims == dims &&
                        (type != TT_MESSAGE || a.capacity == capacity);
            return same ? a.first : NO_TAG;
        }
        if (count[type] + n > 0xFFFF) return NO_TAG;
        TagRef first{type, static_cast<uint16_t>(count[type])};
        const uint16_t cap = type == TT_MESSAGE ? capacity : 0;
        grow_values(type, static_cast<uint32_t>(n), cap);
        const auto id = static_cast<uint32_t>(arrays.size());
        arrays.push_back(Array{name, first, type, cap, static_cast<uint32_t>(n), dims});
        by_name.emplace(arrays.back().name, id);
        arrays_of[type].push_back(id);
        return first;
    }

    std::string element_name(const Array& a, uint32_t k) const {
        if (a.dims.empty()) return a.name;
        std::string sub;
        uint32_t rest = k;
        for (size_t j = a.dims.size(); j-- > 0;) {
            sub = "[" + std::to_string(rest % a.dims[j]) + "]" + sub;
            rest /= a.dims[j];
        }
        return a.name + sub;
    }

    // The array holding a valid tag.
    const Array& array_of(TagRef t) const {
        const auto& ids = arrays_of[t.type];
        auto it = std::upper_bound(ids.begin(), ids.end(), t.index,
                                   [&](uint16_t i, uint32_t id) { return i < arrays[id].first.index; });
        return arrays[*(it - 1)];
    }

    std::optional<TagRef> lookup(std::string_view text) const {
        size_t bracket = text.find('[');
        std::string_view base = text.substr(0, bracket);
        auto it = by_name.find(base);
        if (it == by_name.end()) return std::nullopt;
        const Array& a = arrays[it->second];
        if (bracket == std::string_view::npos) return a.first;
        const auto offset = kn_subscript_offset(text.substr(bracket), a.dims);
        if (!offset) return std::nullopt;
        return TagRef{a.first.type, static_cast<uint16_t>(a.first.index + *offset)};
    }

    bool store_text(Text& d, const char* p, size_t len) {
        len = std::min<size_t>(len, d.capacity);
        bool ch = len != d.length || (len > 0 && std::memcmp(d.data, p, len) != 0);
        if (len > 0) std::memmove(d.data, p, len);
        d.length = static_cast<uint16_t>(len);
        return ch;
    }

    // Marks len consecutive tags from t on as written.
    void mark_valued(TagRef t, uint32_t len) {
        std::vector<uint64_t>& w = valued[t.type];
        for (uint32_t k = 0; k < len; k += 64) bits_or(w, t.index + k, low_bits(std::min<uint32_t>(64, len - k)));
    }

    KnQuality quality_of(TagRef t) const {
        const uint32_t q = quality[t.type][t.index];
        const bool v = bit_test(valued[t.type], t.index);
        const auto state = static_cast<uint8_t>(q & 0xFF);
        if (state == KN_QUALITY_INITIAL)
            return KnQuality{v ? KN_QUALITY_GOOD : KN_QUALITY_INITIAL, 0, v};
        return KnQuality{state, static_cast<int16_t>(q >> 16), v};
    }

    // Stores the packed values of len consecutive tags from t on (messages:
    // one); bit k of the result: tag t + k changed.
    uint64_t store(TagRef t, uint32_t len, const uint8_t* src) {
        switch (t.type) {
        case TT_DIGITAL: return store_run(digital.data() + t.index, src, len);
        case TT_ANALOG: return store_run(analog.data() + t.index, src, len);
        case TT_LONG: return store_run(longs.data() + t.index, src, len);
        case TT_INT64: return store_run(int64s.data() + t.index, src, len);
        case TT_UINT64: return store_run(uint64s.data() + t.index, src, len);
        case TT_FLOAT: return store_run(floats.data() + t.index, src, len);
        case TT_MESSAGE: {
            const char* p = val_text(src);
            size_t n = p == nullptr ? 0 : strnlen(p, val_text_len(src));
            return store_text(texts[t.index], p, n) ? 1 : 0;
        }
        default: return 0;
        }
    }

    // Stores the packed values of len (at most PIECE_MAX) consecutive tags
    // from t on (messages: one); bit k of masks[p]: tag t + 64 p + k changed.
    void store_piece(TagRef t, uint32_t len, const uint8_t* src, uint64_t* masks) {
        auto each = [&](auto* dst) {
            constexpr size_t size = sizeof(*dst);
            for (uint32_t p = 0; p * RUN_MAX < len; ++p)
                masks[p] = store_run(dst + size_t{p} * RUN_MAX, src + size_t{p} * RUN_MAX * size,
                                     std::min(RUN_MAX, len - p * RUN_MAX));
        };
        switch (t.type) {
        case TT_DIGITAL: each(digital.data() + t.index); break;
        case TT_ANALOG: each(analog.data() + t.index); break;
        case TT_LONG: each(longs.data() + t.index); break;
        case TT_INT64: each(int64s.data() + t.index); break;
        case TT_UINT64: each(uint64s.data() + t.index); break;
        case TT_FLOAT: each(floats.data() + t.index); break;
        default: masks[0] = store(t, 1, src); break;
        }
    }

    // Stores the packed value of one tag that is not a message; whether it changed.
    bool store_one(TagRef t, const uint8_t* src) {
        auto one = [&](auto* dst) {
            std::remove_reference_t<decltype(*dst)> v;
            std::memcpy(&v, src, sizeof v);
            const bool ch = v != *dst;
            *dst = v;
            return ch;
        };
        switch (t.type) {
        case TT_DIGITAL: return one(&digital[t.index]);
        case TT_ANALOG: return one(&analog[t.index]);
        case TT_LONG: return one(&longs[t.index]);
        case TT_INT64: return one(&int64s[t.index]);
        case TT_UINT64: return one(&uint64s[t.index]);
        case TT_FLOAT: return one(&floats[t.index]);
        default: return false;
        }
    }

    bool store_value(TagRef t, const KnValue& v) {
        auto one = [&](auto* dst, auto x) {
            bool ch = x != *dst;
            *dst = x;
            return ch;
        };
        switch (t.type) {
        case TT_DIGITAL: return one(&digital[t.index], std::get<int16_t>(v));
        case TT_ANALOG: return one(&analog[t.index], std::get<int16_t>(v));
        case TT_LONG: return one(&longs[t.index], std::get<int32_t>(v));
        case TT_INT64: return one(&int64s[t.index], std::get<int64_t>(v));
        case TT_UINT64: return one(&uint64s[t.index], std::get<uint64_t>(v));
        case TT_FLOAT: return one(&floats[t.index], std::bit_cast<uint64_t>(std::get<double>(v)));
        case TT_MESSAGE: {
            const std::string& s = std::get<std::string>(v);
            return store_text(texts[t.index], s.data(), strnlen(s.c_str(), s.size()));
        }
        default: return false;
        }
    }

    // Writes the values of len consecutive tags from t on into packed slots
    // (message: one, into the slot's text buffer).
    void load(TagRef t, uint32_t len, uint8_t* dst) const {
        switch (t.type) {
        case TT_DIGITAL: std::memcpy(dst, digital.data() + t.index, 2u * len); break;
        case TT_ANALOG: std::memcpy(dst, analog.data() + t.index, 2u * len); break;
        case TT_LONG: std::memcpy(dst, longs.data() + t.index, 4u * len); break;
        case TT_INT64: std::memcpy(dst, int64s.data() + t.index, 8u * len); break;
        case TT_UINT64: std::memcpy(dst, uint64s.data() + t.index, 8u * len); break;
        case TT_FLOAT: std::memcpy(dst, floats.data() + t.index, 8u * len); break;
        case TT_MESSAGE: text_to_slot(texts[t.index], dst); break;
        default: break;
        }
    }

    // Built in place: GCC 12 takes a moved variant holding a string for one
    // that may be uninitialised.
    std::optional<KnValue> value(TagRef t) const {
        using std::in_place;
        switch (t.type) {
        case TT_DIGITAL: return std::optional<KnValue>{in_place, std::in_place_type<int16_t>, digital[t.index]};
        case TT_ANALOG: return std::optional<KnValue>{in_place, std::in_place_type<int16_t>, analog[t.index]};
        case TT_FLOAT:
            return std::optional<KnValue>{in_place, std::in_place_type<double>, std::bit_cast<double>(floats[t.index])};
        case TT_MESSAGE: {
            const Text& x = texts[t.index];
            return std::optional<KnValue>{in_place, std::in_place_type<std::string>,
                                          x.length > 0 ? std::string(x.data, x.length) : std::string()};
        }
        case TT_LONG: return std::optional<KnValue>{in_place, std::in_place_type<int32_t>, longs[t.index]};
        case TT_INT64: return std::optional<KnValue>{in_place, std::in_place_type<int64_t>, int64s[t.index]};
        case TT_UINT64: return std::optional<KnValue>{in_place, std::in_place_type<uint64_t>, uint64s[t.index]};
        default: return std::nullopt;
        }
    }
};
