// The Redis kernel's mailboxes.
#include "redis/impl.h"

// Counts, lists, reads and writes the messages of mailboxes that live in server lists, one list
// per mailbox index. The calls made for a task share one path: a lost task is refused locally,
// RS_MAILBOX runs the operation on the server, and a missing reply or a non-zero status becomes -1
// through fail. Stored bytes pass the redis_decode functions before a caller sees them, and
// damaged ones are reported through damage. read_mbx and take_mbx both end in take, write_mbx in
// write_mbx_within, which also tells the local observer.
uint32_t RedisKernel::mailbox_count(TagRef mailbox) const {
    if (tag_type(mailbox) != TT_MAILBOX) return 0;
    int err = KN_OK;
    Reply r = impl_->command({"LLEN", impl_->prefix + "mb:" + std::to_string(mailbox.index)}, &err);
    return r ? static_cast<uint32_t>(num(r.get())) : 0;
}

void RedisKernel::set_mailbox_limit(uint32_t limit) {
    int err = KN_OK;
    // A stored limit above the kernel's own reads as damaged.
    limit = std::min(limit, REDIS_MBX_LIMIT);
    // Kept in the application's meta hash on the server, not in this process. A limit of 250000 is
    // stored as 100000.
    impl_->command({"HSET", impl_->prefix + "meta", "limit", std::to_string(limit)}, &err);
}

int RedisKernel::count_mbx(int16_t id, TagRef mailbox, uint32_t* count) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    int err = KN_OK;
    // A null count is not refused here: KN_ERR_ARG travels as an argument and the script's status
    // decides. The script has to answer non-zero for it, because count is written below without
    // another test.
    Reply r = impl_->script(RS_MAILBOX, {std::to_string(id), "count", count ? "0" : std::to_string(KN_ERR_ARG),
                                         std::to_string(mailbox.type), std::to_string(mailbox.index)}, &err);
    if (!r) return impl_->fail(id, err);
    // Without a reply the reason is in err; with one it is the status. What the operation returns
    // starts at element 1.
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    *count = static_cast<uint32_t>(num(r->element[1]));
    return 0;
}

int RedisKernel::query_mbx(int16_t id, TagRef mailbox, MbxMessage* records, uint32_t first, uint32_t n,
                           uint32_t* got) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    // A null records is allowed when n is 0, as nothing is then stored through it.
    int late = got == nullptr || (n > 0 && records == nullptr) ? KN_ERR_ARG : 0;
    int err = KN_OK;
    Reply r = impl_->script(RS_MAILBOX, {std::to_string(id), "query", std::to_string(late), std::to_string(mailbox.type),
                                         std::to_string(mailbox.index), std::to_string(first), std::to_string(n)}, &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    uint32_t k = 0;
    // After the status come pairs of head and entry size, so 7 elements are 3 messages, at 1, 3
    // and 5. Testing e + 1 skips a head without its size, and k < n keeps the writes inside
    // records.
    for (size_t e = 1; e + 1 < r->elements && k < n; e += 2, ++k) {
        std::string why;
        MbxMessage m{};
        // A negative size is raised to 0 first, or the cast would turn it into a huge one.
        if (redis_decode_head(str(r->element[e]), static_cast<size_t>(std::max(0LL, num(r->element[e + 1]))), m, why) !=
            KN_OK) {
            // The messages before it are answered; a query that starts with it
            // fails, and the caller removes it (kn_read_mbx) as any it cannot copy.
            int bad = impl_->damage(impl_->prefix + "mb:" + std::to_string(mailbox.index), "", why);
            if (k == 0) return impl_->fail(id, bad);
            break;
        }
        // Only heads were fetched. The whole record is overwritten, so a buffer the caller had put
        // in it must be set again before a read that wants the data.
        m.data = nullptr;
        m.capacity = 0;
        records[k] = m;
    }
    *got = k;
    return 0;
}

int RedisKernel::peek_mbx(int16_t id, TagRef mailbox, uint32_t position, MbxMessage* record, uint32_t* count,
                          uint32_t* got) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    int late = count == nullptr || got == nullptr || record == nullptr ? KN_ERR_ARG : 0;
    int err = KN_OK;
    Reply r = impl_->script(RS_MAILBOX, {std::to_string(id), "peek", std::to_string(late), std::to_string(mailbox.type),
                                         std::to_string(mailbox.index), std::to_string(position)}, &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    // A status of success without the count is no usable answer and counts as a failure of the
    // server.
    if (r->elements < 2) return impl_->fail(id, KN_ERR_UNREACHABLE);
    *count = static_cast<uint32_t>(std::max(0LL, num(r->element[1])));
    *got = 0;
    // Only a count came back: the call succeeds with no message, and record is left untouched.
    if (r->elements < 4) return 0;
    std::string why;
    MbxMessage m{};
    // By now count is filled and got is 0, so a caller that gets -1 for a damaged head still has
    // the number of messages.
    if (redis_decode_head(str(r->element[2]), static_cast<size_t>(std::max(0LL, num(r->element[3]))), m, why) !=
        KN_OK)
        // As a query that starts with it: the caller removes it as any it cannot copy.
        return impl_->fail(id, impl_->damage(impl_->prefix + "mb:" + std::to_string(mailbox.index), "", why));
    m.data = nullptr;
    m.capacity = 0;
    *record = m;
    *got = 1;
    return 0;
}

