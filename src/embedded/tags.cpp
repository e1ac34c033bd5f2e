// The embedded kernel's tags: creation, names and lookup, and the store and
// load of their values and texts.
#include "embedded/impl.h"

// Creates and looks up tags under the kernel's one mutex and moves their values between the kernel
// and callers' packed buffers. Calls made for a task check the whole request first and only then
// load or store, so a refused list changes no tag. Longer writes are cut into pieces of
// consecutive tags, which one shared routine stores, marking flags for the tags that changed or
// were forced. Waking tasks and calling the observer come last, after the mutex is released, since
// either may lead back into the kernel.
TagRef EmbeddedKernel::add_tag(const std::string& name, uint16_t type, uint16_t count,
                               uint16_t text_capacity) {
    if (count == 0) return NO_TAG;
    // A count of 1 makes a tag without dimensions, not an array of one; a count of 5 makes the
    // dimensions {5}.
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

std::string EmbeddedKernel::tag_name(TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->valid(tag)) return {};
    const Array& a = impl_->array_of(tag);
    // The element number is the distance from the array's first tag: index 12 in an array that
    // starts at 10 is element 2. The validity check must come first, as array_of is given only
    // tags that exist.
    return impl_->element_name(a, tag.index - a.first.index);
}

std::vector<std::pair<std::string, TagRef>> EmbeddedKernel::list_tags() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::pair<std::string, TagRef>> out;
    size_t total = 0;
    for (uint16_t ty = 0; ty < TT_COUNT; ++ty) total += impl_->count[ty];
    // The total counts the tags of every type, array elements included, so the list is sized
    // before it is filled.
    out.reserve(total);
    for (const Array& a : impl_->arrays)
        for (uint32_t k = 0; k < a.count; ++k)
            out.emplace_back(impl_->element_name(a, k),
                             TagRef{a.type, static_cast<uint16_t>(a.first.index + k)});
    return out;
}

std::optional<KnValue> EmbeddedKernel::peek(TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->valid(tag)) return std::nullopt;
    return impl_->value(tag);
}

bool EmbeddedKernel::poke(TagRef tag, const KnValue& value, int16_t writer, bool force) {
    uint64_t wake = 0;
    Observer obs;
    bool changed = false;
    KnValue stored;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->valid(tag)) return false;
        if (!kn_value_fits(tag.type, value)) return false;
        changed = impl_->store_value(tag, value);
        impl_->mark_valued(tag, 1);
        if (changed || force) impl_->mark_all(tag);
        obs = impl_->observer;
        if (obs) {
            if (auto v = impl_->value(tag)) stored = std::move(*v);
        }
        wake = impl_->take_wake();
    }
    impl_->notify(wake);
    // The observer hears every write, those that changed nothing included.
    if (obs) {
        const uint64_t bit = changed ? 1 : 0;
        (*obs)(KnChangeBatch{&tag, 1, writer, &bit, &stored, nullptr});
    }
    return true;
}

uint16_t EmbeddedKernel::tag_type(TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->valid(tag) ? tag.type : TAG_NONE;
}

uint16_t EmbeddedKernel::text_capacity(TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->valid(tag) || tag.type != TT_MESSAGE) return 0;
    return impl_->texts[tag.index].capacity;
}

// Values lie packed in list order, each taking the size of its tag's type, so the offset of one
// depends on all the types before it.
int EmbeddedKernel::read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    bool messages = false, one_run = false;
    if (int e = impl_->check_value_tags(tags, n, &messages, &one_run); e != KN_OK)
        return impl_->fail(id, e);
    if (n > 0 && values == nullptr) return impl_->fail(id, KN_ERR_ARG);
    auto* base = static_cast<uint8_t*>(values);
    size_t off = 0;
    // Message slots are inputs too, so they are all tested before the first load; a bad one fails
    // the call with the caller's buffer untouched. Lists without messages skip the pass.
    for (uint16_t i = 0; messages && i < n; ++i) {
        if (tags[i].type == TT_MESSAGE && !slot_readable(base + off)) return impl_->fail(id, KN_ERR_ARG);
        off += TAG_VALUE_SIZE[tags[i].type];
    }
    off = 0;
    for (uint32_t i = 0; i < n;) {
        // Messages load one at a time. A list known to be one run loads in a single call;
        // otherwise the next run is searched for from i.
        const uint32_t len = tags[i].type == TT_MESSAGE ? 1 : one_run ? n - i : kn_tag_run_length(tags, i, n, n);
        impl_->load(tags[i], len, base + off);
        off += size_t{len} * TAG_VALUE_SIZE[tags[i].type];
        i += len;
    }
    return 0;
}

