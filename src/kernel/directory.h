// What the programs around the task (console, watch, simulated partners,
// communication tasks, tools) need from a kernel besides the task's own calls:
// tags by name, values read and written without a task id, the stop request,
// waking a waiting task, and an observer of changes. Every kernel backend
// provides it next to KernelBackend; the task itself never uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/kernel.h"

// A tag value as these callers see it, without packed slots: digital and
// analog (int16_t), float (double), message (std::string), long (int32_t),
// 64-bit integers (int64_t, uint64_t).
using KnValue = std::variant<int16_t, double, std::string, int32_t, int64_t, uint64_t>;

// What a change observer hears of one write call, however many tags it
// wrote: the tags in the order written, the writing task's id, for each tag
// whether its value changed (false: the same value again, forced or not), and
// the value each left, taken with the write itself so that a later write does
// not show in its place (a mailbox: its message count, as int32_t). One call
// per write rather than per tag: a listener that only marks what changed
// does so a word of flags at a time, and nothing is built per tag for it.
// The value a packed slot of a value list holds (a message: an empty text,
// as slots of a change batch never hold one).
inline KnValue kn_slot_value(uint16_t type, const uint8_t* slot) {
    switch (type) {
    case TT_DIGITAL:
    case TT_ANALOG: return KnValue(std::in_place_type<int16_t>, val_i16(slot));
    case TT_LONG: return KnValue(std::in_place_type<int32_t>, val_i32(slot));
    case TT_INT64: return KnValue(std::in_place_type<int64_t>, val_i64(slot));
    case TT_UINT64: return KnValue(std::in_place_type<uint64_t>, val_u64(slot));
    case TT_FLOAT: return KnValue(std::in_place_type<double>, val_f64(slot));
    default: return KnValue(std::in_place_type<std::string>);
    }
}

// A tag's quality as the faces show it: the state the task set, or, where it
// set none, good once the tag was written; `valued`: the tag was written
// since the kernel began (before, the faces show no value at all).
struct KnQuality {
    uint8_t state = KN_QUALITY_INITIAL;
    int16_t status = 0;
    bool valued = false;
};
// "initial", "good", "bad", "stale".
const char* kn_quality_name(uint8_t state);

struct KnChangeBatch {
    // The tags, or null for a run of consecutive tags from `first` on.
    const TagRef* tags = nullptr;
    uint32_t n = 0;
    int16_t writer = -1;
    // Bit i % 64 of word i / 64: whether tag i changed.
    const uint64_t* changed_bits = nullptr;
    // The values left: one per tag in `values`, or, when that is null,
    // packed in `slots` as a value list of kn_write_tags (then without
    // messages).
    const KnValue* values = nullptr;
    const uint8_t* slots = nullptr;
    TagRef first{};
    // A change of the tags' quality, not of their values: `quality` is the
    // one they all have now (changed_bits, values and slots are null). The
    // listeners of single tags do not hear it.
    bool quality_change = false;
    KnQuality quality{};

    TagRef tag(uint32_t i) const {
        return tags != nullptr ? tags[i] : TagRef{first.type, static_cast<uint16_t>(first.index + i)};
    }
    bool changed(uint32_t i) const { return ((changed_bits[i >> 6] >> (i & 63)) & 1) != 0; }

    // Calls f(tag, writer, changed, value) for each tag in order.
    template <typename F>
    void for_each(F&& f) const {
        size_t at = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const TagRef t = tag(i);
            if (values != nullptr) {
                f(t, writer, changed(i), values[i]);
                continue;
            }
            const uint8_t* p = slots + at;
            at += t.type < TT_COUNT ? TAG_VALUE_SIZE[t.type] : 0;
            f(t, writer, changed(i), kn_slot_value(t.type, p));
        }
    }
};

using KnChangeObserver = std::function<void(const KnChangeBatch& batch)>;

