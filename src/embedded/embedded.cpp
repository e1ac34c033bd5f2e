// The embedded kernel: tags, per-task change flags, change waits, mailboxes
// and task registrations kept in this process behind one mutex.
//
// Error codes left in kn_last_error(id) by a refused call:
//   KN_ERR_TASK (1)         the id is out of range or names no registered task
//                           (kn_last_error of an out-of-range id answers 1)
//   KN_ERR_TAG (2)          a TagRef names no tag (TAG_NONE, type above 5,
//                           index beyond the tags of its type); a change read
//                           checks the entries from *pos up to the one it
//                           delivers, every other call the whole list
//   KN_ERR_TYPE (3)         a value call on a mailbox tag, or a mailbox call on
//                           a value tag
//   KN_ERR_ARG (4)          a required pointer is null: the tag list or value
//                           list with n > 0, pos or value of a change wait,
//                           count/got/record of a mailbox call, a message
//                           slot's text pointer with a nonzero length (write)
//                           or maximum (read), a mailbox record's data with
//                           length > 0
//   KN_ERR_MBX_INDEX (5)    kn_read_mbx: no message at that index
//   KN_ERR_MBX_FULL (8)     kn_write_mbx: the mailbox holds its limit
//   KN_ERR_NO_MEMORY (9)    kn_write_mbx: the data could not be stored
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
#include "embedded/embedded.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <thread>

namespace {

// One record serves every tag type: the type in the TagRef decides which value field is live and
// the others keep their defaults. Digital and analog tags share i16. A mailbox tag uses just the
// name here; its messages sit in Impl::mailboxes.
struct TagData {
    std::string name;
    int16_t i16 = 0;
    int32_t i32 = 0;
    double f64 = 0.0;
    std::string text;
    // Longest text a message tag stores, in bytes; longer writes are cut to it. create leaves it 0
    // for the other types.
    uint16_t capacity = 0;
};

// The payload is owned by the vector, and record.data stays null while the message is stored, so
// no pointer into a writer's buffer outlives the write.
struct StoredMessage {
    MbxMessage record{};
    std::vector<uint8_t> data;
};

// One entry per declared name, scalars included (dims empty, count 1). The elements take
// consecutive indexes from first in the list of their type, which is what lets lookup add an
// offset to first.index.
struct Array {
    TagRef first;
    uint16_t type;
    std::vector<uint16_t> dims;
    uint16_t capacity;
    uint32_t count;
};

// A slot of the fixed task table; the task id is its index. The error field is also used while the
// slot is free, so that a call on an unregistered id can leave its code there.
struct Task {
    bool used = false;
    std::string name;
    std::string description;
    int error = KN_OK;
    // Kept apart from the number below: the wait consumes this flag, while get_signal consumes the
    // number afterwards.
    bool signal_pending = false;
    int signal = 0;
    // flags[type][index]: the tag changed since this task last consumed it.
    std::vector<uint8_t> flags[TT_COUNT];
};

// Cuts the text to size - 1 bytes and zeroes the rest, so the field ends in NUL and keeps no old
// bytes. size must be at least 1. With size 8, "abc" copies 3 bytes and clears 5.
void copy_field(char* dst, size_t size, const std::string& src) {
    size_t n = std::min(src.size(), size - 1);
    std::memcpy(dst, src.data(), n);
    std::memset(dst + n, 0, size - n);
}

// Copies a message text into a value slot: at most the slot's maximum, a NUL
// only when it fits behind the text, and the slot's length set to the count.
void text_to_slot(const std::string& text, uint8_t* slot) {
    char* p = val_text(slot);
    uint16_t max = val_text_max(slot);
    // With a maximum of 5, "hello" fills the slot without a NUL and gets length 5; "hi" gets a NUL
    // at p[2] and length 2.
    size_t n = std::min<size_t>(text.size(), max);
    if (p != nullptr && n > 0) std::memcpy(p, text.data(), n);
    if (p != nullptr && n < max) p[n] = '\0';
    val_set_text_len(slot, static_cast<uint16_t>(n));
}

// A null text pointer is acceptable only when the maximum is zero, because then nothing has to be
// copied. Callers test this before load, as text_to_slot would otherwise set a length for text it
// did not copy.
bool slot_readable(const uint8_t* slot) {
    return val_text(slot) != nullptr || val_text_max(slot) == 0;
}

}  // namespace

// All kernel state. The public methods take the mutex and the helpers here do not: it is not
// recursive, so a helper that locked again would hang or worse.
struct EmbeddedKernel::Impl {
    mutable std::mutex mutex;
    // Shared by all tasks and all reasons to wake. Each waiter rechecks its own conditions, so the
    // notifiers must use notify_all; waking one thread could pick a task that has nothing to do.
    std::condition_variable changed;
    // Indexed by type, then by index. The lists only grow, so a TagRef once handed out stays valid
    // as long as the kernel lives.
    std::vector<TagData> tags[TT_COUNT];
    std::vector<std::deque<StoredMessage>> mailboxes;  // by mailbox index
    // Every element in order of creation, array elements under their subscripted names.
    std::vector<std::pair<std::string, TagRef>> order;
    // The transparent comparator lets lookup search with a string_view, without building a string.
    std::map<std::string, Array, std::less<>> arrays;
    std::map<std::string, std::string, std::less<>> env;
    std::string flapp, flbin, cmdline;
    Task tasks[KN_MAX_TASKS];
    bool stop = false;
    // Calls now inside the wait on the condition variable. Changed only under the mutex.
    int blocked = 0;
    bool refuse_registration = false;
    bool refuse_attach = false;
    uint32_t mailbox_limit = KN_MBX_LIMIT;
    // Shared so that a writer can keep its own reference and call the function after unlocking,
    // even if the observer is replaced meanwhile.
    std::shared_ptr<const std::function<void(TagRef, int16_t, bool)>> observer;