namespace {

// The pieces of a checked tag list: runs of consecutive tags found by
// looking (a list of one run is cut in pieces of PIECE_MAX without looking).
struct ListPieces {
    const TagRef* tags;
    uint32_t n;
    bool one_run;
    uint32_t i = 0;
    bool next(TagRef* t, uint32_t* len) {
        if (i >= n) return false;
        *t = tags[i];
        *len = one_run && t->type != TT_MESSAGE ? std::min(PIECE_MAX, n - i) : store_run_length(tags, i, n);
        i += *len;
        return true;
    }
};

// The pieces of checked runs: each cut in pieces of PIECE_MAX (messages one by one).
struct RunPieces {
    const KnTagRun* runs;
    uint32_t n_runs;
    uint32_t r = 0;
    uint32_t k = 0;
    bool next(TagRef* t, uint32_t* len) {
        // A loop, not a single test, because several empty runs may follow one another. It also
        // steps past a run that has been used up. A run of PIECE_MAX + 10 values gives a piece of
        // PIECE_MAX and then one of 10.
        while (r < n_runs && k >= runs[r].count) {
            ++r;
            k = 0;
        }
        if (r >= n_runs) return false;
        const KnTagRun& run = runs[r];
        *t = TagRef{run.first.type, static_cast<uint16_t>(run.first.index + k)};
        *len = run.first.type == TT_MESSAGE ? 1 : std::min(PIECE_MAX, uint32_t{run.count} - k);
        k += *len;
        return true;
    }
};

// Whether every message slot among the runs' packed values passes `ok`.
template <class Ok>
bool message_slots_pass(const KnTagRun* runs, uint32_t n_runs, const uint8_t* base, Ok ok) {
    size_t off = 0;
    for (uint32_t r = 0; r < n_runs; ++r) {
        const uint32_t size = TAG_VALUE_SIZE[runs[r].first.type];
        // Runs of other types leave this loop at once, but their size is still added to the offset
        // below, so later message slots are found in the right place.
        for (uint32_t k = 0; runs[r].first.type == TT_MESSAGE && k < runs[r].count; ++k)
            if (!ok(base + off + size_t{k} * size)) return false;
        off += size_t{runs[r].count} * size;
    }
    return true;
}

}  // namespace

namespace {

// What the observer hears of one piece of a write.
struct Heard {
    TagRef first;
    uint32_t len;
    size_t bits;  // its first word in `bits`
    size_t off;   // its values in `base`
    size_t text;  // a message's value in `texts`
};

// The whole write in one call: a write of one piece as it is; else its tags
// spelled out, their changed bits in a row, and the values as packed (or,
// with a message among them, each as the kernel left it).
void tell(const Observer::element_type& obs, int16_t id, const std::vector<Heard>& heard,
          const std::vector<uint64_t>& bits, const std::vector<KnValue>& texts, const uint8_t* base) {
    if (heard.empty()) return;
    if (heard.size() == 1) {
        const Heard& h = heard.front();
        KnChangeBatch b{nullptr, h.len, id, bits.data() + h.bits, nullptr, base + h.off};
        b.first = h.first;
        if (h.first.type == TT_MESSAGE) b.values = texts.data() + h.text;
        obs(b);
        return;
    }
    thread_local std::vector<TagRef> tl_tags;
    thread_local std::vector<uint64_t> tl_all;
    thread_local std::vector<KnValue> tl_values;
    std::vector<TagRef> tags;
    std::vector<uint64_t> all;
    std::vector<KnValue> values;
    tags.swap(tl_tags);
    all.swap(tl_all);
    values.swap(tl_values);
    tags.clear();
    values.clear();
    bool messages = false;
    for (const Heard& h : heard) messages |= h.first.type == TT_MESSAGE;
    for (const Heard& h : heard) {
        for (uint32_t k = 0; k < h.len; ++k) tags.push_back(TagRef{h.first.type, static_cast<uint16_t>(h.first.index + k)});
    }
    all.assign((tags.size() + RUN_MAX - 1) / RUN_MAX, 0);
    size_t i = 0;
    for (const Heard& h : heard) {
        for (uint32_t k = 0; k < h.len; ++k, ++i) {
            if ((bits[h.bits + k / RUN_MAX] >> (k % RUN_MAX)) & 1) all[i / RUN_MAX] |= uint64_t{1} << (i % RUN_MAX);
            if (!messages) continue;
            if (h.first.type == TT_MESSAGE) values.push_back(texts[h.text]);
            else values.push_back(kn_slot_value(h.first.type, base + h.off + size_t{k} * TAG_VALUE_SIZE[h.first.type]));
        }
    }
    obs(KnChangeBatch{tags.data(), static_cast<uint32_t>(tags.size()), id, all.data(),
                      messages ? values.data() : nullptr, messages ? nullptr : base});
    tags.swap(tl_tags);
    all.swap(tl_all);
    values.swap(tl_values);
}

}  // namespace