// An observer that hears a write one tag at a time, for those that look at
// each value anyway.
using KnTagObserver = std::function<void(TagRef tag, int16_t writer, bool changed, const KnValue& value)>;
inline KnChangeObserver kn_each_change(KnTagObserver each) {
    return [each = std::move(each)](const KnChangeBatch& b) {
        if (!b.quality_change) b.for_each(each);
    };
}

// One block's counts as a task published them.
struct KnTaskCounts {
    std::string task;
    KnBlockCounts counts;
};

// What every kernel's directory shares: whether a value has the kind a tag
// of this type holds (a poke of another kind is refused), and the element
// offset that subscripts such as "[2][10]" name in an array of these
// dimensions (nothing when they are malformed, too many or too few, or out
// of range).
bool kn_value_fits(uint16_t type, const KnValue& value);
std::optional<uint32_t> kn_subscript_offset(std::string_view subscripts, std::span<const uint16_t> dims);
// And what a backend's tag_info answers for a list it has checked: each
// tag's type and the offset of its value in a packed list (either array may
// be null).
void kn_tag_layout(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets);

class KernelDirectory {
public:
    virtual ~KernelDirectory() = default;

    // "NAME" or an array element "NAME[3]" / "NAME[1][2]"; "NAME" of an array
    // answers its first element.
    virtual std::optional<TagRef> find_tag(std::string_view name) const = 0;
    virtual std::string tag_name(TagRef tag) const = 0;
    // Every tag's name and reference, in creation order (arrays element by element).
    virtual std::vector<std::pair<std::string, TagRef>> list_tags() const = 0;
    virtual uint16_t tag_type(TagRef tag) const = 0;  // TAG_NONE when unknown
    // Characters a message tag holds (0 for other or unknown tags).
    virtual uint16_t text_capacity(TagRef tag) const = 0;
    // Name of a registered task ("" for an id without one).
    virtual std::string task_name(int16_t id) const = 0;
    // Registers a writer: what writes on a user's behalf (a console, the web
    // view, a bridge) under a name that the faces show beside its writes.
    // Unlike a task's name, any number of processes may use one writer name
    // at once. The id is given up with kn_exit_task; negative when refused.
    virtual int16_t register_writer(const char* name, const char* description) {
        return kn_register_task(name, description, "", "", "");
    }
    virtual uint32_t mailbox_count(TagRef mailbox) const = 0;

    // Reads a value without a task id (nullopt for an unknown or mailbox tag).
    virtual std::optional<KnValue> peek(TagRef tag) const = 0;
    // Writes like kn_write_tags (force: like kn_force_write_tags) on behalf
    // of `writer`; false when the tag or the value's kind does not fit.
    virtual bool poke(TagRef tag, const KnValue& value, int16_t writer = -1, bool force = false) = 0;

    // Whether the kernel answered the last call made of it (a kernel in the
    // process always does; one shared over the network may be out of reach).
    virtual bool reachable() const { return true; }

    // The quality of a value tag's value (a kernel that keeps none: good).
    virtual KnQuality quality(TagRef /*tag*/) const { return KnQuality{KN_QUALITY_GOOD, 0, true}; }

    // Asks every task to stop: waits end with error 27, kn_test_term answers 1.
    virtual void request_stop() = 0;
    virtual bool stop_requested() const = 0;
    // Interrupts the task's current or next wait with error 34; kn_get_signal
    // then answers `signal`.
    virtual void raise_signal(int16_t id, int signal) = 0;

    // Called once after each write call of values (all its tags in one
    // batch), after each message queued into a mailbox (changed) and after
    // each quality change (quality_change, a batch per run), on the
    // writer's thread or, for writes of other processes, on a thread of the
    // kernel's. Null removes it and returns
    // once no call is under way on the kernel's own thread: an observer must
    // not wait for the thread that removes it. A kernel without an observer
    // pays nothing for it.
    virtual void set_change_observer(KnChangeObserver observer) = 0;

    // The block counts every live task published (kn_publish_counts), with
    // the publishing task's name; a shared kernel's may be a beat old.
    virtual std::vector<KnTaskCounts> block_counts() const { return {}; }
};
