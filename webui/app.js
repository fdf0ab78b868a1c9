// The main window's page. It keeps no state of its own beyond view choices: it renders the
// last uiState the app pushed (window.ovOnState) or a binding returned, and every action
// calls a "go…" binding, a function the window defines that returns a promise.
(function () {
  'use strict';

  const $ = (sel, root) => (root || document).querySelector(sel);
  const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));

  let STATE = {
    connect: { busy: false }, code: '', version: '', status: {}, folders: [], devices: [],
    activity: {}, junk: [], settings: {}, events: [], update: {},
  };
  let screen = 'home';
  let gotState = false;
  const spark = []; // the last 64 live samples {i, o}
  let beat = '';
  // The connecting code being typed, kept outside the document so a re-render cannot lose it.
  let typedCode = '';
  let connecting = false; // a goConnectByCode call of ours is outstanding
  let pausing = false;    // the pause button waits for the next state

  const esc = (s) => String(s == null ? '' : s).replace(/[&<>"']/g,
    (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

  // ---- bindings ----------------------------------------------------------------------------

  // Calls a binding. The window resolves with the decoded JSON value; a text result that
  // still holds JSON is decoded here as well.
  function call(name, ...args) {
    const fn = window[name];
    if (typeof fn !== 'function') return Promise.reject(new Error(name + ' is not available'));
    let p;
    try { p = Promise.resolve(fn(...args)); } catch (e) { return Promise.reject(e); }
    return p.then((v) => {
      if (typeof v === 'string') { try { return JSON.parse(v); } catch (e) { return v; } }
      return v;
    });
  }

  // Calls a binding that returns a uiState and renders the result at once.
  function refresh(name, ...args) {
    return call(name, ...args).then((s) => {
      if (s && typeof s === 'object' && s.status) onState(s);
      return s;
    });
  }

  const errText = (e) => (e && e.message) || String(e || '');

  // ---- formatting --------------------------------------------------------------------------

  function fmtBytes(n) {
    n = Number(n) || 0;
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let u = 0;
    while (n >= 1024 && u < units.length - 1) { n /= 1024; u++; }
    if (u === 0) return Math.round(n) + ' B';
    return (n < 10 ? n.toFixed(1) : String(Math.round(n))) + ' ' + units[u];
  }
  const fmtRate = (r) => ((Number(r) || 0) < 1 ? '0 B/s' : fmtBytes(r) + '/s');

  function fmtAge(sec) {
    sec = Math.max(0, Math.floor(sec));
    if (sec < 60) return sec + 's';
    if (sec < 3600) return Math.floor(sec / 60) + 'm';
    if (sec < 86400) return Math.floor(sec / 3600) + 'h';
    return Math.floor(sec / 86400) + 'd';
  }
  const nowSec = () => Math.floor(Date.now() / 1000);
  function beatAge(lastBeat) {
    if (!lastBeat) return 'no handshake yet';
    return 'last handshake ' + fmtAge(nowSec() - lastBeat) + ' ago';
  }
  function autoOffText(at) {
    const left = (Number(at) || 0) - nowSec();
    if (!at || left <= 0) return '';
    if (left < 3600) return 'auto-off in ' + Math.max(1, Math.floor(left / 60)) + ' min';
    if (left < 86400) return 'auto-off in ' + Math.floor(left / 3600) + ' h';
    return 'auto-off in ' + Math.floor(left / 86400) + ' d';
  }
  const pad2 = (n) => String(n).padStart(2, '0');
  function clock(ms) {
    const d = new Date(ms);
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  }
  function timeLeft(expires, now) {
    if (!expires) return '';
    const left = expires - now;
    if (left <= 0) return 'expired';
    if (left > 365 * 86400) return 'kept';
    if (left < 3600) return Math.ceil(left / 60) + ' min left';
    if (left < 86400) return Math.floor(left / 3600) + ' h left';
    return Math.floor(left / 86400) + ' d left';
  }

  // ---- toast and transfer bar --------------------------------------------------------------

  let toastTimer = 0;
  function toast(msg) {
    const el = $('#toast');
    el.textContent = String(msg);
    el.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.hidden = true; }, 1700);
  }

  let xferEl = null;
  let xferTimer = 0;
  function transfer(p) {
    p = p || {};
    if (!xferEl) {
      xferEl = document.createElement('div');
      xferEl.className = 'xfer';
      xferEl.innerHTML = '<div class="xfer-top"><span class="xdots"><i></i><i></i><i></i></span>' +
        '<span class="label"></span><span class="pct"></span></div><div class="xfer-track"><div class="xfer-fill"></div></div>';
      document.body.appendChild(xferEl);
    }
    const total = Number(p.total) || 0;
    const frac = total <= 0 ? 0 : Math.min(1, (Number(p.sent) || 0) / total);
    const dots = $('.xdots', xferEl);
    dots.className = 'xdots ' + (p.done ? (p.ok ? 'ok' : 'bad') : 'busy');
    const tail = p.done ? (p.ok ? ' — done' : ' — failed') : '…';
    $('.label', xferEl).textContent = (p.dir === 'send' ? 'Sending ' : 'Receiving ') + (p.name || 'a file') + tail;
    $('.pct', xferEl).textContent = p.done ? '' : Math.round(frac * 100) + '%';
    $('.xfer-fill', xferEl).style.width = (frac * 100) + '%';
    xferEl.hidden = false;
    clearTimeout(xferTimer);
    if (p.done) xferTimer = setTimeout(() => { xferEl.hidden = true; }, 2500);
  }

  // ---- rendering ---------------------------------------------------------------------------

  function typingInField() {
    const a = document.activeElement;
    if (!a) return false;
    if (a.tagName === 'TEXTAREA') return true;
    if (a.tagName !== 'INPUT') return false;
    return !['checkbox', 'radio', 'date'].includes((a.type || '').toLowerCase());
  }

  // While the window is hidden nothing is drawn: pushes keep the state and the live buffers
  // current, and the screens are drawn once when the window shows again.
  let drawWhenShown = false;
  function onShown() {
    if (document.hidden || !drawWhenShown) return;
    drawWhenShown = false;
    render();
    drawSparks();
    if (screen === 'activity' && ACT) ACT.refresh();
  }

  function onState(s) {
    if (!s || typeof s !== 'object') return;
    STATE = s;
    if (!gotState) { gotState = true; splashStateIn(); }
    pausing = false;
    if (document.hidden) { drawWhenShown = true; return; }
    render();
  }

  function render() {
    if (typingInField()) return;
    applyTheme();
    renderStrip();
    renderHome();
    renderFolders();
    renderDevices();
    if (ACT) ACT.render();
    renderJunk();
    renderSettings();
    renderHelp();
  }

  function applyTheme() {
    const a = (STATE.settings && STATE.settings.appearance) || 'auto';
    document.documentElement.setAttribute('data-theme', a);
  }

  // "on", "paused" or "off"; older states carry only "clipPaused".
  function clipState() {
    if (STATE.clipState) return STATE.clipState;
    return STATE.clipPaused ? 'paused' : 'on';
  }
  const CLIP_TEXT = { on: 'Clipboard sharing on', paused: 'Clipboard sharing paused', off: 'Clipboard sharing off' };
  const toneClass = (t) => (t === 'ok' ? 'ok' : t === 'err' ? 'err' : 'warn');
  const devices = () => STATE.devices || [];

  function renderStrip() {
    $('#demo-chip').hidden = !STATE.demo;
    const pill = $('#clip-pill');
    pill.hidden = devices().length === 0;
    const cs = clipState();
    pill.textContent = CLIP_TEXT[cs] || CLIP_TEXT.on;
    pill.className = 'pill' + (cs === 'on' ? ' ok' : '');
    const st = STATE.status || {};
    const sp = $('#status-pill');
    sp.textContent = st.word || 'Starting…';
    sp.className = 'pill pill-status ' + toneClass(st.tone);
    $('#foot-dot').className = 'dot ' + toneClass(st.tone);
    $('#foot-line').textContent = st.line || '';
    $('#foot-version').textContent = STATE.version ? 'v' + STATE.version : '';
    $('#badge-folders').textContent = (STATE.folders || []).length;
    $('#badge-junk').textContent = (STATE.junk || []).length;
    $('#about-version').textContent = STATE.version ? 'Version ' + STATE.version : '';
    $('#splash-version').textContent = STATE.version ? 'Version ' + STATE.version : '';
  }

  function toggleClip() { refresh('goSetClipOn', clipState() !== 'on').catch((e) => toast(errText(e))); }

  function pauseButton() {
    const paused = !!(STATE.status && STATE.status.paused);
    const label = paused ? 'Resume sharing' : 'Pause sharing';
    return '<button class="btn" data-act="pause"' + (pausing ? ' disabled' : '') + '>' +
      (pausing ? '<span class="spinner"></span> ' : '') + label + '</button>';
  }

  function pendingCards() {
    return (STATE.pending || []).map((p) =>
      '<div class="card pending"><h2>Confirm ' + esc(p.name || 'a new device') + '</h2>' +
      '<p class="muted">Check that your Mac shows the same Tunnel Code, then confirm.</p>' +
      '<div class="big-code">' + esc(p.confirm) + '</div>' +
      '<div class="actions"><button class="btn primary" data-act="confirm-pair" data-id="' + esc(p.id) + '">Codes match — Confirm</button>' +
      '<button class="btn danger" data-act="reject-pair" data-id="' + esc(p.id) + '">They don’t match — Reject</button></div></div>').join('');
  }

  function rateLine() {
    const a = STATE.activity || {};
    return '↓ ' + fmtRate(a.rateIn) + '  ·  ↑ ' + fmtRate(a.rateOut);
  }

  function activityCard() {
    return '<div class="card"><div class="head-row"><h2>Activity</h2><span class="spacer"></span>' +
      '<span class="rate-line" data-rate-line>' + esc(rateLine()) + '</span></div>' +
      '<canvas class="spark" data-spark></canvas></div>';
  }

  function connectionCard() {
    const st = STATE.status || {};
    const devs = devices();
    if (st.connected) {
      const d = devs.find((x) => x.connected) || devs[0] || {};
      const auto = autoOffText(STATE.autoDisconnect);
      return '<div class="card"><div class="head-row"><span class="dot ok"></span><h2>' +
        (d.paused ? 'Paused on ' : 'Connected to ') + esc(d.name || 'your Mac') + '</h2></div>' +
        '<div class="kv two"><span>Where</span><span>' + (d.overLAN ? 'Local network' : 'Internet') + '</span>' +
        '<span>Path</span><span>' + (d.relayed ? 'Relayed' : 'Direct') + '</span>' +
        '<span>IP</span><span class="selectable">' + esc(d.ip || '—') + '</span>' +
        '<span>Transport</span><span>' + esc(d.transport || '—') + '</span>' +
        '<span>Heartbeat</span><span>' + esc(beatAge(d.lastBeat)) + (auto ? ' · ' + esc(auto) : '') + '</span>' +
        '<span>Totals</span><span>↓ ' + fmtBytes(d.totalIn) + ' received · ↑ ' + fmtBytes(d.totalOut) + ' sent</span></div>' +
        '<div class="actions">' + pauseButton() + '</div></div>';
    }
    if (st.paused) {
      return '<div class="card"><div class="head-row"><span class="dot"></span><h2>Sharing is paused</h2></div>' +
        '<p class="muted">' + esc(st.summary || '') + '</p><div class="actions">' + pauseButton() + '</div></div>';
    }
    if (st.pairingOpen) {
      return '<div class="card"><div class="head-row"><span class="dot"></span><h2>Ready to connect</h2></div>' +
        '<p class="muted">Enter this connecting code in Orvella on your Mac.</p>' +
        '<div class="big-code" id="home-code">' + esc(STATE.code) + '</div>' +
        '<div class="actions"><button class="btn primary" data-act="copy-code">Copy code</button>' +
        '<button class="btn" data-act="rotate-code">New code</button>' +
        '<button class="btn" data-act="close-pairing">Stop accepting</button>' + pauseButton() + '</div>' +
        (STATE.demo ? '<div class="warn-text">Demo mode shows made-up data, but this code is real: a Mac that enters it really connects.</div>' : '') +
        '</div>';
    }
    return '<div class="card"><div class="head-row"><span class="dot off"></span><h2>Not connected</h2></div>' +
      '<p class="muted">' + esc(st.summary || 'Open to Connect, then enter the code in Orvella on your Mac.') + '</p>' +
      '<div class="actions"><button class="btn primary" data-act="open-pairing">Open to Connect</button>' + pauseButton() + '</div></div>';
  }

  function clipHint(cs) {
    if (cs === 'off') return 'Nothing you copy is shared. Turn it on to share with your Mac.';
    if (cs === 'paused') return 'Paused: nothing is sent or accepted until you resume.';
    return 'What you copy here can be pasted on your Mac, and the other way round.';
  }

  function renderHome() {
    const st = STATE.status || {};
    const u = STATE.update || {};
    let h = '';
    if (STATE.demo) {
      h += '<div class="card banner warn"><h2>Demo mode</h2><p>The devices, folders and scraps shown are made up. Turn demo mode off in Settings.</p></div>';
    }
    if (u.available) {
      h += '<div class="card banner"><h2>Update available — ' + esc(u.latest || '') + '</h2>' +
        '<p class="muted">' + (u.source === 'mac' ? 'Your paired Mac has a newer OV Pylon.' : 'Found by the update check.') + '</p>' +
        (u.notes ? '<p>' + esc(u.notes) + '</p>' : '') +
        '<div class="actions"><button class="btn primary" data-act="get-update">Get the update</button></div></div>';
    }
    h += pendingCards();
    h += connectionCard();
    const folders = STATE.folders || [];
    const names = folders.slice(0, 4).map((f) => esc(f.name)).join(', ') +
      (folders.length > 4 ? ' +' + (folders.length - 4) + ' more' : '');
    let second = '<div class="card"><h2>' + folders.length + ' ' + (folders.length === 1 ? 'folder' : 'folders') + ' shared</h2>' +
      '<div class="names">' + (names || 'No folder yet.') + '</div>' +
      '<div class="actions"><button class="btn" data-act="add-folder">Add folder</button></div></div>';
    if (st.connected) {
      const cs = clipState();
      second += '<div class="card"><div class="head-row"><h2>Clipboard</h2><span class="spacer"></span>' +
        '<label class="switch"><input type="checkbox" data-act="clip-switch"' + (cs === 'on' ? ' checked' : '') + '><span></span></label></div>' +
        '<p class="muted">' + esc(clipHint(cs)) + '</p></div>';
    }
    h += '<div class="grid2 home-grid">' + second + '</div>';
    h += activityCard();
    $('#screen-home').innerHTML = h;
    drawSparks();
  }

  function renderFolders() {
    const folders = STATE.folders || [];
    $('#folder-list').innerHTML = folders.length ? folders.map((f) =>
      '<div class="row"><div class="grow"><div><b>' + esc(f.name) + '</b></div><div class="folder-path">' + esc(f.path) + '</div></div>' +
      '<label class="switch small"><input type="checkbox" data-act="folder-rw" data-id="' + esc(f.id) + '"' + (f.rw ? ' checked' : '') + '><span></span>' +
      (f.rw ? 'Read-write' : 'Read-only') + '</label>' +
      '<button class="btn small danger" data-act="remove-folder" data-id="' + esc(f.id) + '">Remove</button></div>').join('')
      : '<div class="empty">No shared folders yet. Add one so your Mac can reach it.</div>';
  }

  function deviceCard(d) {
    const tag = d.connected ? (d.paused ? 'Paused' : 'Connected') : 'Offline';
    const tone = d.connected ? (d.paused ? '' : 'ok') : 'off';
    let kv = '<span>Where</span><span>' + (d.overLAN ? 'Local network' : 'Internet') + (d.ip ? ' · <span class="selectable">' + esc(d.ip) + '</span>' : '') + '</span>';
    if (d.connected) {
      kv += '<span>Path</span><span>' + (d.relayed ? 'Relayed' : 'Direct') + '</span>' +
        '<span>Connection</span><span>' + esc(d.transport || '—') + '</span>' +
        '<span>Heartbeat</span><span>' + esc(beatAge(d.lastBeat)) + '</span>';
    }
    if (d.version) kv += '<span>Orvella</span><span>' + esc(d.version) + '</span>';
    kv += '<span>Tunnel Code</span><span>' + esc(d.confirm || '—') + '</span>';
    return '<div class="card device"><div class="head-row"><span class="dot ' + tone + '"></span><h2>' + esc(d.name || 'Mac') + '</h2>' +
      '<span class="pill ' + (tone === 'ok' ? 'ok' : tone === '' ? 'warn' : '') + '">' + tag + '</span></div>' +
      '<div class="kv two">' + kv + '</div>' +
      '<label class="switch"><input type="checkbox" data-act="clip-share" data-id="' + esc(d.id) + '"' + (d.clipShare ? ' checked' : '') + '><span></span>Share my clipboard with this Mac</label>' +
      '<div class="actions">' +
      (d.connected ? '<button class="btn" data-act="disconnect" data-id="' + esc(d.id) + '">Disconnect</button>'
        : '<button class="btn" data-act="reconnect">Reconnect</button>') +
      '<button class="btn danger" data-act="forget" data-id="' + esc(d.id) + '">Forget…</button></div></div>';
  }

  function renderDevices() {
    const devs = devices();
    let h = pendingCards();
    h += devs.length ? devs.map(deviceCard).join('')
      : '<div class="card"><div class="empty">No paired devices yet. Open to Connect on Home, or connect with your Mac’s code below.</div></div>';
    if (devs.some((d) => d.connected)) h += activityCard();
    $('#device-list').innerHTML = h;
    drawSparks();
    renderConnect();
  }

  // ---- Connect a device --------------------------------------------------------------------

  const cleanCode = (s) => String(s).toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 12);
  const groupCode = (c) => c.replace(/(.{4})(?=.)/g, '$1-');

  function codeHint(n) {
    if (n === 0) return '';
    if (n === 12) return 'Ready to connect.';
    const left = 12 - n;
    return left + ' more character' + (left === 1 ? '' : 's') + ' to go.';
  }

  const jobBusy = () => connecting || !!(STATE.connect && STATE.connect.busy);

  function renderConnect() {
    const input = $('#code-input');
    if (document.activeElement !== input && input.value !== groupCode(typedCode)) input.value = groupCode(typedCode);
    const btn = $('#connect-btn');
    const busy = jobBusy();
    btn.textContent = busy ? 'Connecting…' : 'Connect';
    btn.disabled = busy || typedCode.length !== 12;
    if (!connecting) {
      const c = STATE.connect || {};
      $('#connect-error').textContent = !c.busy && c.error ? c.error : '';
      if (!c.busy) $('#code-hint').textContent = codeHint(typedCode.length);
    }
  }

  function onCodeInput(e) {
    const el = e.target;
    const caret = el.selectionStart == null ? el.value.length : el.selectionStart;
    const sig = el.value.slice(0, caret).replace(/[^A-Za-z0-9]/g, '').length;
    typedCode = cleanCode(el.value);
    el.value = groupCode(typedCode);
    const n = Math.min(sig, typedCode.length);
    const pos = Math.min(n + Math.floor(n / 4), el.value.length);
    el.setSelectionRange(pos, pos);
    $('#code-hint').textContent = codeHint(typedCode.length);
    $('#connect-error').textContent = '';
    $('#connect-btn').disabled = jobBusy() || typedCode.length !== 12;
  }

  function connectNow() {
    if (jobBusy()) return;
    const hint = $('#code-hint');
    if (typedCode.length !== 12) {
      hint.textContent = 'Enter the full 12-character code shown on your Mac (XXXX-XXXX-XXXX).';
      return;
    }
    const grouped = groupCode(typedCode);
    $('#code-input').value = grouped;
    connecting = true;
    const btn = $('#connect-btn');
    btn.textContent = 'Connecting…';
    btn.disabled = true;
    hint.textContent = 'Connecting… this can take up to a minute.';
    $('#connect-error').textContent = '';
    call('goConnectByCode', grouped).then((s) => {
      connecting = false;
      if (s && s.status) onState(s);
      if (!(STATE.connect && STATE.connect.busy)) renderConnect();
    }, (e) => {
      connecting = false;
      btn.textContent = 'Connect';
      btn.disabled = typedCode.length !== 12;
      hint.textContent = errText(e);
    });
  }

  // ---- Junk Yard ---------------------------------------------------------------------------

  // Line icons drawn here rather than taken from a font, which may lack the symbols.
  const svg = (d) => '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="' + d + '"/></svg>';
  const ICON = {
    text: svg('M5 5h14M5 10h14M5 15h9'),
    image: svg('M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15 9.5a1.5 1.5 0 1 0 0 .01'),
    files: svg('M3 6h6l2 2h10v11H3z'),
    copy: svg('M8 8h11v12H8zM5 16V4h11'),
    view: svg('M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6'),
    trash: svg('M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13'),
  };
  const KIND_ICON = { text: ICON.text, image: ICON.image, files: ICON.files };
  let junkClickTimer = 0;

  function xferDots(x) {
    if (!x) return '';
    const cls = x === 'sent' ? 'ok' : x === 'sending' ? 'busy' : (x === 'failed' || x === 'shadow') ? 'bad' : '';
    return '<span class="xdots ' + cls + '" title="' + esc(x) + '"><i></i><i></i><i></i></span>';
  }

  function renderJunk() {
    const items = STATE.junk || [];
    const sel = $('#junk-origin');
    const origins = Array.from(new Set(items.map((j) => j.origin).filter(Boolean))).sort();
    const keep = sel.value;
    sel.innerHTML = '<option value="">All sources</option>' + origins.map((o) => '<option>' + esc(o) + '</option>').join('');
    sel.value = origins.includes(keep) ? keep : '';
    const s = STATE.settings || {};
    $('#junk-capture').checked = !s.captureOff;
    $('#junk-share').checked = !s.shareOff;
    renderJunkGrid();
  }

  function renderJunkGrid() {
    const q = $('#junk-search').value.trim().toLowerCase();
    const origin = $('#junk-origin').value;
    const items = (STATE.junk || []).filter((j) => (!origin || j.origin === origin) &&
      (!q || (String(j.preview || '') + ' ' + String(j.origin || '')).toLowerCase().includes(q)));
    const now = nowSec();
    $('#junk-grid').innerHTML = items.length ? items.map((j) =>
      '<div class="scrap" data-id="' + esc(j.id) + '">' +
      '<div class="scrap-head"><span class="kind">' + (KIND_ICON[j.kind] || ICON.text) + '</span><span class="origin">' + esc(j.origin) + '</span>' +
      xferDots(j.xfer) + '<span class="tleft" data-exp="' + (Number(j.expires) || 0) + '">' + esc(timeLeft(j.expires, now)) + '</span></div>' +
      '<div class="scrap-body">' + (j.thumb ? '<img src="' + esc(j.thumb) + '" alt="">' : esc(j.preview)) + '</div>' +
      (j.xfer === 'shadow' ? '<div class="shadow-hint">Click to receive the large file</div>' : '') +
      '<div class="scrap-tools"><button data-junk="copy" title="Copy">' + ICON.copy + '</button>' +
      '<button data-junk="view" title="Look at it">' + ICON.view + '</button>' +
      '<button data-junk="delete" title="Delete">' + ICON.trash + '</button></div></div>').join('')
      : '<div class="empty">' + ((STATE.junk || []).length ? 'Nothing matches.' : 'Nothing here yet. What you copy shows up here.') + '</div>';
  }

  function junkCopy(id) {
    call('goJunkCopy', id).then(() => toast('Copied — paste it anywhere'), (e) => toast(errText(e)));
  }
  function junkDelete(id) {
    refresh('goJunkDelete', id).then(() => toast('Deleted'), (e) => toast(errText(e)));
  }

  function openPreview(id) {
    call('goJunkDetail', id).then((d) => {
      d = d || {};
      const body = $('#preview-body');
      let h = '';
      if (d.kind === 'image') h = '<img src="' + esc(d.thumb || d.preview || '') + '" alt="">';
      else if (d.kind === 'files') {
        h = (d.files || []).map((f) => '<div class="file-row"><span>' + esc(f.name) + '</span><span class="muted">' +
          (f.dir ? 'Folder' : fmtBytes(f.size)) + '</span></div>').join('') || esc(d.preview || '');
      } else h = esc(d.text || d.preview || '');
      body.innerHTML = h;
      $('#preview-title').textContent = d.origin ? 'From ' + d.origin : 'Scrap';
      $('#preview-actions').innerHTML = '<button class="btn" data-pv="copy">Copy</button>' +
        (d.kind === 'files' || d.kind === 'image' ? '<button class="btn" data-pv="open">Open</button>' : '') +
        '<button class="btn danger" data-pv="delete">Delete</button><button class="btn primary" data-pv="close">Close</button>';
      $('#preview').dataset.id = id;
      $('#preview').hidden = false;
    }, (e) => toast(errText(e)));
  }

  // ---- Settings ----------------------------------------------------------------------------

  function settingsFromControls() {
    const s = Object.assign({}, STATE.settings || {});
    $$('#screen-settings [data-set]').forEach((el) => {
      const k = el.dataset.set;
      if (el.type === 'checkbox') s[k] = el.hasAttribute('data-inv') ? !el.checked : el.checked;
      else s[k] = el.hasAttribute('data-num') ? Number(el.value) : el.value;
    });
    return s;
  }

  function renderSettings() {
    const s = STATE.settings || {};
    $$('#screen-settings [data-set]').forEach((el) => {
      const k = el.dataset.set;
      if (el.type === 'checkbox') el.checked = el.hasAttribute('data-inv') ? !s[k] : !!s[k];
      else if (k === 'ttlHours') el.value = String(s.ttlHours > 0 ? s.ttlHours : 24);
      else if (k === 'keepConnectedMin') el.value = String(s.keepConnectedMin || 0);
      else if (k === 'appearance') el.value = s.appearance || 'auto';
      else el.value = s[k] == null ? '' : String(s[k]);
    });
    $('#set-startup').checked = !!STATE.startup;
    $('#set-demo').checked = !!STATE.demo;
  }

  function confirmBox(title, text, yes) {
    return new Promise((resolve) => {
      $('#confirm-title').textContent = title;
      $('#confirm-text').textContent = text;
      $('#confirm-yes').textContent = yes;
      const box = $('#confirm');
      box.hidden = false;
      const done = (v) => { box.hidden = true; box.onclose = null; resolve(v); };
      $('#confirm-yes').onclick = () => done(true);
      $('#confirm-no').onclick = () => done(false);
      box.onclose = () => done(false);
    });
  }

  function askDemo(on) {
    const text = on
      ? 'OV Pylon restarts into demo mode with made-up devices, folders and scraps. Your real connecting code is still shown, and a Mac that enters it really connects.'
      : 'OV Pylon makes a new connecting code at once and restarts with your own devices and folders.';
    confirmBox(on ? 'Turn on demo mode?' : 'Turn off demo mode?', text, on ? 'Restart in demo mode' : 'Turn off and restart')
      .then((yes) => { if (yes) call('goSetDemoMode', on).catch((e) => toast(errText(e))); });
  }

  function renderHelp() {}

  // ---- Live figures ------------------------------------------------------------------------

  function drawSparks() {
    $$('canvas[data-spark]').forEach((c) => drawSpark(c));
  }

  function drawSpark(c) {
    const ctx = fitCanvas(c);
    if (!ctx) return;
    const w = c.clientWidth, h = c.clientHeight;
    const pal = palette();
    let max = 1;
    spark.forEach((p) => { max = Math.max(max, p.i, p.o); });
    const x = (k) => (spark.length < 2 ? 0 : (k / (spark.length - 1)) * w);
    const y = (v) => h - 2 - (v / max) * (h - 6);
    if (spark.length < 2) return;
    ctx.beginPath();
    spark.forEach((p, k) => (k ? ctx.lineTo(x(k), y(p.i)) : ctx.moveTo(x(k), y(p.i))));
    ctx.lineTo(w, h); ctx.lineTo(0, h); ctx.closePath();
    ctx.fillStyle = alpha(pal.recv, 0.18); ctx.fill();
    line(ctx, spark.map((p, k) => [x(k), y(p.i)]), pal.recv, 1.6);
    line(ctx, spark.map((p, k) => [x(k), y(p.o)]), pal.sent, 1.6);
  }

  function onLive(p) {
    if (!p || typeof p !== 'object') return;
    if (p.activity) STATE.activity = p.activity;
    const a = STATE.activity || {};
    spark.push({ i: Number(a.rateIn) || 0, o: Number(a.rateOut) || 0 });
    while (spark.length > 64) spark.shift();
    if (typeof p.beat === 'string') beat = p.beat;
    if (ACT) ACT.onLive(p);
    if (document.hidden) { drawWhenShown = true; return; }
    renderStrip();
    if (screen === 'activity' && ACT) ACT.refresh();
    if (screen === 'home' || screen === 'devices') {
      $$('[data-rate-line]').forEach((el) => { el.textContent = rateLine(); });
      drawSparks();
    }
  }

  // ---- canvas helpers (shared with the Activity screen) ------------------------------------

  function palette() {
    const cs = getComputedStyle(document.documentElement);
    const v = (n) => cs.getPropertyValue(n).trim();
    return { recv: v('--accent'), sent: v('--ok'), scraps: v('--purple'), files: v('--orange'),
      grid: v('--grid'), label: v('--muted'), text: v('--text') };
  }
  function alpha(color, a) {
    const m = /^#([0-9a-f]{6})$/i.exec(color);
    if (!m) return color;
    const n = parseInt(m[1], 16);
    return 'rgba(' + (n >> 16) + ',' + ((n >> 8) & 255) + ',' + (n & 255) + ',' + a + ')';
  }
  function fitCanvas(c) {
    const w = c.clientWidth, h = c.clientHeight;
    if (!w || !h) return null;
    const r = window.devicePixelRatio || 1;
    if (c.width !== Math.round(w * r) || c.height !== Math.round(h * r)) { c.width = Math.round(w * r); c.height = Math.round(h * r); }
    const ctx = c.getContext('2d');
    ctx.setTransform(r, 0, 0, r, 0, 0);
    ctx.clearRect(0, 0, w, h);
    return ctx;
  }
  function line(ctx, pts, color, width) {
    if (pts.length < 2) return;
    ctx.beginPath();
    pts.forEach(([x, y], k) => (k ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
    ctx.strokeStyle = color; ctx.lineWidth = width; ctx.lineJoin = 'round'; ctx.stroke();
  }

  // ---- screens, clicks and keys ------------------------------------------------------------

  const TABS = ['home', 'folders', 'devices', 'activity', 'junk', 'settings', 'help'];

  function show(name) {
    screen = name;
    $$('#tabs > button').forEach((b) => b.classList.toggle('active', b.dataset.tab === name));
    $$('.screen').forEach((s) => s.classList.toggle('active', s.id === 'screen-' + name));
    if (name === 'activity' && ACT) ACT.render();
    if (name === 'home' || name === 'devices') drawSparks();
  }

  const ACTIONS = {
    'pause': () => { pausing = true; render(); refresh('goTogglePause').catch((e) => { pausing = false; render(); toast(errText(e)); }); },
    'copy-code': () => call('goCopyCode').then(() => toast('Code copied — enter it on your Mac'), (e) => toast(errText(e))),
    'rotate-code': () => refresh('goRotateCode').then(() => toast('New connecting code'), (e) => toast(errText(e))),
    'open-pairing': () => refresh('goOpenPairing', true).catch((e) => toast(errText(e))),
    'close-pairing': () => refresh('goOpenPairing', false).catch((e) => toast(errText(e))),
    'confirm-pair': (el) => refresh('goConfirmPair', el.dataset.id).then(() => toast('Device confirmed'), (e) => toast(errText(e))),
    'reject-pair': (el) => refresh('goRejectPair', el.dataset.id).then(() => toast('Device rejected'), (e) => toast(errText(e))),
    'get-update': () => call('goOpenURL', (STATE.update || {}).url || '').catch(() => {}),
    'add-folder': () => refresh('goAddFolder', false).catch((e) => toast(errText(e))),
    'add-folder-rw': () => refresh('goAddFolder', true).catch((e) => toast(errText(e))),
    'remove-folder': (el) => refresh('goRemoveFolder', el.dataset.id).catch((e) => toast(errText(e))),
    'disconnect': (el) => refresh('goDisconnect', el.dataset.id).catch((e) => toast(errText(e))),
    'reconnect': () => { toast('Reconnecting…'); refresh('goReconnect').catch((e) => toast(errText(e))); },
    'forget': (el) => {
      const d = devices().find((x) => x.id === el.dataset.id) || {};
      confirmBox('Forget ' + (d.name || 'this Mac') + '?', 'It will need the connecting code to pair again.', 'Forget')
        .then((yes) => { if (yes) refresh('goForget', el.dataset.id).catch((e) => toast(errText(e))); });
    },
    'junk-clear': () => refresh('goJunkClear').catch((e) => toast(errText(e))),
    'check-update': (el) => {
      const label = el.textContent;
      el.disabled = true; el.innerHTML = '<span class="spinner"></span> ' + esc(label);
      setTimeout(() => { el.disabled = false; el.textContent = label; }, 2500);
      refresh('goCheckUpdate').catch((e) => toast(errText(e)));
    },
    'update-dmg': () => call('goUpdateFromDMG').catch((e) => toast('Update failed: ' + errText(e))),
    'restart': () => { closePower(); call('goRestart').catch((e) => toast(errText(e))); },
    'quit': () => { closePower(); call('goQuit').catch((e) => toast(errText(e))); },
    'site': () => call('goOpenURL', 'https://orvella.example/pylon').catch(() => {}),
    'legal': () => { if (typeof window.ovShowLegal === 'function') window.ovShowLegal(); },
    'about': () => showAbout(),
    'about-close': () => { $('#about').hidden = true; },
  };

  function showAbout() { $('#about').hidden = false; }
  function closePower() { $('#power-menu').hidden = true; }

  function onClick(e) {
    const t = e.target;
    const tab = t.closest('#tabs > button[data-tab]');
    if (tab) { show(tab.dataset.tab); return; }
    if (t.closest('#power-btn')) { $('#power-menu').hidden = !$('#power-menu').hidden; return; }
    if (!t.closest('#power-menu')) closePower();
    if (t.closest('#clip-pill')) { toggleClip(); return; }
    const url = t.closest('[data-url]');
    if (url) { e.preventDefault(); call('goOpenURL', url.dataset.url).catch(() => {}); return; }
    const pv = t.closest('[data-pv]');
    if (pv) { previewAction(pv.dataset.pv); return; }
    const jt = t.closest('[data-junk]');
    if (jt) {
      clearTimeout(junkClickTimer);
      const id = jt.closest('.scrap').dataset.id;
      if (jt.dataset.junk === 'copy') junkCopy(id);
      else if (jt.dataset.junk === 'view') openPreview(id);
      else junkDelete(id);
      return;
    }
    const scrap = t.closest('.scrap');
    if (scrap) {
      // A double-click opens the preview instead, so the copy waits a moment.
      clearTimeout(junkClickTimer);
      const id = scrap.dataset.id;
      junkClickTimer = setTimeout(() => junkCopy(id), 220);
      return;
    }
    if (t.id === 'about' || t.id === 'preview') { t.hidden = true; return; }
    const act = t.closest('[data-act]');
    if (act && act.tagName !== 'INPUT' && ACTIONS[act.dataset.act]) {
      if (act.tagName === 'A') e.preventDefault();
      ACTIONS[act.dataset.act](act);
    }
  }

  function previewAction(what) {
    const box = $('#preview');
    const id = box.dataset.id;
    if (what === 'copy') junkCopy(id);
    else if (what === 'open') call('goJunkOpen', id).catch((e) => toast(errText(e)));
    else if (what === 'delete') { junkDelete(id); box.hidden = true; }
    else box.hidden = true;
  }

  function onChange(e) {
    const t = e.target;
    if (t.matches('[data-act="clip-switch"]')) { t.checked = clipState() === 'on'; toggleClip(); return; }
    if (t.matches('[data-act="folder-rw"]')) { refresh('goSetFolderRW', t.dataset.id, t.checked).catch((x) => toast(errText(x))); return; }
    if (t.matches('[data-act="clip-share"]')) { refresh('goSetClipShare', t.dataset.id, t.checked).catch((x) => toast(errText(x))); return; }
    if (t.closest('#screen-settings [data-set]')) { refresh('goSetSettings', settingsFromControls()).catch((x) => toast(errText(x))); return; }
    if (t.id === 'set-startup') {
      call('goSetStartup', t.checked).catch((x) => { t.checked = !t.checked; toast(errText(x)); });
      return;
    }
    if (t.id === 'set-demo') { const on = t.checked; t.checked = !!STATE.demo; askDemo(on); return; }
    if (t.id === 'junk-capture' || t.id === 'junk-share') {
      const s = Object.assign({}, STATE.settings || {});
      s[t.id === 'junk-capture' ? 'captureOff' : 'shareOff'] = !t.checked;
      refresh('goSetSettings', s).catch((x) => toast(errText(x)));
      return;
    }
    if (t.id === 'junk-origin') renderJunkGrid();
  }

  function onKey(e) {
    if (e.key === 'Escape') {
      if (typeof window.ovLegalEscape === 'function' && window.ovLegalEscape()) return;
      if (!$('#power-menu').hidden) { closePower(); return; }
      if (!$('#preview').hidden) { $('#preview').hidden = true; return; }
      if (!$('#confirm').hidden) { $('#confirm').onclose(); return; }
      if (!$('#about').hidden) { $('#about').hidden = true; return; }
      call('goHide').catch(() => {});
      return;
    }
    if (e.target && e.target.id === 'code-input' && e.key === 'Enter') { e.preventDefault(); connectNow(); return; }
    if (!e.ctrlKey) return;
    const k = e.key.toLowerCase();
    if (/^[1-7]$/.test(e.key)) { e.preventDefault(); show(TABS[Number(e.key) - 1]); }
    else if (k === 'f' && !e.shiftKey) { e.preventDefault(); show('junk'); $('#junk-search').focus(); }
    else if (k === 'c' && e.shiftKey) { e.preventDefault(); ACTIONS['copy-code'](); }
    else if (k === 'n' && !e.shiftKey) { e.preventDefault(); ACTIONS['rotate-code'](); }
  }

  // ---- splash ------------------------------------------------------------------------------

  const loadedAt = Date.now();
  let splashGone = false;
  function hideSplash() {
    if (splashGone) return;
    splashGone = true;
    const el = $('#splash');
    el.classList.add('fade');
    setTimeout(() => { el.hidden = true; }, 400);
  }
  function splashStateIn() { setTimeout(hideSplash, Math.max(0, 1400 - (Date.now() - loadedAt))); }

  // ---- wiring ------------------------------------------------------------------------------

  document.addEventListener('visibilitychange', onShown);
  window.ovOnState = onState;
  window.ovLive = onLive;
  window.ovToast = toast;
  window.ovTransfer = transfer;
  window.ovShowAbout = showAbout;

  // Shared with the Activity screen below and with the legal script.
  const UI = { $, $$, esc, call, toast, fmtBytes, fmtRate, beatAge, clock, palette, alpha, fitCanvas, line,
    state: () => STATE, beat: () => beat, screen: () => screen, timeLeft, cleanCode, groupCode, codeHint };
  window.ovUI = UI;
  let ACT = null;

  document.addEventListener('DOMContentLoaded', () => {
    ACT = window.ovActivity ? window.ovActivity(UI) : null;
    document.addEventListener('click', onClick);
    document.addEventListener('change', onChange);
    document.addEventListener('keydown', onKey);
    document.addEventListener('dblclick', (e) => {
      const scrap = e.target.closest('.scrap');
      if (!scrap || e.target.closest('[data-junk]')) return;
      clearTimeout(junkClickTimer);
      openPreview(scrap.dataset.id);
    });
    document.addEventListener('contextmenu', (e) => {
      const scrap = e.target.closest('.scrap');
      if (!scrap) return;
      e.preventDefault();
      clearTimeout(junkClickTimer);
      junkDelete(scrap.dataset.id);
    });
    $('#code-input').addEventListener('input', onCodeInput);
    $('#connect-btn').addEventListener('click', connectNow);
    $('#junk-search').addEventListener('input', renderJunkGrid);
    window.addEventListener('resize', () => { drawSparks(); if (ACT && screen === 'activity') ACT.refresh(); });
    // The time left of each scrap counts down each second while the window shows; a hidden
    // window keeps no timer of its own.
    let ticker = 0;
    const tick = () => {
      const now = nowSec();
      $$('#junk-grid .tleft').forEach((el) => { el.textContent = timeLeft(Number(el.dataset.exp), now); });
    };
    const syncTicker = () => {
      if (document.hidden) { clearInterval(ticker); ticker = 0; } else if (!ticker) { tick(); ticker = setInterval(tick, 1000); }
    };
    document.addEventListener('visibilitychange', syncTicker);
    syncTicker();
    setTimeout(hideSplash, 6000);
    render();
    call('goGetState').then((s) => { if (s && s.status) onState(s); }, () => {});
  });
})();

