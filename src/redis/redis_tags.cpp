// The Redis kernel's tag table cache and the tag calls.
#include "redis/impl.h"

#include <climits>
#include <sstream>

// Keeps a local copy of the server's tag table and carries out the tag calls: defining, dropping,
// looking up, reading and writing. refresh() rebuilds the copy and swaps it in under cache_mutex;
// lookups go through with_table(), while values come from the server on each read. Every value
// read by peek() or read_tags() passes check_value() before a caller sees it. Writes go through
// one script and, once accepted, may be passed on to notify().
int RedisKernel::Impl::check_value(TagRef tag, std::string_view bytes) {
    std::string why;
    if (redis_check_value(tag.type, bytes, why) == KN_OK) return KN_OK;
    // The report names the hash, prefix plus "v" plus the type, and the index as its field, the
    // same place peek() reads; what damage() returns becomes the caller's error code.
    return damage(prefix + "v" + std::to_string(tag.type), std::to_string(tag.index), why);
}

// Builds the new table in a local variable, so cache_mutex is not held during the round trip and a
// failed script leaves the old table in place.
bool RedisKernel::Impl::refresh() {
    int err = KN_OK;
    Reply r = script(RS_TAGS, {}, &err);
    if (!r) return false;
    TagTable t;
    std::vector<std::pair<std::string, std::string>> entries, damaged;
    // Element 0 is the status, so the name and definition pairs start at 1; the i + 1 bound drops
    // a trailing name that has no definition.
    for (size_t i = 1; i + 1 < r->elements; i += 2) entries.emplace_back(str(r->element[i]), str(r->element[i + 1]));
    std::vector<RedisDef> defs;
    // A damaged entry is no tag of the table: calls that name it fail as for any unknown tag.
    redis_decode_table(entries, defs, damaged);
    for (const auto& [name, why] : damaged) damage(prefix + "def", name, why);
    for (RedisDef& d : defs) {
        Array a;
        a.name = std::move(d.name);
        a.type = d.type;
        a.first = d.first;
        a.capacity = d.capacity;
        a.dims = std::move(d.dims);
        a.count = d.count;
        // The count per type is the highest end of any array, not a sum: arrays at 0 to 3 and 10
        // to 14 give 15. tags_may_exist() compares indexes with it.
        t.counts[a.type] = std::max<uint32_t>(t.counts[a.type], a.first + a.count);
        // by_name and by_type hold positions in t.arrays, so both must be filled before the
        // push_back below changes its size.
        t.by_name.emplace(a.name, t.arrays.size());
        t.by_type[a.type].push_back(t.arrays.size());
        t.arrays.push_back(std::move(a));
    }
    // The table arrives in creation order; each type's list is put in order of first index. Only
    // the positions are sorted, so t.arrays keeps its order and by_name stays right.
    for (auto& list : t.by_type)
        std::sort(list.begin(), list.end(), [&t](size_t x, size_t y) { return t.arrays[x].first < t.arrays[y].first; });
    t.loaded = true;
    std::lock_guard lk(cache_mutex);
    table = std::move(t);
    return true;
}

bool RedisKernel::Impl::tags_may_exist(const TagRef* tags, uint16_t n, bool loaded) {
    bool beyond = false;
    {
        std::lock_guard lk(cache_mutex);
        for (uint16_t i = 0; i < n; ++i) {
            if (tags[i].type >= TT_COUNT) return false;
            beyond = beyond || tags[i].index >= table.counts[tags[i].type];
        }
    }
    if (!loaded || !beyond) return true;
    int err = KN_OK;
    Reply r = command({"HMGET", prefix + "meta", "n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"}, &err);
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != TT_COUNT) return true;
    uint32_t counts[TT_COUNT]{};
    for (size_t t = 0; t < TT_COUNT; ++t) {
        const redisReply* e = r->element[t];
        if (e->type == REDIS_REPLY_NIL) continue;
        // Anything but a count within the kernel's limits is left to the
        // table's own checks.
        if (e->type != REDIS_REPLY_STRING || e->len == 0 || e->len > 5) return true;
        for (size_t k = 0; k < e->len; ++k) {
            if (e->str[k] < '0' || e->str[k] > '9') return true;
            counts[t] = counts[t] * 10 + static_cast<uint32_t>(e->str[k] - '0');
        }
        if (counts[t] > REDIS_MAX_INDEXES) return true;
    }
    for (uint16_t i = 0; i < n; ++i)
        if (tags[i].index >= counts[tags[i].type]) return false;
    return true;
}

std::optional<uint16_t> RedisKernel::Impl::type_of(TagRef tag) {
    return with_table(
        [tag](const TagTable& t) -> std::optional<uint16_t> {
            if (!t.valid(tag)) return std::nullopt;
            return tag.type;
        },
        &tag, 1);
}

