// The page, compiled into the program: nothing is fetched from elsewhere or
// read from the file system.
#include "web/web.h"

// Three raw string literals hold the web view's markup, style sheet and script, and the browser
// joins them: the markup loads /app.css and /app.js by path. The tables arrive with empty bodies,
// which the script fills from JSON under /api. Element ids and class names are the contract
// between the three texts, so renaming one means changing it in each text that uses it. The script
// first asks for /api/info, then loads the tags, and only then opens the event stream and starts
// its timers. The write column and token field start hidden and appear once /api/info reports that
// writes are allowed.
const char* const WEB_PAGE_HTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tesmora</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>tesmora</h1>
  <span id="kernel"></span>
  <span id="live" class="state off">connecting</span>
  <span id="writes"></span>
</header>
<div id="message" role="status" hidden></div>
<main>
<section id="plot-section">
  <h2>Plot <small>(tick "plot" in the tag table; up to the last 5 minutes)</small></h2>
  <canvas id="plot" width="960" height="260" data-points="0"></canvas>
  <div id="legend"></div>
</section>
<section>
  <h2>Devices</h2>
  <table id="devices">
    <thead><tr><th>Device</th><th>Kind</th><th>Address</th><th>Task</th><th>Connection</th><th>Last success</th>
    <th>Exchanges</th><th>Errors</th><th>Blocks</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Blocks</h2>
  <table id="blocks">
    <thead><tr><th>Block</th><th>Partner</th><th>Block tag</th><th>Read mode</th><th>Status</th>
    <th>Done</th><th>Sync</th><th>Reads</th><th>Read errors</th><th>Writes</th><th>Write errors</th><th>Receives</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Tags</h2>
  <div class="tools">
    <label>Filter <input id="filter" type="search" placeholder="pattern, e.g. P1_*" autocomplete="off"></label>
    <span id="count"></span>
    <label id="token-label" hidden>Token <input id="token" type="password" autocomplete="off"></label>
  </div>
  <table id="tags">
    <thead><tr><th>Plot</th><th>Name</th><th>Type</th><th>Value</th><th>Last writer</th><th>Last change</th><th class="write-col" hidden>Write</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
</main>
</body>
</html>
)html";