    // --- helpers; the caller holds the mutex --------------------------------
    bool valid(TagRef t) const { return t.type < TT_COUNT && t.index < tags[t.type].size(); }

    // The pointer is good only while the mutex is held: exit_task may reset the slot as soon as it
    // is released.
    Task* task(int16_t id) {
        if (id < 0 || id >= KN_MAX_TASKS || !tasks[id].used) return nullptr;
        return &tasks[id];
    }

    // Stores the code for any id in range, registered or not, so that KN_ERR_TASK can be read back
    // for a free slot. Answers -1 every time, which lets callers return its result directly.
    int fail(int16_t id, int code) {
        if (id >= 0 && id < KN_MAX_TASKS) tasks[id].error = code;
        return -1;
    }

    // Checks a list of value tags (not mailboxes); KN_OK or the code.
    int check_value_tags(const TagRef* list, uint16_t n) const {
        // An empty list may come with a null pointer.
        if (n > 0 && list == nullptr) return KN_ERR_ARG;
        for (uint16_t i = 0; i < n; ++i) {
            // Validity comes first: it bounds the type, and an unknown tag must answer KN_ERR_TAG
            // rather than KN_ERR_TYPE.
            if (!valid(list[i])) return KN_ERR_TAG;
            if (list[i].type == TT_MAILBOX) return KN_ERR_TYPE;
        }
        return KN_OK;
    }

    // Mailboxes pass here, because they carry change flags like value tags do.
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

    // Flags the tag for every registered task, the writer included. The index is in range because
    // register_task sizes the flag lists and create grows them along with the tags.
    void mark_all(TagRef t) {
        for (auto& tk : tasks)
            if (tk.used) tk.flags[t.type][t.index] = 1;
    }

    // Creates a scalar or an array and answers its first element. Every refusal comes before the
    // first change, so NO_TAG means that nothing was added.
    TagRef create(const std::string& name, uint16_t type, const std::vector<uint16_t>& dims,
                  uint16_t capacity) {
        if (type >= TT_COUNT || name.empty()) return NO_TAG;
        // Checked after each factor, so the product cannot wrap: dims {300, 300} reach 90000 and
        // are refused.
        uint64_t count = 1;
        for (uint16_t d : dims) {
            // A zero dimension would leave no element to answer, and the subscript loop below
            // would divide by it.
            if (d == 0) return NO_TAG;
            count *= d;
            if (count > 0xFFFF) return NO_TAG;
        }
        // Declaring the same tag again answers the existing one, so several tasks may declare it.
        // A different type or shape is refused. The text capacity counts only for messages, since
        // other types ignore it.
        if (auto it = arrays.find(name); it != arrays.end()) {
            const Array& a = it->second;
            bool same = a.type == type && a.dims == dims &&
                        (type != TT_MESSAGE || a.capacity == capacity);
            return same ? a.first : NO_TAG;
        }
        auto& list = tags[type];
        // Keeps the list at 65535 entries at most, so each index fits in 16 bits.
        if (list.size() + count > 0xFFFF) return NO_TAG;
        TagRef first{type, static_cast<uint16_t>(list.size())};
        for (uint32_t k = 0; k < count; ++k) {
            TagData d;
            d.name = name;
            if (!dims.empty()) {
                // Splits the running number into subscripts from the last dimension back, the last
                // one varying fastest. For dims {2, 3} and k = 5: 5 % 3 = 2, then 5 / 3 = 1 and 1
                // % 2 = 1, giving "[1][2]". lookup does the reverse.
                uint32_t rest = k;
                std::string sub;
                for (size_t j = dims.size(); j-- > 0;) {
                    sub = "[" + std::to_string(rest % dims[j]) + "]" + sub;
                    rest /= dims[j];
                }
                d.name += sub;
            }
            d.capacity = type == TT_MESSAGE ? capacity : 0;
            TagRef ref{type, static_cast<uint16_t>(list.size())};
            order.emplace_back(d.name, ref);
            list.push_back(std::move(d));
            // Added in step with the tag list, so a mailbox tag's index is also the index of its
            // queue.
            if (type == TT_MAILBOX) mailboxes.emplace_back();
        }
        // Running tasks get flags for the new tags, all clear, and keep the flags they had.
        // Without this mark_all would write past the end.
        for (auto& tk : tasks)
            if (tk.used) tk.flags[type].resize(list.size(), 0);
        arrays.emplace(name, Array{first, type, dims, capacity, static_cast<uint32_t>(count)});
        return first;
    }