// The Activity screen: live buffers per scope, the day history, three charts and the log.
(function () {
  'use strict';

  const MAX_SAMPLES = 600;
  const MIN_VISIBLE = 0.04;
  const ZOOM_STEP = 1.2;
  const MAX_LOG_ROWS = 120;
  const PAD = { l: 62, r: 12, t: 10, b: 22 };

  // Rounds up to 1, 2 or 5 times a power of ten.
  function niceCeil(v) {
    if (!(v > 0)) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(v)));
    for (const m of [1, 2, 5, 10]) if (m * p >= v * (1 - 1e-12)) return m * p;
    return 10 * p;
  }

  // Keeps at most `target` points: consecutive buckets of ceil(n / target) samples, each
  // one point at its middle sample's time with the bucket's largest values, so spikes stay.
  function downsample(pts, target) {
    target = Math.max(2, Math.floor(target));
    if (pts.length <= target) return pts;
    const size = Math.ceil(pts.length / target);
    const out = [];
    for (let k = 0; k < pts.length; k += size) {
      const b = pts.slice(k, k + size);
      let i = -Infinity, o = -Infinity;
      b.forEach((p) => { i = Math.max(i, p.i); o = Math.max(o, p.o); });
      out.push({ t: b[Math.floor(b.length / 2)].t, i, o });
    }
    return out;
  }

  // The visible slice [from, to) of n samples for a zoom factor and pan fraction.
  function visibleRange(n, zoom, pan) {
    if (n < 2 || zoom <= 1) return [0, n];
    const frac = 1 / zoom;
    let from = Math.floor(pan * n);
    let to = Math.ceil((pan + frac) * n);
    from = Math.max(0, Math.min(from, n - 2));
    to = Math.max(from + 2, Math.min(to, n));
    return [from, to];
  }

  // Zooms by one wheel step around the fraction `at` (0..1) of the plot; returns {zoom, pan}.
  function zoomAt(zoom, pan, at, zoomIn) {
    const frac = 1 / zoom;
    const anchor = pan + at * frac;
    const next = Math.min(1, Math.max(MIN_VISIBLE, zoomIn ? frac / ZOOM_STEP : frac * ZOOM_STEP));
    const p = Math.min(1 - next, Math.max(0, anchor - at * next));
    return { zoom: 1 / next, pan: next >= 1 ? 0 : p };
  }

  // Running sums of rate × time step, per direction; the first sample adds nothing.
  function runningTotals(pts) {
    let si = 0, so = 0;
    return pts.map((p, k) => {
      if (k > 0) {
        const dt = (p.t - pts[k - 1].t) / 1000;
        si += p.i * dt; so += p.o * dt;
      }
      return { t: p.t, i: si, o: so };
    });
  }

  function localDayBounds(dateText) {
    const [y, m, d] = dateText.split('-').map(Number);
    const from = new Date(y, m - 1, d, 0, 0, 0).getTime() / 1000;
    const to = new Date(y, m - 1, d, 23, 59, 59).getTime() / 1000;
    return [Math.floor(from), Math.floor(to)];
  }
  function dateText(ms) {
    const d = new Date(ms);
    return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  }

  window.ovActivity = function (UI) {
    const { $, $$, esc, call } = UI;
    const buffers = { all: [] };
    const view = { scope: 'all', range: 60, day: '', daySamples: [], zoom: 1, pan: 0, hover: -1, drag: null };
    let plotted = []; // the throughput chart's points, for hover

    function push(key, t, i, o) {
      const b = buffers[key] || (buffers[key] = []);
      b.push({ t, i: Number(i) || 0, o: Number(o) || 0 });
      if (b.length > MAX_SAMPLES) b.splice(0, b.length - MAX_SAMPLES);
    }

    function onLive(p) {
      const t = Date.now();
      const a = p.activity || {};
      push('all', t, a.rateIn, a.rateOut);
      if (Array.isArray(p.devRates)) p.devRates.forEach((d) => push(d.id, t, d.rateIn, d.rateOut));
    }

    const devices = () => UI.state().devices || [];
    const resetView = () => { view.zoom = 1; view.pan = 0; view.hover = -1; view.drag = null; };

    function windowed() {
      if (view.day) return view.daySamples;
      const b = buffers[view.scope] || [];
      if (!view.range) return b.slice();
      const since = Date.now() - view.range * 1000;
      return b.filter((s) => s.t >= since);
    }

    function renderToolbar() {
      const sel = $('#act-scope');
      const devs = devices();
      if (view.scope !== 'all' && !devs.some((d) => d.id === view.scope)) { view.scope = 'all'; resetView(); }
      sel.innerHTML = '<option value="all">All devices</option>' +
        devs.map((d) => '<option value="' + esc(d.id) + '">' + esc(d.name || 'Mac') + '</option>').join('');
      sel.value = view.scope;
      const day = $('#act-day');
      const hs = Number(UI.state().historyStart) || 0;
      day.min = hs ? dateText(hs * 1000) : '';
      day.max = dateText(Date.now());
      if (day.value !== view.day) day.value = view.day;
      $('#act-live').hidden = !view.day;
      $$('#act-range button').forEach((b) => {
        b.classList.toggle('active', Number(b.dataset.range) === view.range);
        b.disabled = !!view.day;
      });
    }

    function scopeFigures() {
      const st = UI.state();
      if (view.scope === 'all') {
        const a = st.activity || {};
        const n = devices().filter((d) => d.connected).length;
        const b = UI.beat();
        return {
          tone: n ? 'ok' : 'off',
          head: (n ? n + ' device' + (n === 1 ? '' : 's') + ' connected' : 'No device connected') + (b ? ' · ' + b : ''),
          a, version: '',
        };
      }
      const d = devices().find((x) => x.id === view.scope) || {};
      const head = d.connected ? (d.paused ? 'Paused — link warm' : 'Connected') + ' · ' + UI.beatAge(d.lastBeat) : 'Offline';
      return { tone: d.connected ? (d.paused ? '' : 'ok') : 'off', head, a: d, version: d.version || '' };
    }

    function renderStatus() {
      const f = scopeFigures();
      const a = f.a || {};
      const busy = (Number(a.rateIn) || 0) > 1024 || (Number(a.rateOut) || 0) > 1024;
      $('#act-status').innerHTML =
        '<div class="head-row"><span class="dot ' + f.tone + (busy ? ' pulse' : '') + '"></span><h2>' + esc(f.head) + '</h2>' +
        (f.version ? '<span class="spacer"></span><span class="muted small">Orvella ' + esc(f.version) + '</span>' : '') + '</div>' +
        '<div class="figures">' +
        '<div class="fig"><div class="v in">' + UI.fmtRate(a.rateIn) + '</div><div class="l">receiving now</div></div>' +
        '<div class="fig"><div class="v out">' + UI.fmtRate(a.rateOut) + '</div><div class="l">sending now</div></div>' +
        '<div class="fig"><div class="v">' + UI.fmtBytes(a.totalIn) + '</div><div class="l">received in all</div></div>' +
        '<div class="fig"><div class="v">' + UI.fmtBytes(a.totalOut) + '</div><div class="l">sent in all</div></div></div>';
    }

    function emptyText(ctx, w, h, text, pal) {
      ctx.fillStyle = pal.label; ctx.font = '13px system-ui, sans-serif'; ctx.textAlign = 'center';
      ctx.fillText(text, w / 2, h / 2);
    }

    function axes(ctx, w, h, max, fmt, pal) {
      ctx.font = '11px system-ui, sans-serif'; ctx.textAlign = 'right'; ctx.textBaseline = 'middle';
      for (let k = 0; k <= 4; k++) {
        const y = PAD.t + (h - PAD.t - PAD.b) * (1 - k / 4);
        ctx.strokeStyle = pal.grid; ctx.lineWidth = 1;
        ctx.beginPath(); ctx.moveTo(PAD.l, Math.round(y) + 0.5); ctx.lineTo(w - PAD.r, Math.round(y) + 0.5); ctx.stroke();
        ctx.fillStyle = pal.label; ctx.fillText(fmt((max * k) / 4), PAD.l - 6, y);
      }
      ctx.textBaseline = 'alphabetic';
    }

    // Draws a received/sent line chart of `pts`; returns the plotted points with x positions.
    function lineChart(canvas, pts, fmt, hover) {
      const ctx = UI.fitCanvas(canvas);
      if (!ctx) return [];
      const pal = UI.palette();
      const w = canvas.clientWidth, h = canvas.clientHeight;
      const plotW = w - PAD.l - PAD.r, plotH = h - PAD.t - PAD.b;
      const shown = downsample(pts, plotW / 3);
      canvas.dataset.points = String(shown.length);
      let top = 1;
      shown.forEach((p) => { top = Math.max(top, p.i, p.o); });
      const max = niceCeil(top);
      if (shown.length < 2) {
        emptyText(ctx, w, h, view.day ? 'No data for this day' : 'Waiting for traffic…', pal);
        return [];
      }
      axes(ctx, w, h, max, fmt, pal);
      const t0 = shown[0].t, t1 = shown[shown.length - 1].t;
      const x = (t) => PAD.l + (t1 === t0 ? 0 : ((t - t0) / (t1 - t0)) * plotW);
      const y = (v) => PAD.t + plotH * (1 - v / max);
      ctx.fillStyle = pal.label; ctx.textAlign = 'center'; ctx.font = '11px system-ui, sans-serif';
      // As many time labels as fit with room between them (five at most), and none that
      // repeats the one before it when the window spans only a few seconds.
      // The end labels are aligned to the edges, so the first gap must hold one and a half.
      const room = 1.5 * ctx.measureText('00:00:00').width + 16;
      const n = Math.max(2, Math.min(5, Math.floor(plotW / room) + 1));
      let last = '';
      for (let k = 0; k < n; k++) {
        const t = t0 + ((t1 - t0) * k) / (n - 1);
        const label = UI.clock(t);
        if (label === last) continue;
        last = label;
        ctx.textAlign = k === 0 ? 'left' : k === n - 1 ? 'right' : 'center';
        ctx.fillText(label, x(t), h - 6);
      }
      const recv = shown.map((p) => [x(p.t), y(p.i)]);
      ctx.beginPath();
      recv.forEach(([px, py], k) => (k ? ctx.lineTo(px, py) : ctx.moveTo(px, py)));
      ctx.lineTo(recv[recv.length - 1][0], PAD.t + plotH); ctx.lineTo(recv[0][0], PAD.t + plotH); ctx.closePath();
      ctx.fillStyle = UI.alpha(pal.recv, 0.15); ctx.fill();
      UI.line(ctx, recv, pal.recv, 1.8);
      UI.line(ctx, shown.map((p) => [x(p.t), y(p.o)]), pal.sent, 1.8);
      if (hover >= 0 && hover < shown.length) {
        const p = shown[hover];
        ctx.save(); ctx.setLineDash([4, 3]); ctx.strokeStyle = pal.label; ctx.lineWidth = 1;
        ctx.beginPath(); ctx.moveTo(x(p.t), PAD.t); ctx.lineTo(x(p.t), PAD.t + plotH); ctx.stroke(); ctx.restore();
        [[p.i, pal.recv], [p.o, pal.sent]].forEach(([v, c]) => {
          ctx.beginPath(); ctx.arc(x(p.t), y(v), 3.5, 0, Math.PI * 2); ctx.fillStyle = c; ctx.fill();
        });
      }
      return shown.map((p) => Object.assign({ x: x(p.t) }, p));
    }

    function scopeEvents() {
      const evs = UI.state().events || [];
      return evs.filter((e) => view.scope === 'all' || !e.peer || e.peer === view.scope);
    }
    function inDay(e) {
      if (!view.day) return true;
      const [from, to] = localDayBounds(view.day);
      return e.time >= from && e.time <= to;
    }

    function itemsChart() {
      const canvas = $('#chart-items');
      const ctx = UI.fitCanvas(canvas);
      let evs = scopeEvents().filter((e) => e.kind === 'received' || e.kind === 'sent').filter(inDay);
      if (!view.day && view.range) {
        const since = Date.now() / 1000 - view.range;
        evs = evs.filter((e) => e.time >= since);
      }
      let scraps = 0, files = 0;
      evs.forEach((e) => { if (e.category === 'files') files += Number(e.fileCount) || 1; else scraps += 1; });
      $('#ro-items').textContent = scraps + ' scraps · ' + files + ' files';
      if (!ctx) return;
      const pal = UI.palette();
      const w = canvas.clientWidth, h = canvas.clientHeight;
      if (!evs.length) { emptyText(ctx, w, h, 'No transfers in this window yet.', pal); return; }
      const times = evs.map((e) => e.time);
      const first = Math.min(...times), last = Math.max(...times);
      const width = Math.max(1, (last - first) / 10);
      const buckets = Array.from({ length: 10 }, (_, k) => ({ t: first + k * width, s: 0, f: 0 }));
      evs.forEach((e) => {
        const b = buckets[Math.min(9, Math.floor((e.time - first) / width))];
        if (e.category === 'files') b.f += Number(e.fileCount) || 1; else b.s += 1;
      });
      const bars = buckets.filter((b) => b.s + b.f > 0);
      const max = Math.max(1, ...bars.map((b) => b.s + b.f));
      // Counts are whole: steps that fall between two counts keep their line, not a label.
      axes(ctx, w, h, max, (v) => (Number.isInteger(v) ? String(v) : ''), pal);
      const plotW = w - PAD.l - PAD.r, plotH = h - PAD.t - PAD.b;
      const slot = plotW / 10;
      const bw = Math.max(4, Math.min(28, slot * 0.6));
      const y = (v) => (plotH * v) / max;
      const labelAt = new Set([0, 1, 2, 3].map((k) => Math.round((k * (bars.length - 1)) / 3)));
      ctx.font = '11px system-ui, sans-serif'; ctx.textAlign = 'center';
      bars.forEach((b, n) => {
        const k = buckets.indexOf(b);
        const cx = PAD.l + slot * (k + 0.5);
        const base = PAD.t + plotH;
        ctx.fillStyle = pal.scraps; ctx.fillRect(cx - bw / 2, base - y(b.s), bw, y(b.s));
        ctx.fillStyle = pal.files; ctx.fillRect(cx - bw / 2, base - y(b.s) - y(b.f), bw, y(b.f));
        if (labelAt.has(n)) {
          ctx.fillStyle = pal.label;
          ctx.fillText(UI.clock(b.t * 1000), cx, h - 6);
        }
      });
    }

    function renderCharts() {
      const data = windowed();
      const [from, to] = visibleRange(data.length, view.zoom, view.pan);
      const slice = data.slice(from, to);
      plotted = lineChart($('#chart-rate'), slice, UI.fmtRate, view.hover);
      const totals = runningTotals(data);
      lineChart($('#chart-total'), totals.slice(from, to), UI.fmtBytes, -1);
      const last = totals[totals.length - 1] || { i: 0, o: 0 };
      $('#ro-total').textContent = '↓ ' + UI.fmtBytes(last.i) + ' · ↑ ' + UI.fmtBytes(last.o);
      const ro = $('#ro-rate');
      if (view.hover >= 0 && plotted[view.hover]) {
        const p = plotted[view.hover];
        ro.textContent = '↓ ' + UI.fmtRate(p.i) + ' · ↑ ' + UI.fmtRate(p.o) + ' · ' + Math.max(0, Math.round((Date.now() - p.t) / 1000)) + 's ago';
      } else {
        const a = scopeFigures().a || {};
        ro.textContent = 'now ↓ ' + UI.fmtRate(a.rateIn) + ' · ↑ ' + UI.fmtRate(a.rateOut);
      }
      itemsChart();
    }

    const ICON = { received: '↓', sent: '↑', connected: '●', disconnected: '○', paused: '❚❚', resumed: '▶' };

    function renderLog() {
      const q = $('#log-filter').value.trim().toLowerCase();
      const rows = scopeEvents().filter(inDay).filter((e) => !q ||
        [e.text, e.name, UI.clock(e.time * 1000)].join(' ').toLowerCase().includes(q));
      const n = rows.length;
      $('#log-count').textContent = n ? n + ' ' + (n === 1 ? 'event' : 'events') + (n > MAX_LOG_ROWS ? ' · showing ' + MAX_LOG_ROWS : '') : '';
      $('#log-rows').innerHTML = n ? rows.slice(0, MAX_LOG_ROWS).map((e) =>
        '<div class="log-row"><span class="ic ' + esc(ICON[e.kind] ? e.kind : '') + '">' + (ICON[e.kind] || '·') + '</span>' +
        '<span>' + esc(e.text) + (e.peer && e.name ? ' — ' + esc(e.name) : '') + '</span>' +
        '<span class="t">' + UI.clock(e.time * 1000) + '</span></div>').join('')
        : '<div class="empty">' + (q ? 'No matching events.' : 'No activity yet. Transfers, connections, and pauses appear here.') + '</div>';
    }

    function render() {
      renderToolbar();
      if (UI.screen() !== 'activity') return;
      renderStatus(); renderCharts(); renderLog();
    }
    function refresh() {
      if (UI.screen() !== 'activity') return;
      renderStatus(); renderCharts(); renderLog();
    }

    function fetchDay() {
      const day = view.day;
      const [from, to] = localDayBounds(day);
      return call('goActivityHistory', view.scope, from, to).then((r) => (Array.isArray(r) ? r : []), () => [])
        .then((samples) => {
          if (view.day !== day) return;
          view.daySamples = samples.map((s) => ({ t: s.t * 1000, i: Number(s.i) || 0, o: Number(s.o) || 0 }));
          refresh();
        });
    }

    function setDay(d) {
      view.day = d || '';
      view.daySamples = [];
      resetView();
      render();
      if (view.day) fetchDay();
    }

    function plotFraction(canvas, clientX) {
      const r = canvas.getBoundingClientRect();
      const plotW = r.width - PAD.l - PAD.r;
      return { at: Math.min(1, Math.max(0, (clientX - r.left - PAD.l) / plotW)), plotW, x: clientX - r.left };
    }

    function wire() {
      $('#act-scope').addEventListener('change', (e) => {
        view.scope = e.target.value; resetView();
        if (view.day) { view.daySamples = []; fetchDay(); }
        refresh();
      });
      $('#act-day').addEventListener('change', (e) => {
        const v = e.target.value;
        if (v && ((e.target.min && v < e.target.min) || v > e.target.max)) { e.target.value = view.day; return; }
        setDay(v);
      });
      $('#act-live').addEventListener('click', () => setDay(''));
      $('#act-range').addEventListener('click', (e) => {
        const b = e.target.closest('button[data-range]');
        if (!b || view.day) return;
        view.range = Number(b.dataset.range); resetView(); render();
      });
      $('#log-filter').addEventListener('input', renderLog);
      ['#chart-rate', '#chart-total'].forEach((sel) => {
        const c = $(sel);
        c.addEventListener('wheel', (e) => {
          e.preventDefault();
          if (windowed().length < 2) return;
          const z = zoomAt(view.zoom, view.pan, plotFraction(c, e.clientX).at, e.deltaY < 0);
          view.zoom = z.zoom; view.pan = z.pan; view.hover = -1;
          refresh();
        }, { passive: false });
        c.addEventListener('mousedown', (e) => {
          if (view.zoom <= 1) return;
          view.drag = { x: e.clientX, pan: view.pan, plotW: plotFraction(c, e.clientX).plotW };
        });
      });
      window.addEventListener('mousemove', (e) => {
        if (!view.drag) return;
        const frac = 1 / view.zoom;
        const dx = (e.clientX - view.drag.x) / view.drag.plotW;
        view.pan = Math.min(1 - frac, Math.max(0, view.drag.pan - dx * frac));
        refresh();
      });
      window.addEventListener('mouseup', () => { view.drag = null; });
      const rate = $('#chart-rate');
      rate.addEventListener('mousemove', (e) => {
        if (view.drag || plotted.length < 2) return;
        const x = plotFraction(rate, e.clientX).x;
        let best = 0;
        plotted.forEach((p, k) => { if (Math.abs(p.x - x) < Math.abs(plotted[best].x - x)) best = k; });
        if (best !== view.hover) { view.hover = best; refresh(); }
      });
      rate.addEventListener('mouseleave', () => { if (view.hover !== -1) { view.hover = -1; refresh(); } });
    }
    wire();

    // Pure pieces, reachable for tests and the console.
    window.ovChart = { niceCeil, downsample, visibleRange, zoomAt, runningTotals, view, buffers };
    return { render, refresh, onLive };
  };
})();
