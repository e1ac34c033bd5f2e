// Key layout of one application (P = "tesmora:{NAME}:"; the braces keep all
// of an application's keys in one hash slot):
//   P meta          hash: n0..n7 tags per type, limit (messages per mailbox)
//   P def           hash: tag name -> "TYPE FIRST CAPACITY DIMS" (DIMS "10,4" or "")
//   P order         list: tag names in creation order
//   P v0 .. P v7    hash per value type (not 5): index -> value (little-endian
//                   bytes of the i16, double, i32, i64 or u64; the text of a
//                   message); absent = zero
//   P cap           hash: message tag index -> capacity
//   P mb:INDEX      list per mailbox: 16-byte record head + data, oldest first
//   P tasks         hash: task id -> name (the registration)
//   P owner, P desc hash: task id -> owning process's token, description
//   P writers       hash: task id -> 1, of a writer's registration (a name
//                   that registrations of any number of processes share)
//   P alive:ID      the task's heartbeat, with a time to live
//   P reaped        hash: task id -> name, of a task whose heartbeat ran out;
//                   a new task gets such an id last, so that the task (only
//                   out of reach, perhaps) can take its id back
//   P counts:ID     the block counts the task published, renewed with each heartbeat
//   P chg:ID        set: the task's change flags (TYPE * 65536 + INDEX)
//   P wake:ID       list: a token here ends the task's BLPOP
//   P q             hash: TYPE * 65536 + INDEX -> "STATE STATUS", the quality a
//                   task set for the tag (absent: none set)
//   P quality       channel: "TOKEN WRITER STATE STATUS" and " TYPE FIRST COUNT"
//                   per run of tags whose quality was set
//   P changes       channel: "TOKEN WRITER LEN NAME" and for each write " M LEN
//                   VALUE" (NAME: the writer's, which may be gone when it is
//                   read; VALUE: the stored bytes the write left, a mailbox's
//                   message count in decimal; LEN counts bytes, so any byte
//                   may appear in NAME and VALUE)
#include "redis/redis_scripts.h"

#include "kernel/kernel.h"
#include "redis/redis_decode.h"
#include "redis/redis_kernel.h"

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Shared by every script.
constexpr const char* PRELUDE = R"lua(
local P = ARGV[1]
-- Nothing the server holds is taken on trust: a key of the wrong kind, or a
-- stored number beyond the kernel's limits, ends the script with
-- "DAMAGED key<TAB>field<TAB>why<TAB>", which the client reports once and
-- fails the call with. Every command of the scripts goes through this call.
local function shown(s)
  local t = string.gsub(string.sub(s, 1, 40), '[^ -~]', '?')
  if #s > 40 then t = t .. '...' end
  return t
end
local function damaged(key, field, why)
  error({err = 'DAMAGED ' .. key .. '\t' .. field .. '\t' .. why .. '\t'})
end
local server = redis
local redis = {
  call = function(cmd, key, ...)
    local r = server.pcall(cmd, key, ...)
    if type(r) == 'table' and r.err then
      if string.sub(r.err, 1, 9) == 'WRONGTYPE' then
        damaged(key, '', 'holds a ' .. server.call('TYPE', key).ok .. ', not what the kernel keeps there')
      end
      error(r)
    end
    return r
  end,
}
-- A stored count: absent (nil), or 0 to `most`.
local function stored_number(key, field, s, most)
  if not s then return nil end
  local v = #s <= 10 and string.match(s, '^%d+$') and tonumber(s)
  if not v or v > most then damaged(key, field, "holds '" .. shown(s) .. "', not a number of 0 to " .. most) end
  return v
end
-- Commands over many fields or members go in runs (Lua's stack limits
-- unpack), each run one command rather than one command per item.
local RUN = 1000
local ZERO = {[0] = '\0\0', [1] = '\0\0', [2] = '\0\0\0\0\0\0\0\0', [3] = '', [4] = '\0\0\0\0',
  [6] = '\0\0\0\0\0\0\0\0', [7] = '\0\0\0\0\0\0\0\0'}
local TYPE_NAMES = {[0] = 'digital', [1] = 'analog', [2] = 'float', [3] = 'message', [4] = 'long', [5] = 'mailbox',
  [6] = 'int64', [7] = 'uint64'}
local counts = {}
local function count(t)
  local c = counts[t]
  if c == nil then
    c = stored_number(P .. 'meta', 'n' .. t, redis.call('HGET', P .. 'meta', 'n' .. t), MAX_INDEXES) or 0
    counts[t] = c
  end
  return c
end
-- The end of the indexes the definitions of each type hold, read once per
-- script and only where a count is in doubt.
local def_ends = nil
local function defined_end(t)
  if def_ends == nil then
    def_ends = {[0] = 0, [1] = 0, [2] = 0, [3] = 0, [4] = 0, [5] = 0, [6] = 0, [7] = 0}
    for _, d in ipairs(redis.call('HVALS', P .. 'def')) do
      local dt, f, dims = string.match(d, '^(%d%d?%d?%d?%d?) (%d%d?%d?%d?%d?) %d+ ([%d,]*)$')
      dt, f = tonumber(dt), tonumber(f)
      if dt and def_ends[dt] then
        local n = 1
        for x in string.gmatch(dims, '%d+') do n = n * tonumber(x) end
        local e = f + n
        if e <= MAX_INDEXES and e > def_ends[dt] then def_ends[dt] = e end
      end
    end
  end
  return def_ends[t]