    // Resolves "NAME" or "NAME[i][j]" to a tag. Subscripts are plain decimal digits, start at 0
    // and must match the declared dimensions in number and range; anything else answers nullopt.
    std::optional<TagRef> lookup(std::string_view text) const {
        size_t bracket = text.find('[');
        std::string_view base = text.substr(0, bracket);
        auto it = arrays.find(base);
        if (it == arrays.end()) return std::nullopt;
        const Array& a = it->second;
        // A bare name answers the first element, for an array as well as for a scalar.
        if (bracket == std::string_view::npos) return a.first;
        std::vector<uint32_t> subs;
        std::string_view rest = text.substr(bracket);
        while (!rest.empty()) {
            // Only another subscript may follow a closing bracket, so "A[1]x" is refused.
            if (rest.front() != '[') return std::nullopt;
            size_t close = rest.find(']');
            // close == 1 is an empty subscript, and close > 6 means more than five digits. Five
            // digits reach 99999 at most, so v below cannot overflow.
            if (close == std::string_view::npos || close == 1 || close > 6) return std::nullopt;
            uint32_t v = 0;
            for (size_t i = 1; i < close; ++i) {
                char c = rest[i];
                if (c < '0' || c > '9') return std::nullopt;
                v = v * 10 + static_cast<uint32_t>(c - '0');
            }
            subs.push_back(v);
            rest.remove_prefix(close + 1);
        }
        // A scalar has no dimensions, so "X[0]" is refused for it.
        if (subs.size() != a.dims.size()) return std::nullopt;
        uint32_t offset = 0;
        for (size_t j = 0; j < subs.size(); ++j) {
            if (subs[j] >= a.dims[j]) return std::nullopt;
            // The last subscript moves fastest. For dims {2, 3}, "[1][2]" gives 0 * 2 + 1 = 1,
            // then 1 * 3 + 2 = 5.
            offset = offset * a.dims[j] + subs[j];
        }
        return TagRef{a.first.type, static_cast<uint16_t>(a.first.index + offset)};
    }

    // Stores one value from a packed slot; true when the tag's value changed.
    bool store(TagRef t, const uint8_t* slot) {
        // Not checked here: the caller must have validated the tag, and for a message the text
        // pointer too.
        TagData& d = tags[t.type][t.index];
        switch (t.type) {
        case TT_DIGITAL:
        case TT_ANALOG: {
            int16_t v = val_i16(slot);
            bool ch = v != d.i16;
            d.i16 = v;
            return ch;
        }
        case TT_LONG: {
            int32_t v = val_i32(slot);
            bool ch = v != d.i32;
            d.i32 = v;
            return ch;
        }
        case TT_FLOAT: {
            // Bitwise, so that a NaN written twice is no change.
            double v = val_f64(slot);
            // For the same reason, going from 0.0 to -0.0 does count as a change.
            bool ch = std::memcmp(&v, &d.f64, sizeof v) != 0;
            d.f64 = v;
            return ch;
        }
        case TT_MESSAGE: {
            const char* p = val_text(slot);
            // The text ends at its first NUL or at the slot's length, whichever comes first, and
            // is then cut to the tag's capacity. The comparison uses the cut text: with capacity
            // 4, "abcdef" is stored as "abcd", and writing it again is no change.
            size_t len = p == nullptr ? 0 : strnlen(p, val_text_len(slot));
            std::string v(p == nullptr ? "" : p, std::min<size_t>(len, d.capacity));
            bool ch = v != d.text;
            d.text = std::move(v);
            return ch;
        }
        default:
            return false;
        }
    }

    // Same comparison rules as store, but from a variant. The variant must already hold the tag's
    // type, which poke checks; std::get would throw otherwise.
    bool store_value(TagRef t, const KnValue& v) {
        TagData& d = tags[t.type][t.index];
        switch (t.type) {
        case TT_DIGITAL:
        case TT_ANALOG: {
            int16_t x = std::get<int16_t>(v);
            bool ch = x != d.i16;
            d.i16 = x;
            return ch;
        }
        case TT_LONG: {
            int32_t x = std::get<int32_t>(v);
            bool ch = x != d.i32;
            d.i32 = x;
            return ch;
        }
        case TT_FLOAT: {
            double x = std::get<double>(v);
            bool ch = std::memcmp(&x, &d.f64, sizeof x) != 0;
            d.f64 = x;
            return ch;
        }
        case TT_MESSAGE: {
            const std::string& s = std::get<std::string>(v);
            // Text after an embedded NUL is dropped, as it is for a packed slot, so both ways of
            // writing store the same text.
            std::string x = s.substr(0, std::min<size_t>(strnlen(s.c_str(), s.size()), d.capacity));
            bool ch = x != d.text;
            d.text = std::move(x);
            return ch;
        }
        default:
            return false;
        }
    }

    // Writes one value into a slot (message: into the slot's text buffer).
    void load(TagRef t, uint8_t* slot) const {
        const TagData& d = tags[t.type][t.index];
        switch (t.type) {
        case TT_DIGITAL:
        case TT_ANALOG: val_set_i16(slot, d.i16); break;
        case TT_LONG: val_set_i32(slot, d.i32); break;
        case TT_FLOAT: val_set_f64(slot, d.f64); break;
        case TT_MESSAGE: text_to_slot(d.text, slot); break;
        // A mailbox tag has no value. A change wait may still deliver one, and its slot is then
        // left untouched.
        default: break;
        }
    }