template <class Pieces>
int EmbeddedKernel::store_pieces(int16_t id, Pieces pieces, const uint8_t* base, bool force,
                                 std::unique_lock<std::mutex>& lock) {
    // What the observer hears is collected only when one is installed: per
    // piece (a run of one type, or one message) its changed bits; the values
    // are the caller's own list, but for a message, whose stored text may be
    // shorter than the one given. Kept in this thread's vectors, which a
    // write from inside the observer does not share.
    thread_local std::vector<Heard> tl_heard;
    thread_local std::vector<uint64_t> tl_bits;
    thread_local std::vector<KnValue> tl_texts;
    std::vector<Heard> heard;
    std::vector<uint64_t> bits;
    std::vector<KnValue> texts;
    const Observer obs = impl_->observer;
    if (obs) {
        heard.swap(tl_heard);
        bits.swap(tl_bits);
        texts.swap(tl_texts);
        heard.clear();
        bits.clear();
        texts.clear();
    }
    bool any = false;
    size_t off = 0;
    TagRef t{};
    uint32_t len = 0;
    uint64_t changed[PIECE_MAX / RUN_MAX];
    uint64_t forced[PIECE_MAX / RUN_MAX];
    while (pieces.next(&t, &len)) {
        impl_->store_piece(t, len, base + off, changed);
        impl_->mark_valued(t, len);
        const uint32_t whole = len / RUN_MAX, rest = len % RUN_MAX;
        const uint64_t* marks = changed;
        if (force) {
            for (uint32_t p = 0; p < whole; ++p) forced[p] = ~uint64_t{0};
            if (rest != 0) forced[whole] = low_bits(rest);
            marks = forced;
        }
        for (uint32_t p = 0; p * RUN_MAX < len; ++p) any |= marks[p] != 0;
        // Each task's flags once for the whole 64s, the rest as a run of its own.
        if (whole != 0) impl_->mark_runs(t.type, t.index, marks, whole);
        if (rest != 0 && marks[whole] != 0) impl_->mark_run(t.type, t.index + whole * RUN_MAX, marks[whole]);
        // The observer hears every write, those that changed nothing included.
        if (obs) {
            heard.push_back({t, len, bits.size(), off, texts.size()});
            bits.insert(bits.end(), changed, changed + (len + RUN_MAX - 1) / RUN_MAX);
            if (t.type == TT_MESSAGE) {
                auto v = impl_->value(t);
                texts.push_back(v ? std::move(*v) : KnValue{});
            }
        }
        off += size_t{len} * TAG_VALUE_SIZE[t.type];
    }
    const uint64_t wake = impl_->take_wake();
    lock.unlock();
    if (!any && !obs) return 0;
    impl_->notify(wake);
    if (obs) {
        tell(*obs, id, heard, bits, texts, base);
        heard.swap(tl_heard);
        bits.swap(tl_bits);
        texts.swap(tl_texts);
    }
    return 0;
}