TagRef RedisKernel::add_tag(const std::string& name, uint16_t type, uint16_t count, uint16_t text_capacity) {
    if (count == 0) return NO_TAG;
    // A count of 1 becomes an empty dimension list, so the tag is a single one and not an array of
    // one element.
    return add_tag(name, type, count == 1 ? std::vector<uint16_t>{} : std::vector<uint16_t>{count}, text_capacity);
}

TagRef RedisKernel::add_tag(const std::string& name, uint16_t type, const std::vector<uint16_t>& dims,
                            uint16_t text_capacity) {
    if (type >= TT_COUNT || name.empty()) return NO_TAG;
    int err = KN_OK;
    // Mode "one" defines a single tag; "-1" says that no particular index is expected.
    Reply r = impl_->script(RS_DEFINE, {"one", name, std::to_string(type), dims_text(dims),
                                        std::to_string(text_capacity), "-1"}, &err);
    if (!r || Impl::status(r) != 0 || r->elements < 2 || num(r->element[1]) < 0) return NO_TAG;
    // The script answers type * 65536 + index: 131077 splits into type 2 and index 5. A negative
    // number was already turned into NO_TAG above.
    long long m = num(r->element[1]);
    return TagRef{static_cast<uint16_t>(m >> 16), static_cast<uint16_t>(m & 0xFFFF)};
}

// Sends all definitions in one script call, five arguments per tag after the mode. The result is
// empty on success, else a message for the user.
std::string RedisKernel::define_tags(const std::vector<RedisTagDef>& defs) {
    std::vector<std::string> args{"all"};
    for (const auto& d : defs) {
        args.push_back(d.name);
        args.push_back(std::to_string(d.type));
        args.push_back(dims_text(d.dims));
        args.push_back(std::to_string(d.capacity));
        args.push_back(d.expect ? std::to_string(d.expect->index) : "-1");
        // This returns before the script runs, so a mismatch in any entry leaves the server
        // unchanged.
        if (d.expect && d.expect->type != d.type) return "tag " + d.name + ": its reference has another type";
    }
    int err = KN_OK;
    Reply r = impl_->script(RS_DEFINE, std::move(args), &err);
    if (!r && err == KN_ERR_DAMAGED) return "the kernel " + impl_->shown + " holds damaged data (as reported)";
    if (!r) return "the kernel " + impl_->shown + " could not be reached";
    if (Impl::status(r) != 0) return r->elements > 1 ? str(r->element[1]) : "refused";
    return "";
}

// Walks the keys under the prefix with SCAN and unlinks them page by page. It is not atomic: a
// failure midway leaves the earlier pages deleted and the cached table as it was.
std::string RedisKernel::drop_application() {
    std::string cursor = "0";
    do {
        int err = KN_OK;
        Reply r = impl_->command({"SCAN", cursor, "MATCH", impl_->prefix + "*", "COUNT", "1000"}, &err);
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return "the kernel " + impl_->shown + " could not be reached";
        cursor = str(r->element[0]);
        const redisReply* keys = r->element[1];
        // SCAN may answer an empty page before the walk is over, and UNLINK without keys is an
        // error. Only the cursor "0" ends the loop.
        if (keys->elements > 0) {
            std::vector<std::string> del{"UNLINK"};
            for (size_t i = 0; i < keys->elements; ++i) del.push_back(str(keys->element[i]));
            if (!impl_->command(del, &err)) return "the kernel " + impl_->shown + " could not be reached";
        }
    } while (cursor != "0");
    std::lock_guard lk(impl_->cache_mutex);
    impl_->table = TagTable{};
    return "";
}

std::optional<TagRef> RedisKernel::find_tag(std::string_view name) const {
    return impl_->with_table([name](const TagTable& t) { return t.lookup(name); });
}

std::string RedisKernel::tag_name(TagRef tag) const {
    auto n = impl_->with_table(
        [tag](const TagTable& t) -> std::optional<std::string> {
            const Array* a = t.owner(tag);
            if (a == nullptr) return std::nullopt;
            // The name is made from the position within the array: index 12 in an array that
            // starts at 10 is element 2.
            return t.element_name(*a, tag.index - a->first);
        },
        &tag, 1);
    return n ? *n : std::string();
}

std::vector<std::pair<std::string, TagRef>> RedisKernel::list_tags() const {
    // refresh() takes cache_mutex itself, so it must run before the lock below. Its result is not
    // used: if the server can't be reached, the last table is listed.
    impl_->refresh();
    std::lock_guard lk(impl_->cache_mutex);
    std::vector<std::pair<std::string, TagRef>> out;
    for (const Array& a : impl_->table.arrays)
        for (uint32_t k = 0; k < a.count; ++k)
            out.emplace_back(impl_->table.element_name(a, k), TagRef{a.type, static_cast<uint16_t>(a.first + k)});
    return out;
}