    // Take the copy under the mutex and call it after unlocking; an observer that calls back into
    // the kernel would otherwise deadlock.
    std::shared_ptr<const std::function<void(TagRef, int16_t, bool)>> observer_snapshot() const {
        return observer;
    }
};

// ---------------------------------------------------------------------------
// Stop signals: the handler only writes to a pipe; a watcher thread turns that
// into request_stop, which may lock and notify.
// ---------------------------------------------------------------------------
namespace {
// Guards the kernel pointer and is held while the watcher uses it. It is taken before a kernel's
// own mutex, and that order must be kept.
std::mutex g_signal_mutex;
EmbeddedKernel* g_signal_kernel = nullptr;
// Stays -1 when no pipe could be made; kn_install_stop_signals tests for that.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, where locking or notifying is not allowed but write is. errno is
// restored because the interrupted code may be about to read it.
extern "C" void on_stop_signal(int) {
    int saved = errno;
    char c = 1;
    // The result can be ignored: if the pipe is full, unread bytes are already waiting to wake the
    // watcher.
    ssize_t r = write(g_signal_pipe[1], &c, 1);
    (void)r;
    errno = saved;
}

// Each byte read leads to one stop request. Repeated requests do no harm, since the stop flag just
// stays set.
void signal_watcher() {
    for (;;) {
        char c;
        ssize_t r = read(g_signal_pipe[0], &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        // Held across request_stop, so the kernel's destructor waits here until the call is over.
        std::lock_guard lock(g_signal_mutex);
        if (g_signal_kernel != nullptr) g_signal_kernel->request_stop();
    }
}
}  // namespace

// The pipe and the watcher thread are made once per process. A later call only changes which
// kernel receives the stop.
void kn_install_stop_signals(EmbeddedKernel& kernel) {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe(g_signal_pipe) != 0) return;
        // Programs started with exec must not inherit either end of the pipe.
        fcntl(g_signal_pipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(g_signal_pipe[1], F_SETFD, FD_CLOEXEC);
        // A flood of signals must never block the handler.
        fcntl(g_signal_pipe[1], F_SETFL, fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
        std::thread(signal_watcher).detach();
    });
    {
        std::lock_guard lock(g_signal_mutex);
        // Set before the handlers are installed, so that the first signal already finds its
        // kernel.
        g_signal_kernel = &kernel;
    }
    // Without a pipe the handler could not report anything, so the process keeps its present
    // signal handling.
    if (g_signal_pipe[1] < 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Lets interrupted system calls that can be restarted continue instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------
EmbeddedKernel::EmbeddedKernel() : impl_(std::make_unique<Impl>()) {}

// Detaches the kernel from the watcher before impl_ is destroyed. The comparison leaves the
// pointer alone when another kernel has been installed since.
EmbeddedKernel::~EmbeddedKernel() {
    std::lock_guard lock(g_signal_mutex);
    if (g_signal_kernel == this) g_signal_kernel = nullptr;
}

TagRef EmbeddedKernel::add_tag(const std::string& name, uint16_t type, uint16_t count,
                               uint16_t text_capacity) {
    if (count == 0) return NO_TAG;
    // A count of 1 makes a scalar, named "X" and not "X[0]". An array of one element needs the
    // overload with dims {1}.
    return add_tag(name, type, count == 1 ? std::vector<uint16_t>{} : std::vector<uint16_t>{count},
                   text_capacity);
}

TagRef EmbeddedKernel::add_tag(const std::string& name, uint16_t type,
                               const std::vector<uint16_t>& dims, uint16_t text_capacity) {
    std::lock_guard lock(impl_->mutex);
    return impl_->create(name, type, dims, text_capacity);
}

std::optional<TagRef> EmbeddedKernel::find_tag(std::string_view name) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lookup(name);
}

// Answers the full name of the element, subscripts included, or an empty string for an invalid
// tag.
std::string EmbeddedKernel::tag_name(TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->valid(tag)) return {};
    return impl_->tags[tag.type][tag.index].name;
}

std::vector<std::pair<std::string, TagRef>> EmbeddedKernel::list_tags() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->order;
}

void EmbeddedKernel::set_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(impl_->mutex);
    impl_->env[name] = value;
}

void EmbeddedKernel::set_attach(const std::string& flapp, const std::string& flbin,
                                const std::string& cmdline) {
    std::lock_guard lock(impl_->mutex);
    impl_->flapp = flapp;
    impl_->flbin = flbin;
    impl_->cmdline = cmdline;
}

// The flag is set under the mutex, so a waiter is either still before its test and sees it, or
// already waiting and gets the notification. Nothing clears it again.
void EmbeddedKernel::request_stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop = true;
    }
    impl_->changed.notify_all();
}

bool EmbeddedKernel::stop_requested() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stop;
}