// Many of these classes are set by the script while it runs: showTag() builds "q-" plus the tag's
// quality, so "stale" gives q-stale, while q-good and q-initial have no rule and keep the plain
// look. "tr.flash td" is more specific than "td.q-bad", so a changed bad value shows the flash
// background for 400 ms, still in red text, and then turns pink again. The message box and the
// write cells are hidden by the hidden attribute, which a display rule on them here would
// override. The literal ends at the first closing parenthesis followed by css and a quote.
const char* const WEB_PAGE_CSS = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1b1f24; background: #f6f7f9; }
header { display: flex; gap: 1em; align-items: baseline; padding: .6em 1em; background: #1d3557; color: #fff; }
header h1 { font-size: 1.3em; margin: 0; }
main { padding: 0 1em 2em; }
h2 { font-size: 1.1em; margin: 1.2em 0 .4em; }
h2 small { font-weight: normal; color: #666; }
table { border-collapse: collapse; background: #fff; width: 100%; }
th, td { border: 1px solid #d8dce1; padding: .2em .5em; text-align: left; white-space: nowrap; }
th { background: #e9edf2; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.state { padding: 0 .5em; border-radius: .3em; }
.state.on { background: #2a9d8f; }
.state.off { background: #e76f51; }
.ok { color: #1b7f3a; }
.bad { color: #b3261e; font-weight: bold; }
td.q-bad { color: #b3261e; background: #fde2e0; }
td.q-stale { color: #8a6d00; background: #fff3c4; font-style: italic; }
.ago { color: #666; font-size: .9em; }
.tools { display: flex; gap: 1.5em; align-items: center; margin-bottom: .4em; }
#message { margin: .6em 1em; padding: .5em .8em; border-radius: .3em; }
#message.error { background: #fde2e0; color: #8c1d18; border: 1px solid #e7a49f; }
#message.info { background: #def3e6; color: #14532d; border: 1px solid #9fd3b2; }
canvas { background: #fff; border: 1px solid #d8dce1; max-width: 100%; }
#legend span { margin-right: 1em; }
tr.flash td { background: #fff7d6; }
input.write { width: 8em; }
)css";

// Only showTag() stores into state.tags and state.rows, and it reuses a tag's row, so text typed
// in a write field survives updates; block and device rows are rebuilt every second. loadTags()
// skips a listed tag older than the stored one: stored time 2000 beats listed 1500, but equal
// times take the list. Events are merged over the stored record, keeping fields they omit.
// drawPlot() drops a point only when the next is also past the window: with points 6 and 4 minutes
// old both stay, and the older starts the line at the left edge. A flat series at 5 is scaled 4 to
// 6, avoiding division by zero.
const char* const WEB_PAGE_JS = R"js(
'use strict';
const state = { tags: new Map(), rows: new Map(), writes: false, plotted: new Map(), filter: '' };
const COLORS = ['#e63946', '#1d3557', '#2a9d8f', '#f4a261', '#6a4c93', '#457b9d'];
const HISTORY_MS = 5 * 60 * 1000;
const TAGS_RELOAD_MS = 5000;
const $ = (id) => document.getElementById(id);

function globToRegExp(p) {
  let r = '';
  for (const c of p) r += c === '*' ? '.*' : c === '?' ? '.' : c.replace(/[.+^${}()|[\]\\]/g, '\\$&');
  return new RegExp('^' + r + '$');
}
function ago(ms) {
  if (!ms) return '';
  const s = Math.max(0, (Date.now() - ms) / 1000);
  if (s < 60) return s.toFixed(0) + ' s ago';
  if (s < 3600) return (s / 60).toFixed(0) + ' min ago';
  return (s / 3600).toFixed(1) + ' h ago';
}
function showMessage(text, kind) {
  const m = $('message');
  m.textContent = text;
  m.className = kind;
  m.hidden = false;
  clearTimeout(showMessage.timer);
  showMessage.timer = setTimeout(() => { m.hidden = true; }, 8000);
}
function cell(tr, text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  tr.appendChild(td);
  return td;
}

// --- tags -------------------------------------------------------------------
function makeRow(t) {
  const tr = document.createElement('tr');
  tr.dataset.name = t.name;
  const plotTd = document.createElement('td');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.className = 'plot';
  box.disabled = !['digital', 'analog', 'long', 'float'].includes(t.type);
  box.addEventListener('change', () => togglePlot(t.name, box.checked));
  plotTd.appendChild(box);
  tr.appendChild(plotTd);
  cell(tr, t.name, 'name');
  cell(tr, t.type);
  cell(tr, '', 'value');
  cell(tr, '', 'writer');
  cell(tr, '', 'time ago');
  const w = document.createElement('td');
  w.className = 'write-col';
  w.hidden = !state.writes;
  // Offered only where the server would take it.
  if (t.writable) {
    const input = document.createElement('input');
    input.className = 'write';
    input.setAttribute('aria-label', 'new value of ' + t.name);
    const button = document.createElement('button');
    button.textContent = 'Write';
    button.className = 'write';
    const send = () => writeTag(t.name, input.value);
    button.addEventListener('click', send);
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') send(); });
    w.append(input, button);
  }
  tr.appendChild(w);
  return tr;
}
function showTag(t, flash) {
  state.tags.set(t.name, t);
  let tr = state.rows.get(t.name);
  if (!tr) {
    tr = makeRow(t);
    state.rows.set(t.name, tr);
    $('tags').tBodies[0].appendChild(tr);
    applyFilter();
  }
  const value = tr.querySelector('.value');
  // No value before the tag was first written; a bad or stale one is marked.
  const q = t.quality || 'good';
  const marked = q === 'bad' || q === 'stale';
  value.textContent = q === 'initial' ? '' : t.text + (marked ? ' (' + q + ')' : '');
  value.className = 'value q-' + q;
  value.dataset.quality = q;
  value.title = marked ? q + ': ' + t.status + ' ' + (t.status_text || '') : '';
  tr.querySelector('.writer').textContent = t.writer || '';
  tr.querySelector('.time').textContent = t.time ? ago(t.time) : '';
  tr.querySelector('.time').dataset.time = t.time || '';
  if (flash) {
    tr.classList.add('flash');
    setTimeout(() => tr.classList.remove('flash'), 400);
  }
}
function applyFilter() {
  const f = $('filter').value.trim();
  const re = f ? globToRegExp(f.includes('*') || f.includes('?') ? f : '*' + f + '*') : null;
  let shown = 0;
  for (const [name, tr] of state.rows) {
    const on = !re || re.test(name);
    tr.hidden = !on;
    if (on) shown++;
  }
  $('count').textContent = shown + ' of ' + state.rows.size + ' tags';
}
// The whole table again: tags that appeared since (other programs' own), the
// mailboxes' counts, and the values of a kernel that lost its own. A change
// an event brought while the list was on its way stays.
async function loadTags() {
  const r = await fetch('/api/tags');
  const body = await r.json();
  for (const t of body.tags) {
    const old = state.tags.get(t.name);
    if (old && (old.time || 0) > (t.time || 0)) continue;
    showTag(Object.assign({}, old || {}, t), false);
  }
}
async function writeTag(name, text) {
  let value = text;
  const t = state.tags.get(name);
  // A 64-bit integer goes as its text: a JavaScript number holds 53 bits.
  const wide = t && (t.type === 'int64' || t.type === 'uint64');
  if (t && !wide && t.type !== 'message' && text.trim() !== '' && !isNaN(Number(text))) value = Number(text);
  const headers = { 'Content-Type': 'application/json' };
  const token = $('token').value;
  if (token) headers['Authorization'] = 'Bearer ' + token;
  try {
    const r = await fetch('/api/tags/' + encodeURIComponent(name), { method: 'PUT', headers, body: JSON.stringify({ value }) });
    const body = await r.json().catch(() => ({}));
    if (!r.ok) {
      showMessage('write of ' + name + ' refused (' + r.status + '): ' + (body.error || r.statusText), 'error');
      return;
    }
    showTag(body, true);
    showMessage(name + ' = ' + body.text, 'info');
  } catch (e) {
    showMessage('write of ' + name + ' failed: ' + e, 'error');
  }
}

// --- events -----------------------------------------------------------------
function showLive() {
  const live = $('live');
  if (state.streamUp === undefined) return;
  live.textContent = !state.streamUp ? 'reconnecting' : state.kernelOut ? 'kernel out of reach' : 'live';
  live.className = 'state ' + (state.streamUp && !state.kernelOut ? 'on' : 'off');
}
function connect() {
  const es = new EventSource('/api/events?pattern=*');
  es.onopen = () => {
    state.streamUp = true;
    showLive();
    // What changed while the stream was away.
    loadTags().catch(() => {});
  };
  es.onmessage = (ev) => {
    const e = JSON.parse(ev.data);
    const t = Object.assign({}, state.tags.get(e.name) || {}, e);
    showTag(t, true);
    addPoint(e.name, e.value, e.time);
  };
  es.addEventListener('lost', (ev) => showMessage(JSON.parse(ev.data).lost + ' changes were not shown (too many)', 'error'));
  // EventSource comes back by itself (the server asks for a retry after 1 s);
  // one the server refused (too many streams) is closed, and made anew.
  es.onerror = () => {
    state.streamUp = false;
    showLive();
    if (es.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  };
}

// --- plot -------------------------------------------------------------------
function togglePlot(name, on) {
  if (on) {
    const t = state.tags.get(name);
    const series = [];
    state.plotted.set(name, series);
    if (t && typeof t.value === 'number') series.push([Date.now(), t.value]);
  } else {
    state.plotted.delete(name);
  }
  drawPlot();
}
function addPoint(name, value, time) {
  const s = state.plotted.get(name);
  if (!s || typeof value !== 'number') return;
  s.push([time || Date.now(), value]);
}
function drawPlot() {
  const c = $('plot');
  const g = c.getContext('2d');
  const W = c.width, H = c.height, L = 60, R = 10, T = 10, B = 24;
  g.clearRect(0, 0, W, H);
  const now = Date.now();
  let lo = Infinity, hi = -Infinity, points = 0, first = now;
  for (const s of state.plotted.values()) {
    while (s.length > 1 && s[1][0] < now - HISTORY_MS) s.shift();
    if (s.length) first = Math.min(first, s[0][0]);
    for (const [, v] of s) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  }
  // The window grows with the history, from half a minute to five.
  const span = Math.min(HISTORY_MS, Math.max(30000, now - first));
  const from = now - span;
  g.strokeStyle = '#d8dce1';
  g.strokeRect(L, T, W - L - R, H - T - B);
  g.fillStyle = '#666';
  g.font = '11px sans-serif';
  for (let m = 0; m <= 5; m++) {
    const back = span * (5 - m) / 5 / 1000;
    const text = m === 5 ? 'now' : back >= 60 ? '-' + (back / 60).toFixed(1) + ' min' : '-' + back.toFixed(0) + ' s';
    g.fillText(text, L + (W - L - R) * m / 5 - (m === 5 ? 20 : 14), H - 8);
  }
  const legend = $('legend');
  legend.textContent = '';
  if (lo === Infinity) { c.dataset.points = '0'; return; }
  if (hi === lo) { hi += 1; lo -= 1; }
  g.fillText(String(+hi.toPrecision(6)), 4, T + 10);
  g.fillText(String(+lo.toPrecision(6)), 4, H - B);
  const x = (t) => L + (W - L - R) * (t - from) / span;
  const y = (v) => T + (H - T - B) * (1 - (v - lo) / (hi - lo));
  let i = 0;
  for (const [name, s] of state.plotted) {
    const color = COLORS[i++ % COLORS.length];
    g.strokeStyle = color;
    g.lineWidth = 1.5;
    g.beginPath();
    s.forEach(([t, v], k) => {
      // Steps: a value holds until the next change.
      if (k === 0) g.moveTo(x(Math.max(t, from)), y(v));
      else { g.lineTo(x(t), y(s[k - 1][1])); g.lineTo(x(t), y(v)); }
      points++;
    });
    if (s.length) g.lineTo(x(now), y(s[s.length - 1][1]));
    g.stroke();
    const span_ = document.createElement('span');
    span_.style.color = color;
    span_.textContent = '\u25A0 ' + name;
    legend.appendChild(span_);
  }
  c.dataset.points = String(points);
}

// --- blocks -----------------------------------------------------------------
const READ_MODES = ['plain', 'every read', 'compare'];
function tagText(o) {
  if (!o) return '';
  return Object.entries(o).map(([k, v]) => k + ' ' + v.tag + '=' + (v.value === null ? '?' : v.value)).join(', ');
}
async function loadBlocks() {
  const r = await fetch('/api/blocks');
  const body = await r.json();
  // The page's own server answers, but its kernel may not: said in the header.
  state.kernelOut = body.kernel_reachable === false;
  showLive();
  const tb = $('blocks').tBodies[0];
  tb.textContent = '';
  for (const b of body.blocks) {
    const tr = document.createElement('tr');
    tr.dataset.name = b.name;
    cell(tr, b.name);
    cell(tr, b.partner);
    cell(tr, b.block_tag);
    cell(tr, READ_MODES[b.read_mode] || String(b.read_mode));
    const st = b.status === null ? '' : b.status + ' ' + (b.status_text || '');
    cell(tr, st, b.status === 0 ? 'status ok' : b.status === null ? 'status' : 'status bad');
    cell(tr, tagText(b.done));
    cell(tr, tagText(b.sync));
    for (const k of ['reads', 'read_errors', 'writes', 'write_errors', 'receives']) {
      const td = cell(tr, String(b.counts[k]), 'num ' + k);
      if (b.last[k]) {
        const a = document.createElement('div');
        a.className = 'ago';
        a.textContent = ago(b.last[k]);
        td.appendChild(a);
      }
    }
    tb.appendChild(tr);
  }
}

// --- devices ----------------------------------------------------------------
async function loadDevices() {
  const body = await (await fetch('/api/devices')).json();
  const tb = $('devices').tBodies[0];
  tb.textContent = '';
  for (const d of body.devices) {
    const tr = document.createElement('tr');
    tr.dataset.name = d.name;
    cell(tr, d.name);
    cell(tr, d.kind);
    cell(tr, d.address);
    cell(tr, d.task);
    cell(tr, d.state, 'conn ' + (d.state === 'up' ? 'ok' : d.state === 'down' ? 'bad' : ''));
    cell(tr, d.last_ok ? ago(d.last_ok) : 'never', 'last');
    cell(tr, String(d.exchanges), 'num exchanges');
    cell(tr, String(d.errors), 'num errors');
    cell(tr, d.blocks.join(', '), 'blocks');
    tb.appendChild(tr);
  }
}

async function start() {
  try {
    const info = await (await fetch('/api/info')).json();
    state.writes = info.writes;
    $('kernel').textContent = 'kernel ' + info.kernel + ' \u00B7 ' + info.version;
    $('writes').textContent = info.writes ? 'writes allowed (token needed)' : 'read-only';
    $('token-label').hidden = !info.writes;
    for (const e of document.querySelectorAll('.write-col')) e.hidden = !info.writes;
  } catch (e) { /* the stream's reconnection shows the state */ }
  $('filter').addEventListener('input', applyFilter);
  await loadTags().catch(() => {});
  connect();
  loadBlocks().catch(() => {});
  loadDevices().catch(() => {});
  setInterval(() => { loadBlocks().catch(() => {}); loadDevices().catch(() => {}); }, 1000);
  setInterval(() => loadTags().catch(() => {}), TAGS_RELOAD_MS);
  setInterval(() => {
    drawPlot();
    for (const td of document.querySelectorAll('#tags td.time'))
      if (td.dataset.time) td.textContent = ago(Number(td.dataset.time));
  }, 500);
}
start();
)js";