int RedisKernel::read_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index) {
    return take(id, mailbox, record, index, nullptr);
}

int RedisKernel::take_mbx(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index, uint32_t* left) {
    // Sends a count with a null target instead of a read, so the bad argument is reported in the
    // usual way and no message is taken.
    if (left == nullptr) return count_mbx(id, mailbox, nullptr);
    return take(id, mailbox, record, index, left);
}

int RedisKernel::take(int16_t id, TagRef mailbox, MbxMessage* record, uint32_t index, uint32_t* left) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    int err = KN_OK;
    Reply r = impl_->script(RS_MAILBOX, {std::to_string(id), "read", record ? "0" : std::to_string(KN_ERR_ARG),
                                         std::to_string(mailbox.type), std::to_string(mailbox.index),
                                         std::to_string(index)}, &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    // The entry is held here for the rest of the call because data becomes a view into it.
    const std::string e = r->elements > 1 ? str(r->element[1]) : std::string();
    // Taken: a count that did not come back leaves the reader to look again.
    if (left != nullptr) *left = r->elements > 2 ? static_cast<uint32_t>(std::max(0LL, num(r->element[2]))) : 1;
    MbxMessage m{};
    std::string_view data;
    std::string why;
    if (redis_decode_message(e, m, data, why) != KN_OK) {
        // Removed all the same. A read without room for data only removes
        // (the dispatcher's way with a message it could not copy): done. One
        // that wanted the data fails, and its reader is told to look again
        // at the messages behind it, which no new change may announce.
        int bad = impl_->damage(impl_->prefix + "mb:" + std::to_string(mailbox.index), "", why);
        if (record->data != nullptr && record->capacity > 0) {
            uint32_t left = 0;
            if (count_mbx(id, mailbox, &left) == 0 && left > 0) set_change(id, &mailbox, 1);
            // Comes last because count_mbx and set_change may record errors of their own; the task
            // should find the damage in last_error.
            return impl_->fail(id, bad);
        }
        // The caller gets an empty message with no tag and no sender, and nothing of the damaged
        // head.
        m = MbxMessage{};
        m.tag = NO_TAG;
        m.sender = 0xFFFF;
        data = {};
    }
    // Copied field by field: assigning m whole would overwrite the caller's data pointer and
    // capacity.
    record->reserved1 = m.reserved1;
    record->reserved2 = m.reserved2;
    record->type = m.type;
    record->origin = m.origin;
    record->tag = m.tag;
    record->sender = m.sender;
    // Data longer than the buffer is cut without an error: 300 bytes into a capacity of 255 give a
    // length of 255, and the rest is gone with the removed entry.
    size_t copy = record->data == nullptr ? 0 : std::min<size_t>(record->capacity, data.size());
    if (copy > 0) std::memcpy(record->data, data.data(), copy);
    record->length = static_cast<uint16_t>(copy);
    return 0;
}

int RedisKernel::write_mbx(int16_t id, TagRef mailbox, const MbxMessage* record) {
    return write_mbx_within(id, mailbox, record, UINT32_MAX);
}

int RedisKernel::write_mbx_within(int16_t id, TagRef mailbox, const MbxMessage* record, uint32_t most) {
    if (impl_->is_lost(id)) return impl_->fail(id, KN_ERR_TASK);
    int late = record == nullptr || (record->data == nullptr && record->length > 0) ? KN_ERR_ARG : 0;
    std::string msg;
    // With a bad argument record cannot be read, so msg stays empty and only the error code
    // matters.
    if (!late) {
        msg.reserve(HEAD_BYTES + record->length);
        // Eight 16-bit fields make the 16-byte head, in the order redis_decode_head has to read
        // them. The length counts the data alone: 5 bytes of data give an entry of 21.
        for (uint16_t v : {record->length, record->reserved1, record->reserved2, record->type, record->origin,
                           // The kernel says who sent a message: a task cannot pose as another.
                           record->tag.type, record->tag.index, static_cast<uint16_t>(id)})
            put16(msg, v);
        if (record->length > 0) msg.insert(msg.end(), record->data, record->data + record->length);
    }
    int err = KN_OK;
    Reply r = impl_->script(RS_MAILBOX, {std::to_string(id), "write", std::to_string(late), std::to_string(mailbox.type),
                                         std::to_string(mailbox.index), msg, impl_->token,
                                         most == UINT32_MAX ? std::string() : std::to_string(most)}, &err);
    if (!r) return impl_->fail(id, err);
    if (long long st = Impl::status(r); st != 0) return impl_->fail(id, static_cast<int>(st));
    // A negative number means the message was refused; otherwise it is the value the observer
    // receives for this mailbox.
    const auto queued = static_cast<int32_t>(r->elements > 1 ? num(r->element[1]) : 0);
    if (queued < 0) return 1;  // it held more than `most`
    // The script was given this kernel's token, so the published copy is dropped by on_message and
    // this call is the one that tells the local observer.
    impl_->notify({Written{mailbox, true, KnValue(std::in_place_type<int32_t>, queued)}}, id);
    return 0;
}