// One number is kept per task: a second signal raised before the first is fetched replaces it. An
// unregistered id is ignored.
void EmbeddedKernel::raise_signal(int16_t id, int signal) {
    {
        std::lock_guard lock(impl_->mutex);
        Task* t = impl_->task(id);
        if (t == nullptr) return;
        t->signal_pending = true;
        t->signal = signal;
    }
    impl_->changed.notify_all();
}

void EmbeddedKernel::refuse_registration(bool refuse) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_registration = refuse;
}

void EmbeddedKernel::refuse_attach(bool refuse) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_attach = refuse;
}

// An empty function removes the observer. A write that took its snapshot earlier may still call
// the old one after this returns.
void EmbeddedKernel::set_change_observer(std::function<void(TagRef, int16_t, bool)> observer) {
    auto p = observer ? std::make_shared<const std::function<void(TagRef, int16_t, bool)>>(std::move(observer))
                      : nullptr;
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(p);
}

int EmbeddedKernel::blocked_waiters() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->blocked;
}

// Tested only when a message is written, so lowering the limit removes nothing already stored.
void EmbeddedKernel::set_mailbox_limit(uint32_t limit) {
    std::lock_guard lock(impl_->mutex);
    impl_->mailbox_limit = limit;
}

std::optional<KnValue> EmbeddedKernel::peek(TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->valid(tag)) return std::nullopt;
    const TagData& d = impl_->tags[tag.type][tag.index];
    // Stays empty for a mailbox, which has no value. The in_place_type forms name the alternative
    // exactly, so the caller gets the type that belongs to the tag.
    std::optional<KnValue> r;
    switch (tag.type) {
    case TT_DIGITAL:
    case TT_ANALOG: r.emplace(std::in_place_type<int16_t>, d.i16); break;
    case TT_FLOAT: r.emplace(std::in_place_type<double>, d.f64); break;
    case TT_MESSAGE: r.emplace(std::in_place_type<std::string>, d.text); break;
    case TT_LONG: r.emplace(std::in_place_type<int32_t>, d.i32); break;
    default: break;
    }
    return r;
}

// Writes one value without a registered task: writer is only passed on to the observer and is not
// checked. False means an invalid tag, a mailbox or a variant of the wrong type; nothing is
// converted, so an int32_t for an analog tag is refused. With force, the tag is flagged even if
// its value stayed the same.
bool EmbeddedKernel::poke(TagRef tag, const KnValue& value, int16_t writer, bool force) {
    std::shared_ptr<const std::function<void(TagRef, int16_t, bool)>> obs;
    bool changed = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->valid(tag)) return false;
        bool fits = false;
        switch (tag.type) {
        case TT_DIGITAL:
        case TT_ANALOG: fits = std::holds_alternative<int16_t>(value); break;
        case TT_FLOAT: fits = std::holds_alternative<double>(value); break;
        case TT_MESSAGE: fits = std::holds_alternative<std::string>(value); break;
        case TT_LONG: fits = std::holds_alternative<int32_t>(value); break;
        default: break;
        }
        if (!fits) return false;
        changed = impl_->store_value(tag, value);
        if (changed || force) impl_->mark_all(tag);
        obs = impl_->observer_snapshot();
    }
    if (changed || force) impl_->changed.notify_all();
    // The observer hears every write, those that changed nothing included.
    if (obs) (*obs)(tag, writer, changed);
    return true;
}

uint16_t EmbeddedKernel::tag_type(TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->valid(tag) ? tag.type : TAG_NONE;
}

uint16_t EmbeddedKernel::text_capacity(TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->valid(tag) || tag.type != TT_MESSAGE) return 0;
    return impl_->tags[tag.type][tag.index].capacity;
}

std::string EmbeddedKernel::task_name(int16_t id) const {
    std::lock_guard lock(impl_->mutex);
    if (id < 0 || id >= KN_MAX_TASKS || !impl_->tasks[id].used) return {};
    return impl_->tasks[id].name;
}

// Answers 0 for an invalid or non-mailbox tag as well, the same as for an empty mailbox.
uint32_t EmbeddedKernel::mailbox_count(TagRef mailbox) const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->check_mailbox(mailbox) != KN_OK) return 0;
    return static_cast<uint32_t>(impl_->mailboxes[mailbox.index].size());
}

// Only looks: the flag stays set for the task's next change read or wait.
bool EmbeddedKernel::change_flag(int16_t id, TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    if (id < 0 || id >= KN_MAX_TASKS || !impl_->tasks[id].used || !impl_->valid(tag)) return false;
    return impl_->tasks[id].flags[tag.type][tag.index] != 0;
}

// ---------------------------------------------------------------------------
// KernelBackend
// ---------------------------------------------------------------------------
char* EmbeddedKernel::get_env(const char* name, char* buf, int size) {
    if (buf == nullptr || size <= 0) return nullptr;
    // Cleared before the lookup, so an unknown name leaves an empty string besides the null
    // answer.
    buf[0] = '\0';
    if (name == nullptr) return nullptr;
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->env.find(std::string_view(name));
    if (it == impl_->env.end()) return nullptr;
    copy_field(buf, static_cast<size_t>(size), it->second);
    return buf;
}