int EmbeddedKernel::write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values,
                               bool force) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    bool messages = false, one_run = false, singles = false;
    if (int e = impl_->check_value_tags(tags, n, &messages, &one_run, &singles); e != KN_OK)
        return impl_->fail(id, e);
    if (n > 0 && values == nullptr) return impl_->fail(id, KN_ERR_ARG);
    const auto* base = static_cast<const uint8_t*>(values);
    if (singles && !messages && !impl_->observer) {
        // Tags each on its own, as compare mode writes its scattered
        // changes: stored and marked one by one without looking for runs.
        bool any = false;
        size_t at = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const TagRef t = tags[i];
            bit_set(impl_->valued[t.type], t.index);
            if (impl_->store_one(t, base + at) || force) {
                any = true;
                impl_->mark_all(t);
            }
            at += TAG_VALUE_SIZE[t.type];
        }
        if (!any) return 0;
        const uint64_t wake = impl_->take_wake();
        lock.unlock();
        impl_->notify(wake);
        return 0;
    }
    size_t off = 0;
    for (uint16_t i = 0; messages && i < n; ++i) {
        const uint8_t* slot = base + off;
        if (tags[i].type == TT_MESSAGE && val_text(slot) == nullptr && val_text_len(slot) > 0)
            return impl_->fail(id, KN_ERR_ARG);
        off += TAG_VALUE_SIZE[tags[i].type];
    }
    return store_pieces(id, ListPieces{tags, n, one_run}, base, force, lock);
}

int EmbeddedKernel::write_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs,
                                   const void* values) {
    std::unique_lock lock(impl_->mutex);
    bool messages = false;
    if (int e = impl_->check_run_call(id, runs, n_runs, values, &messages); e != KN_OK) return impl_->fail(id, e);
    const auto* base = static_cast<const uint8_t*>(values);
    if (messages && !message_slots_pass(runs, n_runs, base, [](const uint8_t* slot) {
            return val_text(slot) != nullptr || val_text_len(slot) == 0;
        }))
        return impl_->fail(id, KN_ERR_ARG);
    // Runs are written without force, so only tags whose values changed are marked.
    return store_pieces(id, RunPieces{runs, n_runs}, base, false, lock);
}

int EmbeddedKernel::read_tag_runs(int16_t id, const KnTagRun* runs, uint32_t n_runs, void* values) {
    std::lock_guard lock(impl_->mutex);
    bool messages = false;
    if (int e = impl_->check_run_call(id, runs, n_runs, values, &messages); e != KN_OK) return impl_->fail(id, e);
    auto* base = static_cast<uint8_t*>(values);
    if (messages && !message_slots_pass(runs, n_runs, base, slot_readable)) return impl_->fail(id, KN_ERR_ARG);
    size_t off = 0;
    for (uint32_t r = 0; r < n_runs; ++r) {
        const KnTagRun& run = runs[r];
        const uint32_t size = TAG_VALUE_SIZE[run.first.type];
        if (run.first.type == TT_MESSAGE) {
            for (uint32_t k = 0; k < run.count; ++k)
                impl_->load(TagRef{TT_MESSAGE, static_cast<uint16_t>(run.first.index + k)}, 1,
                            base + off + size_t{k} * size);
        } else if (run.count > 0) {
            // A run of plain values loads whole, without the cut into PIECE_MAX that writes need
            // for their arrays of changed bits.
            impl_->load(run.first, run.count, base + off);
        }
        off += size_t{run.count} * size;
    }
    return 0;
}

int EmbeddedKernel::tag_info(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets) {
    // There is no task id to record an error against, so a bad list gives a plain -1 and leaves
    // types and offsets unfilled.
    if (impl_->check_any_tags(tags, n) != KN_OK) return -1;
    kn_tag_layout(tags, n, types, offsets);
    return 0;
}

KnQuality EmbeddedKernel::quality(TagRef tag) const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->valid(tag) || tag.type == TT_MAILBOX) return {};
    return impl_->quality_of(tag);
}

int EmbeddedKernel::set_quality(int16_t id, const KnTagRun* runs, uint32_t n_runs, uint8_t state, int16_t status) {
    Observer obs;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
        bool messages = false;
        uint32_t total = 0;
        if (int e = impl_->check_runs(runs, n_runs, &messages, &total); e != KN_OK) return impl_->fail(id, e);
        const uint32_t q = uint32_t{state} | (uint32_t{static_cast<uint16_t>(status)} << 16);
        for (uint32_t r = 0; r < n_runs; ++r) {
            uint32_t* at = impl_->quality[runs[r].first.type].data() + runs[r].first.index;
            std::fill(at, at + runs[r].count, q);
        }
        obs = impl_->observer;
    }
    if (obs) {
        for (uint32_t r = 0; r < n_runs; ++r) {
            if (runs[r].count == 0) continue;
            KnChangeBatch b{};
            b.n = runs[r].count;
            b.writer = id;
            b.first = runs[r].first;
            b.quality_change = true;
            b.quality = KnQuality{state, status, true};
            (*obs)(b);
        }
    }
    return 0;
}
