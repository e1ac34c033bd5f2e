// The embedded kernel's tags: creation, names and lookup, and the store and
// load of their values and texts.
#include "embedded/impl.h"

TagRef EmbeddedKernel::add_tag(const std::string& name, uint16_t type, uint16_t count,
                               uint16_t text_capacity) {
    if (count == 0) return NO_TAG;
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
    return impl_->element_name(a, tag.index - a.first.index);
}

std::vector<std::pair<std::string, TagRef>> EmbeddedKernel::list_tags() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::pair<std::string, TagRef>> out;
    size_t total = 0;
    for (uint16_t ty = 0; ty < TT_COUNT; ++ty) total += impl_->count[ty];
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

int EmbeddedKernel::read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
    bool messages = false, one_run = false;
    if (int e = impl_->check_value_tags(tags, n, &messages, &one_run); e != KN_OK)
        return impl_->fail(id, e);
    if (n > 0 && values == nullptr) return impl_->fail(id, KN_ERR_ARG);
    auto* base = static_cast<uint8_t*>(values);
    size_t off = 0;
    for (uint16_t i = 0; messages && i < n; ++i) {
        if (tags[i].type == TT_MESSAGE && !slot_readable(base + off)) return impl_->fail(id, KN_ERR_ARG);
        off += TAG_VALUE_SIZE[tags[i].type];
    }
    off = 0;
    for (uint32_t i = 0; i < n;) {
        const uint32_t len = tags[i].type == TT_MESSAGE ? 1 : one_run ? n - i : run_length(tags, i, n, n);
        impl_->load(tags[i], len, base + off);
        off += size_t{len} * TAG_VALUE_SIZE[tags[i].type];
        i += len;
    }
    return 0;
}

int EmbeddedKernel::write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values,
                               bool force) {
    // What the observer hears is collected only when one is installed: which
    // tags changed, a bit each; the values are the caller's own list, but for
    // messages, whose stored text may be shorter than the one given.
    uint64_t changed_bits[(size_t{UINT16_MAX} + 64) / 64];
    std::vector<KnValue> texts_left;
    Observer obs;
    bool any = false;
    uint64_t wake = 0;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->task(id) == nullptr) return impl_->fail(id, KN_ERR_TASK);
        bool messages = false, one_run = false, singles = false;
        if (int e = impl_->check_value_tags(tags, n, &messages, &one_run, &singles); e != KN_OK)
            return impl_->fail(id, e);
        if (n > 0 && values == nullptr) return impl_->fail(id, KN_ERR_ARG);
        const auto* base = static_cast<const uint8_t*>(values);
        obs = impl_->observer;
        if (obs) std::fill_n(changed_bits, (size_t{n} + 63) / 64, uint64_t{0});
        if (singles && !messages && !obs) {
            // Tags each on its own, as compare mode writes its scattered
            // changes: stored and marked one by one without looking for runs.
            size_t at = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const TagRef t = tags[i];
                if (impl_->store_one(t, base + at) || force) {
                    any = true;
                    impl_->mark_all(t);
                }
                at += TAG_VALUE_SIZE[t.type];
            }
            if (!any) return 0;
        } else {
            size_t off = 0;
            for (uint16_t i = 0; messages && i < n; ++i) {
                const uint8_t* slot = base + off;
                if (tags[i].type == TT_MESSAGE && val_text(slot) == nullptr && val_text_len(slot) > 0)
                    return impl_->fail(id, KN_ERR_ARG);
                off += TAG_VALUE_SIZE[tags[i].type];
            }
            off = 0;
            for (uint32_t i = 0; i < n;) {
                const TagRef t = tags[i];
                // A list of one run is stored in pieces of RUN_MAX without looking again.
                const uint32_t len = one_run && t.type != TT_MESSAGE ? std::min(RUN_MAX, n - i)
                                                                     : store_run_length(tags, i, n);
                const uint64_t changed = impl_->store(t, len, base + off);
                const uint64_t mark = force ? low_bits(len) : changed;
                if (mark != 0) {
                    any = true;
                    impl_->mark_run(t.type, t.index, mark);
                }
                // The observer hears every write, those that changed nothing included.
                if (obs) {
                    // len <= 64: the run's bits span at most two words.
                    const uint32_t shift = i & 63;
                    changed_bits[i >> 6] |= changed << shift;
                    if (shift != 0 && shift + len > 64) changed_bits[(i >> 6) + 1] |= changed >> (64 - shift);
                    if (messages)
                        for (uint32_t k = 0; k < len; ++k) {
                            const TagRef one{t.type, static_cast<uint16_t>(t.index + k)};
                            auto v = impl_->value(one);
                            texts_left.push_back(v ? std::move(*v) : KnValue{});
                        }
                }
                off += size_t{len} * TAG_VALUE_SIZE[t.type];
                i += len;
            }
        }
        wake = impl_->take_wake();
        if (!any && !obs) return 0;
    }
    impl_->notify(wake);
    if (obs)
        (*obs)(KnChangeBatch{tags, n, id, changed_bits, texts_left.empty() ? nullptr : texts_left.data(),
                             static_cast<const uint8_t*>(values)});
    return 0;
}

int EmbeddedKernel::tag_info(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets) {
    if (impl_->check_any_tags(tags, n) != KN_OK) return -1;
    uint32_t off = 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (types != nullptr) types[i] = tags[i].type;
        if (offsets != nullptr) offsets[i] = off;
        off += TAG_VALUE_SIZE[tags[i].type];
    }
    return 0;
}