// Takes the lowest free id, so the id of a task that has exited may be given out again. A refusal
// records no error, as there is no id to hold it.
int16_t EmbeddedKernel::register_task(const char* task_name, const char* description,
                                      const char* /*flname*/, const char* /*fldomain*/,
                                      const char* /*fluser*/) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->refuse_registration || task_name == nullptr || task_name[0] == '\0') return -1;
    int16_t id = -1;
    for (int16_t i = 0; i < KN_MAX_TASKS; ++i) {
        if (!impl_->tasks[i].used) {
            id = i;
            break;
        }
    }
    if (id < 0) return -1;
    std::string name = task_name;
    // The task's standard tags; an application may have declared them itself.
    impl_->create(name + "_RUN", TT_DIGITAL, {}, 0);
    impl_->create(name + "_STATUS", TT_ANALOG, {}, 0);
    impl_->create(name + "_MSG", TT_MESSAGE, {}, KN_TASK_MSG_CAPACITY);
    Task& t = impl_->tasks[id];
    // Drops whatever the slot's former owner left, its last error included.
    t = Task{};
    t.used = true;
    t.name = std::move(name);
    t.description = description != nullptr ? description : "";
    // Done after the standard tags exist, so the flags cover them. All start clear: a new task
    // sees no changes for values written before it registered.
    for (uint16_t ty = 0; ty < TT_COUNT; ++ty) t.flags[ty].assign(impl_->tags[ty].size(), 0);
    return id;
}

int EmbeddedKernel::attach(int16_t id, AttachRecord* record) {
    std::lock_guard lock(impl_->mutex);
    Task* t = impl_->task(id);
    if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (record == nullptr) return impl_->fail(id, KN_ERR_ARG);
    if (impl_->refuse_attach) return impl_->fail(id, KN_ERR_ATTACH);
    // Answers NO_TAG when the name is missing or belongs to a tag of another type, so the record
    // never carries a tag of an unexpected type.
    auto standard = [&](const char* suffix, uint16_t type) {
        auto ref = impl_->lookup(t->name + suffix);
        return ref && ref->type == type ? *ref : NO_TAG;
    };
    record->run_tag = standard("_RUN", TT_DIGITAL);
    record->status_tag = standard("_STATUS", TT_ANALOG);
    record->msg_tag = standard("_MSG", TT_MESSAGE);
    copy_field(record->flapp, sizeof record->flapp, impl_->flapp);
    copy_field(record->flbin, sizeof record->flbin, impl_->flbin);
    copy_field(record->cmdline, sizeof record->cmdline, impl_->cmdline);
    return 0;
}

// Answers 1 once a stop was requested, 0 before that and -1 for an unknown task, so callers must
// tell -1 from 1.
int EmbeddedKernel::test_term(int16_t id) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    return impl_->stop ? 1 : 0;
}

int EmbeddedKernel::exit_task(int16_t id) {
    {
        std::lock_guard lock(impl_->mutex);
        Task* t = impl_->task(id);
        if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
        // The last error survives the reset, so it can still be read after the task has gone.
        int error = t->error;
        *t = Task{};
        t->error = error;
    }
    // A wait of that id still blocked ends with KN_ERR_TASK.
    impl_->changed.notify_all();
    return 0;
}

// Reading does not clear the error, and a free slot within range answers too.
int EmbeddedKernel::last_error(int16_t id) {
    std::lock_guard lock(impl_->mutex);
    if (id < 0 || id >= KN_MAX_TASKS) return KN_ERR_TASK;
    return impl_->tasks[id].error;
}

int EmbeddedKernel::read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (int e = impl_->check_value_tags(tags, n); e != KN_OK) return impl_->fail(id, e);
    if (n > 0 && values == nullptr) return impl_->fail(id, KN_ERR_ARG);
    auto* base = static_cast<uint8_t*>(values);
    size_t off = 0;
    // Slots are packed one behind another, each as long as its type's TAG_VALUE_SIZE. This pass
    // only checks the message slots, so a bad one late in the list leaves the earlier values
    // unwritten.
    for (uint16_t i = 0; i < n; ++i) {
        if (tags[i].type == TT_MESSAGE && !slot_readable(base + off)) return impl_->fail(id, KN_ERR_ARG);
        off += TAG_VALUE_SIZE[tags[i].type];
    }
    off = 0;
    for (uint16_t i = 0; i < n; ++i) {
        impl_->load(tags[i], base + off);
        off += TAG_VALUE_SIZE[tags[i].type];
    }
    return 0;
}