uint16_t RedisKernel::tag_type(TagRef tag) const {
    auto t = impl_->type_of(tag);
    return t ? *t : TAG_NONE;
}

// Answers 0 both for an unknown tag and for one that is not a message, so a caller can't tell them
// apart by this call.
uint16_t RedisKernel::text_capacity(TagRef tag) const {
    auto c = impl_->with_table(
        [tag](const TagTable& t) -> std::optional<uint16_t> {
            const Array* a = t.owner(tag);
            if (a == nullptr) return std::nullopt;
            return a->type == TT_MESSAGE ? a->capacity : uint16_t{0};
        },
        &tag, 1);
    return c ? *c : 0;
}

std::optional<KnValue> RedisKernel::peek(TagRef tag) const {
    auto type = impl_->type_of(tag);
    if (!type || *type == TT_MAILBOX) return std::nullopt;
    int err = KN_OK;
    Reply r = impl_->command({"HGET", impl_->prefix + "v" + std::to_string(tag.type), std::to_string(tag.index)}, &err);
    if (!r) return std::nullopt;
    std::string b = str(r.get());
    if (r->type != REDIS_REPLY_STRING) b.assign(tag.type == TT_MESSAGE ? 0 : TAG_VALUE_SIZE[tag.type], '\0');
    if (impl_->check_value(tag, b) != KN_OK) return std::nullopt;
    return bytes_to_value(tag.type, b);
}

// Writes one tag outside any task: the id is "-1" and the task check is "0". The value must fit
// the tag's type before anything is sent.
bool RedisKernel::poke(TagRef tag, const KnValue& value, int16_t writer, bool force) {
    auto type = impl_->type_of(tag);
    if (!type) return false;
    if (!kn_value_fits(*type, value)) return false;
    int err = KN_OK;
    std::vector<std::string> args{"-1", "0", "0", "0", force ? "1" : "0", std::to_string(writer), impl_->token,
                                  pack_tags(&tag, 1), value_to_bytes(tag.type, value)};
    put_fields(args, &tag, 1, true);
    Reply r = impl_->script(RS_WRITE, std::move(args), &err);
    if (!r || Impl::status(r) != 0) return false;
    if (auto w = written_tags(r.get(), &tag, 1, [&](uint16_t) { return value; })) impl_->notify(std::move(*w), writer);
    return true;
}

int RedisKernel::read_tags(int16_t id, const TagRef* tags, uint16_t n, void* values) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    auto* base = static_cast<uint8_t*>(values);
    // Argument errors are not returned here but handed to the script as its early and late error,
    // and the status it answers decides the result. Null pointers are accepted when n is 0.
    int early = n > 0 && tags == nullptr ? KN_ERR_ARG : 0;
    int late = n > 0 && values == nullptr ? KN_ERR_ARG : 0;
    if (early == 0 && late == 0) {
        size_t off = 0;
        for (uint16_t i = 0; i < n; ++i) {
            if (tags[i].type == TT_MESSAGE && !slot_readable(base + off)) late = KN_ERR_ARG;
            // Slots lie back to back, each as wide as its type. An unknown type adds nothing,
            // which keeps TAG_VALUE_SIZE from being indexed out of range.
            off += tags[i].type < TT_COUNT ? TAG_VALUE_SIZE[tags[i].type] : 0;
        }
    }
    int err = KN_OK;
    std::vector<std::string> args{std::to_string(id), std::to_string(early), std::to_string(late),
                                  early ? std::string() : pack_tags(tags, n)};
    args.reserve(SCRIPT_HEAD + args.size() + n);  // no growth while the fields go in
    if (early == 0 && late == 0) put_fields(args, tags, n, false);
    Reply r = impl_->script(RS_READ, std::move(args), &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    // The reply holds the status and then one value per tag, so fewer than n + 1 elements can't
    // fill the slots.
    if (r->elements < n + 1u) return impl_->fail(id, KN_ERR_UNREACHABLE);
    // Every value is checked before any slot is written: a call that fails leaves them all.
    for (uint16_t i = 0; i < n; ++i)
        if (int bad = impl_->check_value(tags[i], str(r->element[i + 1])); bad != KN_OK) return impl_->fail(id, bad);
    size_t off = 0;
    for (uint16_t i = 0; i < n; ++i) {
        bytes_to_slot(tags[i].type, str(r->element[i + 1]), base + off);
        off += TAG_VALUE_SIZE[tags[i].type];
    }
    return 0;
}