end
-- A stored count below the indexes the definitions hold would hand those
-- indexes out again and hide their tags: it is set back to theirs, and the
-- call that met it fails, naming it.
local function check_count(t)
  local c, e = count(t), defined_end(t)
  if c < e then
    redis.call('HSET', P .. 'meta', 'n' .. t, e)
    counts[t] = e
    damaged(P .. 'meta', 'n' .. t, "holds '" .. c .. "', fewer than the " .. e .. ' ' .. TYPE_NAMES[t] ..
      ' indexes the definitions hold; set back to ' .. e)
  end
end
local function tag_at(list, i)
  local a, b, c, d = string.byte(list, 4 * i + 1, 4 * i + 4)
  return a + 256 * b, c + 256 * d
end
local function valid(t, x) return t < 8 and x < count(t) end
-- The first fault of a tag list: E_TAG a tag that does not exist, E_TYPE (when only
-- value tags may be named) a mailbox; 0 when there is none.
local function check_list(list, values_only)
  for i = 0, #list / 4 - 1 do
    local t, x = tag_at(list, i)
    if not valid(t, x) then
      if t < 8 and x < defined_end(t) then check_count(t) end
      return E_TAG
    end
    if values_only and t == 5 then return E_TYPE end
  end
  return 0
end
-- A whole tag list at once, for the calls that take long lists: its bytes
-- (tag i's type is b[4i + 1] + 256 b[4i + 2], its index the next two), and
-- the first fault as check_list finds it.
local function decode_list(list, values_only)
  local n, fault = #list / 4, 0
  local b = {string.byte(list, 1, math.min(#list, 4 * RUN))}
  for s = 4 * RUN + 1, #list, 4 * RUN do
    local more = {string.byte(list, s, math.min(#list, s + 4 * RUN - 1))}
    for k = 1, #more do b[s + k - 1] = more[k] end
  end
  for i = 0, n - 1 do
    local t, x = b[4 * i + 1] + 256 * b[4 * i + 2], b[4 * i + 3] + 256 * b[4 * i + 4]
    if t > 7 or x >= (counts[t] or count(t)) then
      if t < 8 and x < defined_end(t) then check_count(t) end
      return b, E_TAG
    end
    if values_only and t == 5 then return b, E_TYPE end
  end
  return b, fault
end
local function registered(id) return redis.call('HEXISTS', P .. 'tasks', id) == 1 end
local function member(t, x) return t * 65536 + x end
local function wake(id)
  redis.call('RPUSH', P .. 'wake:' .. id, '1')
  redis.call('LTRIM', P .. 'wake:' .. id, 0, 0)
end
local function hmget(key, fields)
  -- A hash not much larger than the request is read whole: one pass over
  -- it costs less than a search of it for each field (a small hash is one
  -- list in the server), and no more than the request itself.
  if redis.call('HLEN', key) <= 2 * #fields then
    local all, map, out = redis.call('HGETALL', key), {}, {}
    for k = 1, #all, 2 do map[all[k]] = all[k + 1] end
    for k = 1, #fields do out[k] = map[fields[k]] or false end
    return out
  end
  if #fields <= RUN then return redis.call('HMGET', key, unpack(fields)) end
  local out = {}
  for s = 1, #fields, RUN do
    local got = redis.call('HMGET', key, unpack(fields, s, math.min(s + RUN - 1, #fields)))
    for k = 1, #got do out[#out + 1] = got[k] end
  end
  return out
end
local function hset_pairs(key, flat)
  for s = 1, #flat, 2 * RUN do redis.call('HSET', key, unpack(flat, s, math.min(s + 2 * RUN - 1, #flat))) end
end
local task_ids = nil
-- Flags the members `ms` for every task; a task that had one of them not
-- flagged yet is woken.
local function mark_many(ms, woken)
  if #ms == 0 then return end
  if task_ids == nil then task_ids = redis.call('HKEYS', P .. 'tasks') end
  for _, id in ipairs(task_ids) do
    for s = 1, #ms, RUN do
      if redis.call('SADD', P .. 'chg:' .. id, unpack(ms, s, math.min(s + RUN - 1, #ms))) > 0 then woken[id] = true end
    end
  end
end
local function mark_all(m, woken) mark_many({m}, woken) end
-- The stored values of the n tags of list bytes b by type and index text (the
-- caller's ARGV[xs + i] for list index i: numbers made text here would cost
-- more than the commands), one command per type: {[t] = {[x] = bytes}};
-- with the indexes asked of each type in `fields`.
local function stored_values(b, n, xs)
  local old, fields = {}, {}
  for i = 0, n - 1 do
    local t, x = b[4 * i + 1] + 256 * b[4 * i + 2], ARGV[xs + i]
    local o = old[t]
    if not o then
      o = {}
      old[t] = o
      fields[t] = {}
    end
    if o[x] == nil then
      o[x] = false
      local f = fields[t]
      f[#f + 1] = x
    end
  end
  local absent = {}
  for t, f in pairs(fields) do
    local got, o, a = hmget(P .. 'v' .. t, f), old[t], {}
    absent[t] = a
    for k = 1, #f do
      o[f[k]] = got[k] or ZERO[t]
      if not got[k] then a[f[k]] = true end
    end
  end
  return old, fields, absent
end
local function wake_all(woken)
  for id, _ in pairs(woken) do wake(id) end
end
-- A change message is made only when someone listens: the first part of
-- one, or nil when nobody would hear it.
local function change_head(token, writer)
  if redis.call('PUBSUB', 'NUMSUB', P .. 'changes')[2] == 0 then return nil end
  local name = redis.call('HGET', P .. 'tasks', writer) or ''
  return {token .. ' ' .. writer .. ' ' .. #name .. ' ' .. name}
end
local function change_part(m, v) return m .. ' ' .. string.format('%d', #v) .. ' ' .. v end
local function publish(token, writer, touched, values)
  local parts = #touched > 0 and change_head(token, writer)
  if parts then
    for i, m in ipairs(touched) do parts[#parts + 1] = change_part(m, values[i]) end
    redis.call('PUBLISH', P .. 'changes', table.concat(parts, ' '))
  end
end
local function drop_task(id)
  redis.call('HDEL', P .. 'tasks', id)
  redis.call('HDEL', P .. 'owner', id)
  redis.call('HDEL', P .. 'desc', id)
  redis.call('HDEL', P .. 'writers', id)
  redis.call('DEL', P .. 'chg:' .. id, P .. 'alive:' .. id, P .. 'counts:' .. id)
  -- Ends a wait of the id still blocked; the token goes away by itself.
  redis.call('RPUSH', P .. 'wake:' .. id, '1')
  redis.call('PEXPIRE', P .. 'wake:' .. id, 10000)
end
local function reap()
  for _, id in ipairs(redis.call('HKEYS', P .. 'tasks')) do
    if redis.call('EXISTS', P .. 'alive:' .. id) == 0 then
      redis.call('HSET', P .. 'reaped', id, redis.call('HGET', P .. 'tasks', id))
      drop_task(id)
    end
  end
end
local function parse_def(s, name)
  local t, f, c, d = string.match(s, '^(%d%d?%d?%d?%d?) (%d%d?%d?%d?%d?) (%d%d?%d?%d?%d?) ([%d,]*)$')
  t, f, c = tonumber(t), tonumber(f), tonumber(c)
  if not t or t > 7 or f > MAX_INDEXES or c > 65535 then
    damaged(P .. 'def', name, "holds '" .. shown(s) .. "', not a tag definition")
  end
  return t, f, c, d
end
local function shape(t, dims, cap)
  local s = TYPE_NAMES[t] or ('type ' .. t)
  if dims ~= '' then s = s .. '[' .. string.gsub(dims, ',', '][') .. ']' end
  if t == 3 then s = s .. ' of ' .. cap .. ' characters' end
  return s
end
-- Defines one tag (or array). Without `apply` it only checks, keeping what
-- it would create in `pending` and `counts`, so that a list is checked as a
-- whole before anything is written. Answers the first index, or nil and why.
local pending = {}
local function define(name, t, dims, cap, expect, apply)
  if name == '' or t == nil or t > 7 then return nil, 'tag ' .. name .. ': bad type' end
  local n = 1
  for d in string.gmatch(dims, '%d+') do
    d = tonumber(d)
    if d == 0 then return nil, 'tag ' .. name .. ': a dimension of 0' end
    n = n * d
    if n > 65535 then return nil, 'tag ' .. name .. ': too many elements' end
  end
  if t ~= 3 then cap = 0 end
  local old = pending[name] or redis.call('HGET', P .. 'def', name)
  if old then
    local ot, of, oc, od = parse_def(old, name)
    if ot == t and od == dims and (t ~= 3 or oc == cap) and (expect < 0 or of == expect) then return of end
    return nil, 'tag ' .. name .. ' is ' .. shape(ot, od, oc) .. ' at index ' .. of ..
      ' in the kernel, not ' .. shape(t, dims, cap) .. (expect >= 0 and (' at index ' .. expect) or '')
  end
  check_count(t)
  local first = count(t)
  if expect >= 0 and expect ~= first then
    return nil, 'tag ' .. name .. ' needs ' .. TYPE_NAMES[t] .. ' index ' .. expect ..
      ', but the next free one is ' .. first
  end
  if first + n > 65535 then return nil, 'tag ' .. name .. ': too many tags of its type' end
  counts[t] = first + n
  local def = t .. ' ' .. first .. ' ' .. cap .. ' ' .. dims
  if not apply then
    pending[name] = def
    return first
  end
  redis.call('HSET', P .. 'meta', 'n' .. t, first + n)
  redis.call('HSET', P .. 'def', name, def)
  redis.call('RPUSH', P .. 'order', name)
  if t == 3 then
    for k = 0, n - 1 do redis.call('HSET', P .. 'cap', first + k, cap) end
  end
  return first
end
)lua";

// Takes groups of five arguments from ARGV[3] on: name, type, dimensions, capacity, expected index
// (below 0 for any). The first pass only checks; the second creates. Both tables must be emptied
// in between: a kept `pending` would make define() take each new tag for an existing one and write
// nothing, and a kept `counts` would start past the indexes just checked. With n1 = 4, an analog
// "10,4" takes 4 to 43 and is answered as 65536 + 4 = 65540. A refusal answers {-1, why}, or {0,
// -1} in mode 'one'; no reference is negative, so -1 is unambiguous.
constexpr const char* DEFINE = R"lua(
local mode = ARGV[2]
local function each(apply)
  local r = {0}
  for i = 3, #ARGV, 5 do
    local first, why = define(ARGV[i], tonumber(ARGV[i + 1]), ARGV[i + 2], tonumber(ARGV[i + 3]),
                              tonumber(ARGV[i + 4]), apply)
    if first == nil then
      if mode == 'one' then return {0, -1} end
      return {-1, why}
    end
    r[#r + 1] = tonumber(ARGV[i + 1]) * 65536 + first
  end
  return r
end
local checked = each(false)
if checked[1] ~= 0 or checked[2] == -1 then return checked end
counts = {}
pending = {}
return each(true)
)lua";

// Answers 0 and then name and definition in turn, in creation order, as the definition strings are
// stored, so the caller has to parse them. A name in the list without an entry in `def` comes with
// an empty definition rather than being left out, which keeps the reply in pairs. The length is
// asked before the list is read, so an oversized list ends the script instead of being loaded.
constexpr const char* TAGS = R"lua(
local r = {0}
if redis.call('LLEN', P .. 'order') > MAX_ORDER then
  damaged(P .. 'order', '', 'holds more names than the kernel has tags')
end
for _, name in ipairs(redis.call('LRANGE', P .. 'order', 0, -1)) do
  r[#r + 1] = name
  r[#r + 1] = redis.call('HGET', P .. 'def', name) or ''
end
return r
)lua";

// reap() has to come first: a task whose heartbeat ran out would otherwise still hold its name and
// its id. A holder with the caller's own token refuses nothing, and the new registration gets an
// id of its own. With ids 0 to 3, 0 held, 1 reaped and 2 free, the answer is 2; were 2 and 3 held
// as well, it would be 1. {E_REFUSED, id, owner} means the name is taken, {E_REFUSED} alone that
// no id is left. Deleting `wake` also removes the token and expiry drop_task() left there, which
// could end the new task's first wait.
constexpr const char* REGISTER = R"lua(
local name, desc, token, ttl, most, dead = ARGV[2], ARGV[3], ARGV[4], tonumber(ARGV[5]), tonumber(ARGV[6]), ARGV[7]
local writer = ARGV[8] == '1'
reap()
-- One task of a name per application: a live one of another process keeps
-- it, unless the caller found that process dead (its token in `dead`).
-- Writers share their name with other writers.
for _, held in ipairs(redis.call('HKEYS', P .. 'tasks')) do
  if redis.call('HGET', P .. 'tasks', held) == name and
     not (writer and redis.call('HEXISTS', P .. 'writers', held) == 1) then
    local owner = redis.call('HGET', P .. 'owner', held) or ''
    if dead ~= '' and owner == dead then
      -- Its id is set aside as a reaped one's: the successor gets another,
      -- so that the tasks that knew the dead one see it gone and end what
      -- it had taken, as after a heartbeat that ran out.
      drop_task(held)
      redis.call('HSET', P .. 'reaped', held, name)
    elseif owner ~= token then
      return {E_REFUSED, tonumber(held), owner}
    end
  end
end
-- A free id whose task's heartbeat ran out is given only when no other is
-- free: that task may come back for it.
local id, spare = nil, nil
for i = 0, most - 1 do
  if redis.call('HEXISTS', P .. 'tasks', i) == 0 then
    if redis.call('HEXISTS', P .. 'reaped', i) == 0 then
      id = i
      break
    end
    spare = spare or i
  end
end
id = id or spare
if id == nil then return {E_REFUSED} end
redis.call('HDEL', P .. 'reaped', id)
-- The task's standard tags; an application may have declared them itself.
define(name .. '_RUN', 0, '', 0, -1, true)
define(name .. '_STATUS', 1, '', 0, -1, true)
define(name .. '_MSG', 3, '', 160, -1, true)
redis.call('HSET', P .. 'tasks', id, name)
redis.call('HSET', P .. 'owner', id, token)
redis.call('HSET', P .. 'desc', id, desc)
if writer then redis.call('HSET', P .. 'writers', id, 1) end
redis.call('SET', P .. 'alive:' .. id, token, 'PX', ttl)
redis.call('DEL', P .. 'chg:' .. id, P .. 'wake:' .. id)
return {0, id}
)lua";

// Takes id, name and writer flag for each task and answers one number for each: 0 renewed, 1 taken
// back, 2 the id now belongs to another token. Three tasks may thus get {0, 0, 1, 2, 1}, the last
// 1 saying that `meta` exists. reap() runs after the loop on purpose: a task whose heartbeat ran
// out just before this call, but which nobody has reaped yet, is renewed instead of dropped. A
// task taken back loses its description and its old change flags, since neither is sent along;
// wake() ends a wait it may be blocked in, so that it looks at its mailboxes.
constexpr const char* BEAT = R"lua(
local token, ttl = ARGV[2], tonumber(ARGV[3])
local r = {0}
for i = 4, #ARGV, 3 do
  local id, name, writer = ARGV[i], ARGV[i + 1], ARGV[i + 2] == '1'
  local owner = redis.call('HGET', P .. 'owner', id)
  if owner == token then
    redis.call('SET', P .. 'alive:' .. id, token, 'PX', ttl)
    r[#r + 1] = 0
  elseif not owner then
    -- Lost while the server was unreachable (or restarted): the id is free,
    -- so the task takes it back.
    redis.call('HSET', P .. 'tasks', id, name)
    redis.call('HSET', P .. 'owner', id, token)
    redis.call('HSET', P .. 'desc', id, '')
    if writer then redis.call('HSET', P .. 'writers', id, 1) end
    redis.call('HDEL', P .. 'reaped', id)
    redis.call('SET', P .. 'alive:' .. id, token, 'PX', ttl)
    redis.call('DEL', P .. 'chg:' .. id)
    -- Messages queued while it was away marked no flag of its own: a
    -- mailbox that holds any is news to it, or they would wait for good.
    for x = 0, count(5) - 1 do
      if redis.call('LLEN', P .. 'mb:' .. x) > 0 then
        redis.call('SADD', P .. 'chg:' .. id, member(5, x))
      end
    end
    wake(id)
    r[#r + 1] = 1
  else
    r[#r + 1] = 2
  end
end
reap()
-- Last: whether the server still holds the application (a restart without
-- its append-only file loses it).
r[#r + 1] = redis.call('EXISTS', P .. 'meta')
return r
)lua";

// Unlike reap(), this does not put the id in `reaped`: the task left by itself and won't come back
// for it, so the next registration may have the id at once. A second exit of the same id answers
// E_TASK. The task's standard tags, their values and their definitions stay, as drop_task()
// removes only what belongs to the registration.
constexpr const char* EXIT = R"lua(
local id = ARGV[2]
if not registered(id) then return {E_TASK} end
drop_task(id)
return {0}
)lua";

// Looks up the three standard tags that REGISTER defines and answers their references in the fixed
// order _RUN, _STATUS, _MSG. The type is compared because REGISTER goes on even when define()
// refuses a name already declared with another shape: such a tag, like one that is absent, is
// answered as -1. An analog _STATUS at index 7 gives 1 * 65536 + 7 = 65543. Nothing is written.
constexpr const char* ATTACH = R"lua(
local id = ARGV[2]
if not registered(id) then return {E_TASK} end
local name = redis.call('HGET', P .. 'tasks', id)
local r = {0}
for _, s in ipairs({{'_RUN', 0}, {'_STATUS', 1}, {'_MSG', 3}}) do
  local d = redis.call('HGET', P .. 'def', name .. s[1])
  local ref = -1
  if d then
    local t, f = parse_def(d, name .. s[1])
    if t == s[2] then ref = t * 65536 + f end
  end
  r[#r + 1] = ref
end
return r
)lua";

// `early` and `late` are error codes the caller already has, 0 for none; they are passed in so
// that they rank before and after the faults only the server can find in the tag list. The list
// holds four bytes per tag, low byte first: 4, 0, 44, 1 is type 4, index 44 + 256 = 300. ARGV[6 +
// i] must be the same index as decimal text ('300'), because stored_values() files the values
// under that text. A tag named twice is fetched once and answered twice. Values come back as
// stored bytes, a tag never written as its type's zero.
constexpr const char* READ = R"lua(
local id, early, late, list = ARGV[2], tonumber(ARGV[3]), tonumber(ARGV[4]), ARGV[5]
if not registered(id) then return {E_TASK} end
if early ~= 0 then return {early} end
local n = #list / 4
local b, fault = decode_list(list, true)
if fault ~= 0 then return {fault} end
if late ~= 0 then return {late} end
local r = {0}
local stored = stored_values(b, n, 6)
for i = 0, n - 1 do
  r[i + 2] = stored[b[4 * i + 1] + 256 * b[4 * i + 2]][ARGV[6 + i]]
end
return r
)lua";

// Three runs of n arguments follow the list: new values from ARGV[10], index texts from XS, member
// numbers from MS; for n = 3 they start at 10, 13 and 16. Messages are cut to capacity before they
// are compared, so repeating an overlong text counts as no change. If a tag holds 5 and the list
// writes 5 and then 6 to it, the changes are '01'. An unchanged write to analog 4 (member 65540)
// is published as -65541. List and capacities are checked before the first HSET, since Redis does
// not undo a script's earlier writes when it fails.
constexpr const char* WRITE = R"lua(
local id, check, early, late = ARGV[2], ARGV[3], tonumber(ARGV[4]), tonumber(ARGV[5])
local force, writer, token, list = ARGV[6] == '1', ARGV[7], ARGV[8], ARGV[9]
if check == '1' and not registered(id) then return {E_TASK} end
if early ~= 0 then return {early} end
local n = #list / 4
local b, fault = decode_list(list, true)
if fault ~= 0 then return {fault} end
if late ~= 0 then return {late} end
local XS, MS = 10 + n, 10 + 2 * n
-- What is stored before: a tag named twice is compared the second time
-- with what the first write left.
local stored, fields, absent = stored_values(b, n, XS)
local caps = {}
if fields[3] then
  local got = hmget(P .. 'cap', fields[3])
  for k, x in ipairs(fields[3]) do caps[x] = stored_number(P .. 'cap', x, got[k], 65535) or 255 end
end
local woken, marks, sets, changes, texts = {}, {}, {}, {}, {}
local parts = n > 0 and change_head(token, writer)
for i = 0, n - 1 do
  local t, x, new = b[4 * i + 1] + 256 * b[4 * i + 2], ARGV[XS + i], ARGV[10 + i]
  if t == 3 then
    if #new > caps[x] then new = string.sub(new, 1, caps[x]) end
    texts[#texts + 1] = new
  end
  local o, a = stored[t], absent[t]
  local changed = o[x] ~= new
  -- A tag never written is stored even with the zero it holds: that it was
  -- written is what gives it a value for the faces.
  if changed or a[x] then
    a[x] = nil
    o[x] = new
    local set = sets[t]
    if not set then
      set = {}
      sets[t] = set
    end
    set[#set + 1] = x
    set[#set + 1] = new
  end
  if changed or force then marks[#marks + 1] = ARGV[MS + i] end
  changes[i + 1] = changed and '1' or '0'
  -- Every write reaches the observers; one that changed nothing as -(m + 1).
  if parts then
    local m = changed and ARGV[MS + i] or string.format('%d', -(t * 65536 + b[4 * i + 3] + 256 * b[4 * i + 4]) - 1)
    parts[#parts + 1] = change_part(m, new)
  end
end
for t, set in pairs(sets) do hset_pairs(P .. 'v' .. t, set) end
mark_many(marks, woken)
wake_all(woken)
if parts then redis.call('PUBLISH', P .. 'changes', table.concat(parts, ' ')) end
-- For the observer of the writing process: whether each write changed its
-- tag ('1') or not ('0'), then the text each message write left; the other
-- values are the ones written.
local r = {0, table.concat(changes)}
for k = 1, #texts do r[k + 2] = texts[k] end
return r
)lua";

// Touches only the calling task's own flag set, so no other task sees a tag as changed. The whole
// list is checked before the first flag moves, which makes a bad tag leave the set as it was;
// mailboxes are allowed here. SADD answers how many members were new, so setting a flag that is
// already set wakes nobody: a tag named twice on an empty set adds 1 + 0 and wakes the task once.
// Clearing never wakes.
constexpr const char* FLAGS = R"lua(
local id, op, early, list = ARGV[2], ARGV[3], tonumber(ARGV[4]), ARGV[5]
if not registered(id) then return {E_TASK} end
if early ~= 0 then return {early} end
local n = #list / 4
if check_list(list, false) ~= 0 then return {E_TAG} end
local key, added = P .. 'chg:' .. id, 0
for i = 0, n - 1 do
  local t, x = tag_at(list, i)
  if op == 'set' then
    added = added + redis.call('SADD', key, member(t, x))
  else
    redis.call('SREM', key, member(t, x))
  end
end
if added > 0 then wake(id) end
return {0}
)lua";

// Delivers at most one changed tag per call. Without `block` it looks from `start` to the end,
// without wrapping, and answers {11} if nothing is flagged. With `block` it starts at `start` and
// wraps: n = 4 and start = 3 looks at 3, 0, 1, 2; {-1} means nothing yet, so the caller has to
// wait for a wake token. The old token must be deleted before the flags are read: its change is
// already in the set, and a later one pushes again once the script ends. deliver() refuses a
// message without a slot before SREM, so its flag survives. A mailbox yields an empty value.
constexpr const char* WAIT = R"lua(
local id, block, start, early = ARGV[2], ARGV[3] == '1', tonumber(ARGV[4]), tonumber(ARGV[5])
local stop, signal, slot_ok, list = ARGV[6] == '1', ARGV[7] == '1', ARGV[8] == '1', ARGV[9]
if not registered(id) then return {E_TASK} end
if early ~= 0 then return {early} end
local n = #list / 4
local key = P .. 'chg:' .. id
-- Whether the list's entries from `from` on are flagged, by list index:
-- asked for the list's own tags, never by reading the whole set (which
-- holds every tag changed since the task last looked at it, any number).
local function list_flags(from)
  local ms, got = {}, {}
  for i = from, n - 1 do
    local t, x = tag_at(list, i)
    ms[#ms + 1] = member(t, x)
  end
  for s = 1, #ms, RUN do
    local r = redis.call('SMISMEMBER', key, unpack(ms, s, math.min(s + RUN - 1, #ms)))
    for k = 1, #r do got[from + s + k - 2] = r[k] == 1 end
  end
  return got
end
-- Hands over the tag at list index i: consumes its flag, answers its value.
local function deliver(i, t, x)
  if t == 3 and not slot_ok then return {E_ARG} end
  redis.call('SREM', key, member(t, x))
  local v = ''
  if t ~= 5 then v = redis.call('HGET', P .. 'v' .. t, x) or ZERO[t] end
  return {0, i, v}
end
if not block then
  -- A change read checks only the entries it looks at.
  local flagged = nil
  for i = start, n - 1 do
    local t, x = tag_at(list, i)
    if not valid(t, x) then return {E_TAG} end
    if flagged == nil then flagged = list_flags(start) end
    if flagged[i] then return deliver(i, t, x) end
  end
  return {11}
end
if check_list(list, false) ~= 0 then return {E_TAG} end
if stop then return {27} end
if signal then return {34} end
-- Every change after this point pushes a new token.
redis.call('DEL', P .. 'wake:' .. id)
if n == 0 or redis.call('SCARD', key) == 0 then return {-1} end
local s = start
if s >= n then s = 0 end
local flagged = list_flags(0)
for k = 0, n - 1 do
  local i = (s + k) % n
  if flagged[i] then
    local t, x = tag_at(list, i)
    return deliver(i, t, x)
  end
end
return {-1}
)lua";

// Anything but count, query, peek and read is a write. Position 0 is the oldest message, as writes
// push at the tail and a plain read pops the head. LRANGE includes its last index: with 5
// messages, first = 3 and n = 10, last is min(13, 5) - 1 = 4, giving messages 3 and 4. Reading
// consumes the message but no change flag. `most` is tested before the limit, so a conditional
// write to a mailbox holding more than that answers {0, -1} and never E_MBX_FULL; with most = 0 it
// is queued only when the mailbox is empty.
constexpr const char* MAILBOX = R"lua(
local id, op, late, t, x = ARGV[2], ARGV[3], tonumber(ARGV[4]), tonumber(ARGV[5]), tonumber(ARGV[6])
if not registered(id) then return {E_TASK} end
if not valid(t, x) then return {E_TAG} end
if t ~= 5 then return {E_TYPE} end
if late ~= 0 then return {late} end
local key = P .. 'mb:' .. x
local len = redis.call('LLEN', key)
if op == 'count' then return {0, len} end
if op == 'query' then
  -- Heads and sizes of up to n messages from `first` (at most a full
  -- mailbox's, whatever was pushed into it): {0, head, size, ...}.
  local first, n = tonumber(ARGV[7]), math.min(tonumber(ARGV[8]), MAX_MBX)
  local r = {0}
  if first < len and n > 0 then
    local last = math.min(first + n, len) - 1
    for _, e in ipairs(redis.call('LRANGE', key, first, last)) do
      r[#r + 1] = string.sub(e, 1, 16)
      r[#r + 1] = #e
    end
  end
  return r
end
if op == 'peek' then
  -- The count, and the head and size of the message at `position` when
  -- there is one: {0, count[, head, size]}.
  local at = tonumber(ARGV[7])
  if at >= len then return {0, len} end
  local e = redis.call('LINDEX', key, at)
  return {0, len, string.sub(e, 1, 16), #e}
end
if op == 'read' then
  -- {0, message, messages left}.
  local index = tonumber(ARGV[7])
  if index >= len then return {E_MBX_INDEX} end
  if index == 0 then return {0, redis.call('LPOP', key), len - 1} end
  local e = redis.call('LINDEX', key, index)
  -- Every message is at least its 16-byte head, so '' marks the one to remove.
  redis.call('LSET', key, index, '')
  redis.call('LREM', key, 1, '')
  return {0, e, len - 1}
end
-- write; ARGV[9]: queued only while it holds at most that many ({0, -1} else)
local most = tonumber(ARGV[9])
if most and len > most then return {0, -1} end
local limit = stored_number(P .. 'meta', 'limit', redis.call('HGET', P .. 'meta', 'limit'), MAX_MBX) or MAX_MBX
local woken, m = {}, member(t, x)
if len >= limit then
  -- Its reader is told, whoever filled it: messages pushed from outside mark nothing.
  mark_all(m, woken)
  wake_all(woken)
  return {E_MBX_FULL}
end
local queued = redis.call('RPUSH', key, ARGV[7])
mark_all(m, woken)
wake_all(woken)
publish(ARGV[8], ARGV[2], {m}, {tostring(queued)})
return {0, queued}
)lua";

// Four entries per task: id, name, description and 1 or 0 for whether the heartbeat key still
// exists. reap() is not called, so listing changes nothing: a task whose heartbeat ran out is
// shown with 0 until the next REGISTER or BEAT drops it.
constexpr const char* TASKS = R"lua(
local r = {0}
for _, id in ipairs(redis.call('HKEYS', P .. 'tasks')) do
  r[#r + 1] = id
  r[#r + 1] = redis.call('HGET', P .. 'tasks', id)
  r[#r + 1] = redis.call('HGET', P .. 'desc', id) or ''
  r[#r + 1] = redis.call('EXISTS', P .. 'alive:' .. id)
end
return r
)lua";

// Takes runs of tags as type, first index and count from ARGV[6] on. Every run is checked before
// anything is stored, so one bad run leaves all qualities as they were. The run 1 10 3 needs at
// least 13 analog tags (10 + 3 may equal the count, as the last index is 12) and sets members
// 65546 to 65548. Quality is not a value change: no task is flagged or woken, and the old quality
// isn't compared, so setting the same one again is published again. hset_pairs() splits long runs
// to stay within the limit of unpack.
constexpr const char* QUALITY = R"lua(
local id, state, status, token = ARGV[2], ARGV[3], ARGV[4], ARGV[5]
if not registered(id) then return {E_TASK} end
local q, sets, parts = state .. ' ' .. status, {}, {}
for r = 6, #ARGV - 2, 3 do
  local t, x, c = tonumber(ARGV[r]), tonumber(ARGV[r + 1]), tonumber(ARGV[r + 2])
  if t == nil or x == nil or c == nil or t < 0 or t > 7 then return {E_TAG} end
  if t == 5 then return {E_TYPE} end
  if x + c > (counts[t] or count(t)) then return {E_TAG} end
  for k = 0, c - 1 do
    sets[#sets + 1] = member(t, x + k)
    sets[#sets + 1] = q
  end
  parts[#parts + 1] = ARGV[r] .. ' ' .. ARGV[r + 1] .. ' ' .. ARGV[r + 2]
end
hset_pairs(P .. 'q', sets)
if #parts > 0 and redis.call('PUBSUB', 'NUMSUB', P .. 'quality')[2] > 0 then
  redis.call('PUBLISH', P .. 'quality', token .. ' ' .. id .. ' ' .. q .. ' ' .. table.concat(parts, ' '))
end
return {0}
)lua";

// The position is the script's RedisScript value: redis_script_source() looks the text up by it,
// so the order here must be that of the enum. A swapped pair would still compile and run the wrong
// script. A new script needs its entry too, since a missing one is a null pointer, from which no
// string can be built.
constexpr const char* BODIES[RS_COUNT] = {DEFINE, TAGS, REGISTER, BEAT, EXIT, ATTACH,
                                          READ,   WRITE, FLAGS,   WAIT, MAILBOX, TASKS, QUALITY};

}  // namespace

namespace {

// The underscore counts as part of a name, as in Lua; without it `count` would be found in
// `check_count`. The cast is needed because isalnum is undefined for negative values, which a
// plain char may hold.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Finds `word` only as a whole name: `wake` is in "wake(id)" but not in "wake_all(woken)". Lua
// comments and strings are searched like code, so a name mentioned only there counts as well; that
// can add a definition a script does not need, but never leave one out.
bool has_word(std::string_view text, std::string_view word) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool starts = at == 0 || !word_char(text[at - 1]);
        // The size is compared first, since indexing a string_view at its end is not allowed.
        const bool ends = at + word.size() == text.size() || !word_char(text[at + word.size()]);
        if (starts && ends) return true;
    }
    return false;
}

// The prelude's statements (each from a line that starts with "local" or a
// comment before one, to the next) and the names each defines.
struct Piece {
    // The exact text with its line breaks and leading comment, so that pieces can be joined again
    // without separators.
    std::string code;
    // Empty for text that declares nothing, such as the line break that opens the raw string;
    // prelude_for() keeps such a piece in every script.
    std::vector<std::string> names;
};

// Works on lines, not on Lua syntax, and so relies on the layout of PRELUDE: a top-level statement
// starts in the first column with "local ", and everything inside a function or table is indented,
// save for a closing "end" or brace. A `local` in the first column inside a function would cut
// that function in two.
std::vector<Piece> prelude_pieces() {
    std::vector<Piece> pieces;
    std::string_view rest = PRELUDE;
    bool in_comment = false;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // The line keeps its line break. The case without one has to be separate: npos + 1 is 0,
        // which would take an empty line for ever.
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        // rfind with position 0 tests for a prefix, so indented comments and locals don't match.
        const bool comment = line.rfind("--", 0) == 0, local = line.rfind("local ", 0) == 0;
        // A comment opens a piece and the lines after it join it, up to and including the `local`
        // it describes; in_comment is still that of the previous line here. Two locals in a row
        // become two pieces, as with `server` and `redis`.
        if (pieces.empty() || ((comment || local) && !in_comment)) pieces.emplace_back();
        in_comment = comment;
        pieces.back().code += line;
        if (!local) continue;
        // "local function NAME(" or "local A, B = ...".
        std::string_view decl = line.substr(6);
        if (decl.rfind("function ", 0) == 0) decl.remove_prefix(9);
        // Cuts off parameters and values, which are not names the piece defines:
        // "stored_number(key, field, s, most)" leaves only stored_number.
        decl = decl.substr(0, decl.find_first_of("(="));
        // Each step skips one character that can't be in a name, so the comma and the space of "A,
        // B" are passed one after the other; the empty stretch between them adds no name.
        for (size_t i = 0; i < decl.size();) {
            size_t j = i;
            while (j < decl.size() && word_char(decl[j])) ++j;
            if (j > i) pieces.back().names.emplace_back(decl.substr(i, j - i));
            i = j + 1;
        }
    }
    return pieces;
}

// The prelude's statements a body uses, directly or through others: a
// script makes only the functions it may call (making them all costs every
// call more than most scripts' work).
std::string prelude_for(const std::vector<Piece>& pieces, const std::string& body) {
    // One mark per piece, as the pieces are found from last to first but must be written out from
    // first to last.
    std::vector<bool> used(pieces.size(), false);
    // Grows with the code of each piece taken, so that the search also covers what those pieces
    // name. MAILBOX names mark_all, whose code brings in mark_many, and that in turn task_ids and
    // RUN.
    std::string needed = body;
    // A statement uses only those before it: from the last, each one used
    // brings in what it names.
    for (size_t i = pieces.size(); i-- > 0;) {
        // One backward pass is enough because a Lua local is visible only to the code after it.
        // Any name of a piece will do: a declaration of several is taken whole.
        for (const std::string& name : pieces[i].names)
            if (has_word(needed, name)) used[i] = true;
        if (pieces[i].names.empty()) used[i] = true;
        if (used[i]) needed += pieces[i].code;
    }
    std::string out;
    // The original order has to be kept, or a function would refer to a local not yet declared,
    // which Lua takes for a global.
    for (size_t i = 0; i < pieces.size(); ++i)
        if (used[i]) out += pieces[i].code;
    return out;
}

}  // namespace

// The text is ready to send: constants, the needed part of the prelude, then the body. `s` must be
// below RS_COUNT, as the index is not checked. The pointer belongs to the static array and stays
// valid until the program ends; the caller must not free it.
const char* redis_script_source(RedisScript s) {
    // Built once, at the first call; C++ makes other threads that arrive meanwhile wait until it
    // is done.
    static const std::array<std::string, RS_COUNT> sources = [] {
        std::array<std::string, RS_COUNT> all;
        // The kernel's error codes, as the scripts return them.
        const std::string codes =
            "local E_TASK, E_TAG, E_TYPE, E_ARG, E_MBX_INDEX, E_REFUSED, E_MBX_FULL = " +
            std::to_string(KN_ERR_TASK) + ", " + std::to_string(KN_ERR_TAG) + ", " + std::to_string(KN_ERR_TYPE) +
            ", " + std::to_string(KN_ERR_ARG) + ", " + std::to_string(KN_ERR_MBX_INDEX) + ", " +
            std::to_string(KN_ERR_REFUSED) + ", " + std::to_string(KN_ERR_MBX_FULL) + "\n" +
            // The kernel's own limits, against which stored numbers are checked.
            "local MAX_INDEXES, MAX_ORDER, MAX_MBX = " + std::to_string(REDIS_MAX_INDEXES) + ", " +
            std::to_string(REDIS_MAX_ORDER) + ", " + std::to_string(REDIS_MBX_LIMIT) + "\n";
        // The prelude is split once and shared by all the scripts; only the choice of pieces
        // differs between them.
        const std::vector<Piece> pieces = prelude_pieces();
        // The constants go first because prelude functions refer to them as locals, such as
        // MAX_INDEXES in count() and E_TAG in check_list(). They are put in front of every script,
        // used or not.
        for (size_t i = 0; i < RS_COUNT; ++i) all[i] = codes + prelude_for(pieces, BODIES[i]) + BODIES[i];
        return all;
    }();
    // A C string suffices: the zero bytes in ZERO are Lua escapes in a raw literal, a backslash
    // and a digit, so the text itself contains no zero byte that would cut it short.
    return sources[s].c_str();
}