// Stores the whole list under one lock, so no other call sees half of it. If a tag appears twice,
// the later value stays.
int EmbeddedKernel::write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values,
                               bool force) {
    std::vector<std::pair<TagRef, bool>> touched;
    bool marked = false;
    std::shared_ptr<const std::function<void(TagRef, int16_t, bool)>> obs;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
        if (int e = impl_->check_value_tags(tags, n); e != KN_OK) return impl_->fail(id, e);
        if (n > 0 && values == nullptr) return impl_->fail(id, KN_ERR_ARG);
        const auto* base = static_cast<const uint8_t*>(values);
        size_t off = 0;
        // Checking pass over the packed slots; storing starts only once the entire list has
        // passed.
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t* slot = base + off;
            if (tags[i].type == TT_MESSAGE && val_text(slot) == nullptr && val_text_len(slot) > 0)
                return impl_->fail(id, KN_ERR_ARG);
            off += TAG_VALUE_SIZE[tags[i].type];
        }
        off = 0;
        obs = impl_->observer_snapshot();
        for (uint16_t i = 0; i < n; ++i) {
            const bool changed = impl_->store(tags[i], base + off);
            if (changed || force) {
                impl_->mark_all(tags[i]);
                marked = true;
            }
            // The observer hears every write, those that changed nothing included.
            if (obs) touched.emplace_back(tags[i], changed);
            off += TAG_VALUE_SIZE[tags[i].type];
        }
    }
    // One notification covers the whole list, and none is sent if no flag was set.
    if (marked) impl_->changed.notify_all();
    // Called in list order with the mutex free. Another task may have written the same tags again
    // by then.
    if (obs)
        for (auto [t, changed] : touched) (*obs)(t, id, changed);
    return 0;
}

// Flags the tags for this task alone, without touching their values.
int EmbeddedKernel::set_change(int16_t id, const TagRef* tags, uint16_t n) {
    {
        std::lock_guard lock(impl_->mutex);
        Task* t = impl_->task(id);
        if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
        if (int e = impl_->check_any_tags(tags, n); e != KN_OK) return impl_->fail(id, e);
        for (uint16_t i = 0; i < n; ++i) t->flags[tags[i].type][tags[i].index] = 1;
    }
    // A wait on the same id in another thread may be looking for one of these tags.
    impl_->changed.notify_all();
    return 0;
}

// No notification follows, because clearing a flag cannot end a wait.
int EmbeddedKernel::clear_change(int16_t id, const TagRef* tags, uint16_t n) {
    std::lock_guard lock(impl_->mutex);
    Task* t = impl_->task(id);
    if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (int e = impl_->check_any_tags(tags, n); e != KN_OK) return impl_->fail(id, e);
    for (uint16_t i = 0; i < n; ++i) t->flags[tags[i].type][tags[i].index] = 0;
    return 0;
}

int EmbeddedKernel::tag_info(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->check_any_tags(tags, n) != KN_OK) return -1;
    // Running sum of the slot sizes, the same layout read_tags and write_tags use. Either output
    // array may be null.
    uint32_t off = 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (types != nullptr) types[i] = tags[i].type;
        if (offsets != nullptr) offsets[i] = off;
        off += TAG_VALUE_SIZE[tags[i].type];
    }
    return 0;
}

// With block false this is a change read: it looks from *pos to the end and does not wrap. With
// block true it starts at *pos, wraps around, and sleeps until a flag, a signal, a stop or the
// task's exit ends it. Each delivery consumes one flag of this task only.
int EmbeddedKernel::change_wait(int16_t id, const TagRef* tags, uint16_t n, uint32_t* pos,
                                TagValue* value, bool block) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (n > 0 && tags == nullptr) return impl_->fail(id, KN_ERR_ARG);
    if (pos == nullptr || value == nullptr) return impl_->fail(id, KN_ERR_ARG);
    uint8_t* slot = value->bytes;
    // Hands over the tag at list index i: consumes its flag, fills pos and value.
    auto deliver = [&](Task& t, uint32_t i) {
        TagRef tag = tags[i];
        // Tested before the flag is cleared, so a refused delivery leaves the change pending.
        if (tag.type == TT_MESSAGE && !slot_readable(slot)) return impl_->fail(id, KN_ERR_ARG);
        t.flags[tag.type][tag.index] = 0;
        *pos = i;
        impl_->load(tag, slot);
        return 0;
    };
    if (!block) {
        // A change read checks only the entries it looks at: callers walk a
        // long list with one read per changed tag, and checking the whole
        // list each time would make that walk quadratic.
        Task& t = *impl_->task(id);
        // A delivery leaves *pos on the tag it handed over, whose flag is now clear, so the next
        // read can start from the same *pos. A *pos at or beyond n finds nothing.
        for (uint32_t i = *pos; i < n; ++i) {
            if (!impl_->valid(tags[i])) return impl_->fail(id, KN_ERR_TAG);
            if (t.flags[tags[i].type][tags[i].index]) return deliver(t, i);
        }
        return impl_->fail(id, KN_ERR_NO_CHANGE);
    }
    // Once before the loop is enough: tags are never removed, so a checked list stays valid
    // through every wake-up.
    if (int e = impl_->check_any_tags(tags, n); e != KN_OK) return impl_->fail(id, e);
    // A start beyond the list falls back to the first entry.
    uint32_t start = *pos < n ? *pos : 0;
    for (;;) {
        // Looked up again after each wake-up, because exit_task may have emptied the slot during
        // the wait.
        Task* t = impl_->task(id);
        if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
        // Stop and signal come before the flags, so a steady stream of changes cannot hold them
        // back.
        if (impl_->stop) return impl_->fail(id, KN_ERR_STOP);
        if (t->signal_pending) {
            // Only the pending mark is consumed; the number stays for get_signal.
            t->signal_pending = false;
            return impl_->fail(id, KN_ERR_INTERRUPTED);
        }
        for (uint32_t k = 0; k < n; ++k) {
            // With start 3 and n 5 the order is 3, 4, 0, 1, 2, so a caller that moves *pos on
            // gives every tag its turn. With n = 0 the loop body, and with it the modulo, is never
            // reached.
            uint32_t i = (start + k) % n;
            if (t->flags[tags[i].type][tags[i].index]) return deliver(*t, i);
        }
        // Counted under the mutex, which wait releases in the same step as it starts waiting.
        // Whoever sees the count can therefore notify without being missed.
        ++impl_->blocked;
        impl_->changed.wait(lock);
        --impl_->blocked;
    }
}