int RedisKernel::write_tags(int16_t id, const TagRef* tags, uint16_t n, const void* values, bool force) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    const auto* base = static_cast<const uint8_t*>(values);
    int early = n > 0 && tags == nullptr ? KN_ERR_ARG : 0;
    int late = n > 0 && values == nullptr ? KN_ERR_ARG : 0;
    // Elements 2 and 3, the early and late error, stay empty for now, since a bad message slot is
    // only found while the values are gathered.
    std::vector<std::string> args{std::to_string(id), "1", "", "", force ? "1" : "0", std::to_string(id), impl_->token,
                                  early ? std::string() : pack_tags(tags, n)};
    args.reserve(SCRIPT_HEAD + args.size() + 3u * n);  // values, indexes and flags
    if (early == 0 && late == 0) {
        size_t off = 0;
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t* slot = base + off;
            uint16_t type = tags[i].type;
            // A null text is accepted with length 0, as an empty message; with a length above 0 it
            // is an error.
            if (type == TT_MESSAGE && val_text(slot) == nullptr && val_text_len(slot) > 0) late = KN_ERR_ARG;
            if (late) break;
            args.push_back(type < TT_COUNT ? slot_to_bytes(type, slot) : std::string());
            off += type < TT_COUNT ? TAG_VALUE_SIZE[type] : 0;
        }
    }
    if (early == 0 && late == 0) put_fields(args, tags, n, true);
    // These positions must match the order of the script's arguments: id, check task, early error,
    // late error.
    args[2] = std::to_string(early);
    args[3] = std::to_string(late);
    int err = KN_OK;
    Reply r = impl_->script(RS_WRITE, std::move(args), &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    if (impl_->observed()) {
        // The offsets are worked out again only when the write is observed, so that each written
        // tag's value can be taken from its slot.
        std::vector<uint32_t> offsets(n);
        kn_tag_layout(tags, n, nullptr, offsets.data());
        // A message's value is the text the server answered, not its slot's.
        auto w = written_tags(r.get(), tags, n, [&](uint16_t i) { return kn_slot_value(tags[i].type, base + offsets[i]); });
        if (w) impl_->notify(std::move(*w), id);
    }
    return 0;
}

// All tags are checked against the table before the layout is made, so one unknown tag gives -1
// and leaves both output arrays untouched.
int RedisKernel::tag_info(const TagRef* tags, uint16_t n, uint16_t* types, uint32_t* offsets) {
    if (n > 0 && tags == nullptr) return -1;
    bool ok = impl_->with_table(
        [&](const TagTable& t) {
            for (uint16_t i = 0; i < n; ++i)
                if (!t.valid(tags[i])) return false;
            return true;
        },
        tags, n);
    if (!ok) return -1;
    kn_tag_layout(tags, n, types, offsets);
    return 0;
}

KnQuality RedisKernel::quality(TagRef tag) const {
    auto type = impl_->type_of(tag);
    if (!type || *type == TT_MAILBOX) return {};
    int err = KN_OK;
    const std::string member = std::to_string(uint32_t{tag.type} * 65536 + tag.index);
    Reply q = impl_->command({"HGET", impl_->prefix + "q", member}, &err);
    if (!q) return {};
    Reply v = impl_->command({"HEXISTS", impl_->prefix + "v" + std::to_string(tag.type), std::to_string(tag.index)}, &err);
    if (!v) return {};
    const bool valued = v->type == REDIS_REPLY_INTEGER && v->integer == 1;
    long state = KN_QUALITY_INITIAL, status = 0;
    if (q->type == REDIS_REPLY_STRING) {
        std::istringstream in(str(q.get()));
        // A stored quality that is none the kernel writes counts as bad.
        if (!(in >> state >> status) || state < 0 || state >= KN_QUALITY_COUNT || status < INT16_MIN ||
            status > INT16_MAX) {
            state = KN_QUALITY_BAD;
            status = 0;
        }
    }
    if (state == KN_QUALITY_INITIAL) return KnQuality{valued ? KN_QUALITY_GOOD : KN_QUALITY_INITIAL, 0, valued};
    return KnQuality{static_cast<uint8_t>(state), static_cast<int16_t>(status), valued};
}

int RedisKernel::set_quality(int16_t id, const KnTagRun* runs, uint32_t n_runs, uint8_t state, int16_t status) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    if (n_runs > 0 && runs == nullptr) return impl_->fail(id, KN_ERR_ARG);
    std::vector<std::string> args{std::to_string(id), std::to_string(state), std::to_string(status), impl_->token};
    std::vector<KnTagRun> kept;
    for (uint32_t r = 0; r < n_runs; ++r) {
        if (runs[r].count == 0) continue;
        kept.push_back(runs[r]);
        args.push_back(std::to_string(runs[r].first.type));
        args.push_back(std::to_string(runs[r].first.index));
        args.push_back(std::to_string(runs[r].count));
    }
    int err = KN_OK;
    Reply r = impl_->script(RS_QUALITY, std::move(args), &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    impl_->notify_quality(kept, state, status, id);
    return 0;
}

bool RedisKernel::reachable() const {
    std::lock_guard lk(impl_->state_mutex);
    return !impl_->down;
}