// Fetches the number and resets it to 0. It does not clear signal_pending, so a signal fetched
// before any wait still ends the next one.
int EmbeddedKernel::get_signal(int16_t id) {
    std::lock_guard lock(impl_->mutex);
    Task* t = impl_->task(id);
    if (t == nullptr) return impl_->fail(id, KN_ERR_TASK);
    int s = t->signal;
    t->signal = 0;
    return s;
}

int EmbeddedKernel::count_mbx(int16_t id, TagRef mailbox, uint32_t* count) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (int e = impl_->check_mailbox(mailbox); e != KN_OK) return impl_->fail(id, e);
    if (count == nullptr) return impl_->fail(id, KN_ERR_ARG);
    *count = static_cast<uint32_t>(impl_->mailboxes[mailbox.index].size());
    return 0;
}

// Copies message records without removing them. A first beyond the end is no error and gives a
// count of 0.
int EmbeddedKernel::query_mbx(int16_t id, TagRef mailbox, MbxMessage* records, uint32_t first,
                              uint32_t n, uint32_t* got) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (int e = impl_->check_mailbox(mailbox); e != KN_OK) return impl_->fail(id, e);
    if (got == nullptr || (n > 0 && records == nullptr)) return impl_->fail(id, KN_ERR_ARG);
    const auto& box = impl_->mailboxes[mailbox.index];
    uint32_t k = 0;
    // first < box.size() is tested before the subtraction, which would wrap otherwise. With 5
    // messages, first 3 and n 10, two records are copied and got is 2.
    for (; k < n && first < box.size() && k < box.size() - first; ++k) {
        records[k] = box[first + k].record;
        // The data stays in the kernel: the copy carries no address of it.
        records[k].data = nullptr;
        records[k].capacity = 0;
    }
    *got = k;
    return 0;
}

// Takes the message out of the mailbox, wherever it stands in the queue. Those behind it move up
// by one index.
int EmbeddedKernel::read_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    if (int e = impl_->check_mailbox(mailbox); e != KN_OK) return impl_->fail(id, e);
    if (record == nullptr) return impl_->fail(id, KN_ERR_ARG);
    auto& box = impl_->mailboxes[mailbox.index];
    if (index >= box.size()) return impl_->fail(id, KN_ERR_MBX_INDEX);
    // Moved out first, since erase destroys the element or shifts another into its place.
    StoredMessage m = std::move(box[index]);
    box.erase(box.begin() + index);
    // The caller's buffer and its size are saved because assigning the stored record overwrites
    // both fields.
    uint8_t* data = record->data;
    uint16_t capacity = record->capacity;
    *record = m.record;
    record->data = data;
    record->capacity = capacity;
    // length tells what was copied, not what was stored: a 10-byte message read with capacity 4
    // gives length 4 and the other bytes are gone. A null buffer gives length 0, and the message
    // is removed all the same.
    size_t n = data == nullptr ? 0 : std::min<size_t>(capacity, m.data.size());
    if (n > 0) std::memcpy(data, m.data.data(), n);
    record->length = static_cast<uint16_t>(n);
    return 0;
}

int EmbeddedKernel::write_mbx(int16_t id, TagRef mailbox, const MbxMessage* record) {
    std::shared_ptr<const std::function<void(TagRef, int16_t, bool)>> obs;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
        if (int e = impl_->check_mailbox(mailbox); e != KN_OK) return impl_->fail(id, e);
        if (record == nullptr || (record->data == nullptr && record->length > 0))
            return impl_->fail(id, KN_ERR_ARG);
        auto& box = impl_->mailboxes[mailbox.index];
        // Tested before anything is copied; a limit of 0 refuses every message.
        if (box.size() >= impl_->mailbox_limit) return impl_->fail(id, KN_ERR_MBX_FULL);
        // The message is built completely before it is queued, so running out of memory leaves the
        // mailbox as it was and becomes an error code instead of an exception.
        try {
            StoredMessage m;
            m.record = *record;
            // The bytes are copied into m.data below; the caller may reuse its buffer once the
            // call returns.
            m.record.data = nullptr;
            m.data.assign(record->data, record->data + record->length);
            box.push_back(std::move(m));
        } catch (const std::bad_alloc&) {
            return impl_->fail(id, KN_ERR_NO_MEMORY);
        }
        // Each message counts as a change, whatever its content, so there is no comparison as
        // there is for values. Taking a message out sets no flag.
        impl_->mark_all(mailbox);
        obs = impl_->observer_snapshot();
    }
    impl_->changed.notify_all();
    if (obs) (*obs)(mailbox, id, true);
    return 0;
}
