// The user console: sign-in card, segment list, live machine table, invitations,
// joining commands and their dialogs. Everything shown is built with el(), which
// only ever sets text and attributes, so names and notes that come from machines
// can never become markup. The machine table is built once per segment and then
// updated cell by cell from the refresh loop, keyed by machine id.
(function () {
  'use strict';

  const t = (key, vars) => i18n.t(key, vars);
  const $ = (id) => document.getElementById(id);
  // Names inside a sentence are isolated, so right-to-left marks in a name
  // cannot reorder the sentence around it.
  const iso = (value) => '\u2068' + String(value == null ? '' : value) + '\u2069';
  const REFRESH_MS = 5000;
  const TOAST_MS = 4000;
  const COLOR_RE = /^#[0-9a-f]{6}$/;
  const SWATCHES = ['#f85149', '#d29922', '#3fb950', '#4da3ff', '#38bdf8', '#a78bfa', '#f472b6', '#64748b'];
  const SORT_KEYS = ['name', 'platform', 'lastSeen', 'traffic'];
  const PREF_DEFAULTS = {
    showPutty: true, allowPasswordOut: false, showTerminal: true, showUpdate: true,
    noteFirst: false, showSys: false, showMac: false, showTag: true,
  };

  // ---------------------------------------------------------------- elements

  // Elements come from the shared builder (dom.js): text and attributes only, never markup.
  const { el, append, clear, fill, showNotice } = window.orbDom;
  function show(node, visible) { node.classList.toggle('hidden', !visible); }
  function button(label, onClick, cls, attrs) {
    return el('button', Object.assign({ type: 'button', class: 'btn ' + (cls || ''), onclick: onClick }, attrs || {}), label);
  }
  const ICONS = {
    bell: 'M8 1.5a4 4 0 0 0-4 4v2.6L2.6 10.6A.6.6 0 0 0 3.1 11.5h9.8a.6.6 0 0 0 .5-.9L12 8.1V5.5a4 4 0 0 0-4-4zM6.3 12.6a1.8 1.8 0 0 0 3.4 0z',
    copy: 'M5 1.5h7.5A1.5 1.5 0 0 1 14 3v8.5a1.5 1.5 0 0 1-1.5 1.5H12V11.5h.5V3H5v.5H3.5V3A1.5 1.5 0 0 1 5 1.5zM3 5h6.5A1.5 1.5 0 0 1 11 6.5V13a1.5 1.5 0 0 1-1.5 1.5H3A1.5 1.5 0 0 1 1.5 13V6.5A1.5 1.5 0 0 1 3 5zm0 1.5V13h6.5V6.5z',
    mail: 'M2 3.5h12a1 1 0 0 1 1 1v7a1 1 0 0 1-1 1H2a1 1 0 0 1-1-1v-7a1 1 0 0 1 1-1zm.4 1.4v.3L8 8.7l5.6-3.5v-.3zm0 1.9v4.6h11.2V6.8L8 10.3z',
  };
  function icon(name, title) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', title);
    const tip = document.createElementNS(ns, 'title');
    tip.textContent = title;
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', ICONS[name]);
    svg.append(tip, path);
    return svg;
  }
  function iconButton(glyph, title, onClick, cls) {
    return el('button', { type: 'button', class: 'icon-btn ' + (cls || ''), title, 'aria-label': title, onclick: onClick }, glyph);
  }

  // ---------------------------------------------------------------- state

  const state = {
    view: 'segments',
    segments: [],
    selected: null,
    nodes: [],
    invites: [],
    downloads: null,
    build: null,
    email: '',
    publicUrl: '',
    allowRegistration: true,
    mailConfigured: false,
    prefs: Object.assign({}, PREF_DEFAULTS),
    nodeFilter: '',
    sort: { key: 'name', dir: 1 },
    dragging: null,
    draggingSegment: null,
    timer: null,
    registering: false,
    shown: false,  // the application (not the sign-in card) is on screen
  };

  function loadSort() {
    try {
      const saved = JSON.parse(localStorage.getItem('orblat.sort'));
      if (saved && SORT_KEYS.includes(saved.key) && (saved.dir === 1 || saved.dir === -1)) {
        return { key: saved.key, dir: saved.dir };
      }
    } catch (e) { /* unreadable or refused storage: defaults */ }
    return { key: 'name', dir: 1 };
  }
  function saveSort() {
    try { localStorage.setItem('orblat.sort', JSON.stringify(state.sort)); } catch (e) { /* ignored */ }
  }

  function applySession(s) {
    state.email = s.email || '';
    state.publicUrl = s.publicUrl || '';
    state.allowRegistration = s.allowRegistration !== false;
    state.mailConfigured = s.mailConfigured === true;
    state.build = { version: s.version || '', build: s.build || '', buildTime: s.buildTime || '' };
    for (const key of Object.keys(PREF_DEFAULTS)) {
      state.prefs[key] = typeof s[key] === 'boolean' ? s[key] : PREF_DEFAULTS[key];
    }
  }
  const serverAddress = () => (state.publicUrl || location.origin).replace(/\/+$/, '');
  const selectedSegment = () => state.segments.find((s) => s.id === state.selected) || null;
  const findNode = (id) => state.nodes.find((n) => n.id === id) || null;

  // ---------------------------------------------------------------- formats

  const locale = () => (i18n.lang === 'ru' ? 'ru-RU' : 'en-GB');
  const now = () => Math.floor(Date.now() / 1000);

  // Building a date format is costly; one per language serves every row.
  let timeFormat = null, timeFormatLang = '';
  function fmtTime(ts) {
    if (!ts) return '—';
    if (now() - ts < 60) return i18n.lang === 'ru' ? 'только что' : 'just now';
    if (!timeFormat || timeFormatLang !== i18n.lang) {
      timeFormat = new Intl.DateTimeFormat(locale(), { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
      timeFormatLang = i18n.lang;
    }
    return timeFormat.format(new Date(ts * 1000));
  }
  function fmtDuration(seconds) {
    seconds = Math.max(0, Math.floor(seconds));
    const parts = [[86400, 'unit.d'], [3600, 'unit.h'], [60, 'unit.m'], [1, 'unit.s']];
    for (let i = 0; i < parts.length; i++) {
      const [size, unit] = parts[i];
      if (seconds >= size || size === 1) {
        const first = Math.floor(seconds / size);
        let text = first + ' ' + t(unit);
        if (i + 1 < parts.length) {
          const [size2, unit2] = parts[i + 1];
          const second = Math.floor((seconds % size) / size2);
          if (second > 0) text += ' ' + second + ' ' + t(unit2);
        }
        return text;
      }
    }
    return '0 ' + t('unit.s');
  }
  function fmtBytes(n) {
    n = Number(n) || 0;
    if (n <= 0) return '0';
    const units = ['unit.b', 'unit.kb', 'unit.mb', 'unit.gb', 'unit.tb'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    if (i > 0 && Number(n.toFixed(1)) >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(1)) + ' ' + t(units[i]);
  }
  function fmtRate(n) { return fmtBytes(n) + t('unit.persec'); }
  function cmpVersion(a, b) {
    const pa = String(a || '').split('.'), pb = String(b || '').split('.');
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
      const x = parseInt(pa[i], 10) || 0, y = parseInt(pb[i], 10) || 0;
      if (x !== y) return x < y ? -1 : 1;
    }
    return 0;
  }
  function publishedVersion() {
    let best = '';
    for (const d of state.downloads || []) {
      const m = /(\d+\.\d+\.\d+)/.exec(d.name || '');
      if (m && (!best || cmpVersion(m[1], best) > 0)) best = m[1];
    }
    return best;
  }
  function newestVersion() {
    let best = publishedVersion();
    for (const n of state.nodes) if (n.version && (!best || cmpVersion(n.version, best) > 0)) best = n.version;
    return best;
  }
  const nodeState = (n) => (n.state === 'pending' ? 'pending' : n.state === 'blocked' ? 'blocked' : n.online ? 'online' : 'offline');
  const heading = (n) => (state.prefs.noteFirst && n.note ? n.note : n.name);
  const subText = (n) => (state.prefs.noteFirst && n.note ? n.name : n.note || '');

  // ---------------------------------------------------------------- notices

  function toast(message, kind) {
    const box = $('toasts');
    // A server that stays silent fails every refresh; one notice is enough.
    for (const old of box.children) if (old.textContent === message) return;
    const item = el('div', { class: 'toast ' + (kind || ''), role: kind === 'bad' ? 'alert' : 'status' }, message);
    showNotice(box, item, TOAST_MS);
  }
  function fail(err) {
    if (err && err.status === 401) { showLogin(); return; }
    toast((err && err.message) || t('error.generic'), 'bad');
  }
  async function attempt(fn, goodMessage) {
    try {
      await fn();
      if (goodMessage) toast(goodMessage, 'good');
      refresh();
      return true;
    } catch (err) {
      fail(err);
      return false;
    }
  }

  // ---------------------------------------------------------------- clipboard

  async function copyText(text) {
    try {
      if (!navigator.clipboard || !window.isSecureContext) return false;
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      return false;
    }
  }
  function selectNode(node) {
    const range = document.createRange();
    range.selectNodeContents(node);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }
  function manualCopyDialog(title, text) {
    const field = el('input', { type: 'text', readonly: true, value: text, class: 'mono' });
    openModal({ title, body: [field], buttons: [{ label: t('action.close'), primary: true }] });
    field.focus();
    field.select();
  }
  // Copy buttons in the corner of every command block.
  function addCopyButtons(root) {
    for (const pre of root.querySelectorAll('pre.cmd')) {
      if (pre.parentElement && pre.parentElement.classList.contains('cmd-wrap')) continue;
      const wrap = el('div', { class: 'cmd-wrap' });
      pre.replaceWith(wrap);
      const btn = el('button', { type: 'button', class: 'icon-btn copy-cmd', title: t('action.copy') }, t('action.copy'));
      btn.addEventListener('click', async () => {
        const text = pre.textContent.replace(/^\n+/, '').replace(/\s+$/, '');
        if (await copyText(text)) {
          btn.textContent = '✓ ' + t('action.copied');
          btn.classList.add('done');
          setTimeout(() => { btn.textContent = t('action.copy'); btn.classList.remove('done'); }, 1600);
        } else {
          selectNode(pre);
          toast(t('copy.manual'), 'bad');
        }
      });
      wrap.append(pre, btn);
    }
  }

  // ---------------------------------------------------------------- dialogs

  let modalClose = null;
  let modalReturnFocus = null;
  let modalHooks = [];
  const modalOpen = () => modalClose !== null;

  // openModal({title, body, buttons:[{label, primary, danger, onClick(close, dialog)}], onClose, wide})
  function openModal(opts) {
    if (modalOpen()) closeModal();
    closeMenu();
    const modal = $('modal');
    const errorLine = el('p', { class: 'error modal-error', role: 'alert' });
    const foot = el('div', { class: 'modal-foot' });
    const dialog = { modal, errorLine, setError: (m) => { errorLine.textContent = m || ''; }, buttons: [] };
    for (const b of opts.buttons || []) {
      const btn = el('button', {
        type: 'button',
        class: 'btn' + (b.primary ? ' primary' : '') + (b.danger ? ' danger' : '') + (b.apart ? ' apart' : ''),
      }, b.label);
      btn.addEventListener('click', async () => {
        if (!b.onClick) { closeModal(); return; }
        btn.disabled = true;
        try { await b.onClick(closeModal, dialog); } finally { btn.disabled = false; }
      });
      if (b.primary) dialog.primary = btn;
      if (b.danger && !b.apart && !dialog.danger) dialog.danger = btn;
      dialog.buttons.push(btn);
      foot.appendChild(btn);
    }
    modal.className = 'modal' + (opts.wide ? ' wide' : '') + (opts.className ? ' ' + opts.className : '');
    fill(modal,
      el('div', { class: 'modal-head' },
        el('h3', { id: 'modal-title' }, opts.title || ''),
        iconButton('×', t('action.close'), () => closeModal(), 'modal-x')),
      el('div', { class: 'modal-body' }, opts.body || []),
      errorLine,
      (opts.buttons || []).length ? foot : null);
    modalReturnFocus = document.activeElement;
    modalClose = opts.onClose || (() => {});
    show($('modal-backdrop'), true);
    i18n.apply(modal);
    const first = modal.querySelector('.modal-body input:not([type=hidden]):not([readonly]), .modal-body select, .modal-body textarea')
      || dialog.primary || modal.querySelector('.modal-foot button');
    if (first) first.focus();
    return dialog;
  }
  function closeModal() {
    if (!modalOpen()) return;
    const onClose = modalClose;
    const hooks = modalHooks;
    modalClose = null;
    modalHooks = [];
    show($('modal-backdrop'), false);
    // A running terminal or bulk update ends with its dialog.
    for (const fn of [onClose, ...hooks, () => window.orbTerminal && window.orbTerminal.close(),
      () => window.orbTools && window.orbTools.closeUpdate()]) {
      try { fn(); } catch (e) { /* a closing hook never blocks closing */ }
    }
    clear($('modal'));
    const box = $('node-filter');
    if (box) box.value = state.nodeFilter;
    if (modalReturnFocus && document.contains(modalReturnFocus)) modalReturnFocus.focus();
    modalReturnFocus = null;
  }
  function modalKeydown(ev) {
    const modal = $('modal');
    if (ev.key === 'Tab') {
      const items = [...modal.querySelectorAll('button, input, select, textarea, a[href]')]
        .filter((x) => !x.disabled && x.offsetParent !== null);
      if (!items.length) return;
      const first = items[0], last = items[items.length - 1];
      if (ev.shiftKey && document.activeElement === first) { last.focus(); ev.preventDefault(); }
      else if (!ev.shiftKey && document.activeElement === last) { first.focus(); ev.preventDefault(); }
      else if (!modal.contains(document.activeElement)) { first.focus(); ev.preventDefault(); }
    } else if (ev.key === 'Enter') {
      const target = ev.target;
      if (target.tagName === 'INPUT' && ['text', 'password', 'number', 'email'].includes(target.type) && !target.form) {
        const btn = modal.querySelector('.modal-foot .btn.primary, .orb-buttons .btn.primary')
          || modal.querySelector('.modal-foot .btn.danger:not(.apart), .orb-buttons .btn.danger');
        if (btn && !btn.disabled) { ev.preventDefault(); btn.click(); }
      }
    }
  }

  function field(labelKey, input, hintKey) {
    return el('label', { class: 'field' },
      el('span', null, t(labelKey)), input, hintKey ? el('small', { class: 'hint' }, t(hintKey)) : null);
  }
  function check(labelKey, input, hintKey) {
    return el('label', { class: 'check' }, input,
      el('span', null, t(labelKey), hintKey ? el('small', { class: 'hint' }, t(hintKey)) : null));
  }

  // confirmDialog resolves true on yes, false on no or Escape.
  function confirmDialog({ title, message, yes, danger, arm }) {
    return new Promise((resolve) => {
      let answered = false;
      const done = (value) => { if (!answered) { answered = true; resolve(value); } };
      const armBox = arm ? el('input', { type: 'checkbox' }) : null;
      const dialog = openModal({
        title,
        body: [el('p', null, message), arm ? check(null, armBox) : null],
        buttons: [
          { label: t('action.no'), onClick: (close) => { done(false); close(); } },
          {
            label: yes || t('action.yes'), primary: !danger, danger: !!danger,
            onClick: (close) => { done(true); close(); },
          },
        ],
        onClose: () => done(false),
      });
      if (arm) {
        armBox.nextSibling.textContent = arm;
        const confirmBtn = dialog.buttons[1];
        confirmBtn.disabled = true;
        armBox.addEventListener('change', () => { confirmBtn.disabled = !armBox.checked; });
      }
    });
  }

  // ---------------------------------------------------------------- menu

  function openMenu(x, y, items) {
    const menu = $('menu');
    fill(menu, items);
    show(menu, true);
    const w = menu.offsetWidth, h = menu.offsetHeight;
    menu.style.left = Math.max(4, Math.min(x, window.innerWidth - w - 4)) + 'px';
    menu.style.top = Math.max(4, Math.min(y, window.innerHeight - h - 4)) + 'px';
    const first = menu.querySelector('button');
    if (first) first.focus();
  }
  function closeMenu() { const m = $('menu'); if (!m.classList.contains('hidden')) { show(m, false); clear(m); } }
  function menuItem(label, onClick, extra) {
    return el('button', Object.assign({ type: 'button', class: 'menu-item', role: 'menuitem', onclick: () => { closeMenu(); onClick(); } }, extra || {}), label);
  }

  // ---------------------------------------------------------------- sign-in

  function showLogin() {
    stopTimer();
    state.shown = false;
    if (modalOpen()) closeModal();
    closeMenu();
    show($('app'), false);
    show($('login'), true);
    state.registering = false;
    $('login-password').value = '';
    drawLogin();
    $('login-email').focus();
  }
  function drawLogin() {
    const reg = state.registering;
    const canRegister = state.allowRegistration && state.mailConfigured;
    if (!canRegister) state.registering = false;
    $('login-hint').textContent = t(state.registering ? 'login.register.hint' : 'login.hint');
    $('login-submit').textContent = t(state.registering ? 'login.register.submit' : 'login.submit');
    $('login-switch').textContent = t(state.registering ? 'login.haveaccount' : 'login.register');
    $('login-password').setAttribute('autocomplete', reg ? 'new-password' : 'current-password');
    show($('login-switch'), canRegister);
    show($('login-resend'), state.mailConfigured);
    show($('login-forgot'), !state.registering);
  }
  function loginMessage(error, note) {
    $('login-error').textContent = error || '';
    $('login-note').textContent = note || '';
  }
  async function submitLogin(ev) {
    ev.preventDefault();
    const email = $('login-email').value.trim();
    const password = $('login-password').value;
    loginMessage('', '');
    const submit = $('login-submit');
    submit.disabled = true;
    try {
      if (state.registering) {
        if (password.length < 8) { loginMessage(t('password.short')); return; }
        try {
          const answer = await api.register(email, password);
          state.registering = false;
          $('login-password').value = '';
          drawLogin();
          loginMessage('', t('login.registered', { email: (answer && answer.email) || email }));
        } catch (err) {
          loginMessage(err.message);
        }
        return;
      }
      try {
        await api.login(email, password);
      } catch (err) {
        loginMessage(err.status === 401 ? t('login.failed') : err.message);
        return;
      }
      try { applySession(await api.session()); } catch (e) { /* defaults stay */ }
      $('login-password').value = '';
      showApp();
    } finally {
      submit.disabled = false;
    }
  }
  async function forgot() {
    const email = $('login-email').value.trim();
    if (!email) { loginMessage(t('login.forgot.needemail')); return; }
    try { await api.forgot(email); } catch (e) { /* the answer is the same whatever happened */ }
    loginMessage('', t('login.forgot.sent'));
  }
  async function resend() {
    const email = $('login-email').value.trim();
    if (!email) { loginMessage(t('login.forgot.needemail')); return; }
    try { await api.resend(email); } catch (e) { /* same answer either way */ }
    loginMessage('', t('login.resent'));
  }
  async function logout() {
    try { await api.logout(); } catch (e) { /* signing out locally is enough */ }
    state.segments = []; state.nodes = []; state.invites = []; state.selected = null;
    resetSegmentView();
    showLogin();
  }

  // ---------------------------------------------------------------- application frame

  function showApp() {
    show($('login'), false);
    show($('app'), true);
    state.shown = true;
    state.view = 'segments';
    $('who').textContent = state.email;
    drawBuild();
    drawNav();
    startTimer();
  }
  function drawNav() {
    $('nav-help').classList.toggle('active', state.view === 'help');
    $('nav-settings').classList.toggle('active', state.view === 'prefs');
  }
  function startTimer() {
    stopTimer();
    refresh();
    state.timer = setInterval(refresh, REFRESH_MS);
  }
  function stopTimer() {
    if (state.timer) clearInterval(state.timer);
    state.timer = null;
  }
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) stopTimer();
    else if (state.shown) startTimer();
  });

  let refreshing = null;
  let again = null;
  function refresh() {
    // Refreshes never overlap. One asked for while another runs (a segment was
    // opened, a change was made) runs right after it, so it sees the new state.
    if (!refreshing) {
      refreshing = doRefresh().finally(() => { refreshing = null; });
      return refreshing;
    }
    if (!again) {
      again = refreshing.then(() => { again = null; return refresh(); });
    }
    return again;
  }
  async function doRefresh() {
    try {
      if (state.downloads === null) {
        try { state.downloads = (await api.downloads()) || []; } catch (e) { state.downloads = []; }
        drawBuild();
      }
      const [overview, segments] = await Promise.all([api.overview(), api.segments()]);
      if (!state.shown) return;
      if (overview.publicUrl) state.publicUrl = overview.publicUrl;
      $('count-segments').textContent = overview.segments || 0;
      $('count-nodes').textContent = overview.nodes || 0;
      $('count-online').textContent = overview.online || 0;
      $('count-pending').textContent = overview.pending || 0;
      state.segments = segments || [];
      if (state.selected && !selectedSegment()) state.selected = null;
      if (!state.selected && state.segments.length) state.selected = state.segments[0].id;
      drawSidebar();
      if (state.selected) {
        const id = state.selected;
        const [nodes, invites] = await Promise.all([api.nodes(id), api.invites(id)]);
        if (!state.shown || state.selected !== id) return;
        state.nodes = nodes || [];
        state.invites = invites || [];
      } else {
        state.nodes = [];
        state.invites = [];
      }
      if (state.view === 'segments' && !modalOpen()) drawContent();
    } catch (err) {
      fail(err);
    }
  }

  // ---------------------------------------------------------------- sidebar

  let sidebarSig = '';
  function drawSidebar(force) {
    const list = $('segment-list');
    const sig = JSON.stringify([i18n.lang, state.selected, state.view, state.segments]);
    if (!force && sig === sidebarSig) return;
    sidebarSig = sig;
    if (!state.segments.length) {
      fill(list, el('p', { class: 'muted empty' }, t('segments.empty')));
      return;
    }
    fill(list, state.segments.map((s) => {
      const row = el('button', {
        type: 'button',
        class: 'segment-row' + (s.id === state.selected && state.view === 'segments' ? ' active' : ''),
        draggable: 'true',
        title: t('segments.drag'),
        dataset: { id: s.id },
        onclick: () => openSegment(s.id),
        oncontextmenu: (ev) => {
          ev.preventDefault();
          openMenu(ev.clientX, ev.clientY, [menuItem(t('action.settings'), () => segmentDialog(s.id))]);
        },
      },
      el('span', { class: 'segment-line' },
        el('span', { class: 'segment-name' }, s.name),
        s.pendingCount > 0 ? el('span', { class: 'badge warn', title: t('stats.pending') }, s.pendingCount) : null),
      el('span', { class: 'segment-meta mono' }, s.cidr, ' · ', (s.onlineCount || 0) + '/' + (s.nodeCount || 0)));
      row.addEventListener('dragstart', (ev) => {
        state.draggingSegment = s.id;
        ev.dataTransfer.effectAllowed = 'move';
        ev.dataTransfer.setData('text/plain', s.name);
      });
      row.addEventListener('dragend', () => { state.draggingSegment = null; clearDropMarks(); });
      row.addEventListener('dragover', (ev) => {
        if (state.draggingSegment && state.draggingSegment !== s.id) {
          ev.preventDefault();
          const upper = ev.offsetY < row.offsetHeight / 2;
          clearDropMarks();
          row.classList.add(upper ? 'drop-before' : 'drop-after');
        } else if (state.dragging && s.id !== state.selected) {
          ev.preventDefault();
          clearDropMarks();
          row.classList.add('drop-into');
        }
      });
      row.addEventListener('dragleave', () => row.classList.remove('drop-before', 'drop-after', 'drop-into'));
      row.addEventListener('drop', (ev) => {
        ev.preventDefault();
        clearDropMarks();
        if (state.draggingSegment && state.draggingSegment !== s.id) {
          reorderSegments(state.draggingSegment, s.id, ev.offsetY < row.offsetHeight / 2);
        } else if (state.dragging && s.id !== state.selected) {
          const node = findNode(state.dragging);
          if (node) moveDialog(node, s);
        }
        state.draggingSegment = null;
        state.dragging = null;
      });
      return row;
    }));
  }
  function clearDropMarks() {
    for (const r of document.querySelectorAll('.drop-before, .drop-after, .drop-into')) {
      r.classList.remove('drop-before', 'drop-after', 'drop-into');
    }
  }
  async function reorderSegments(movedId, targetId, before) {
    const list = state.segments.slice();
    const from = list.findIndex((s) => s.id === movedId);
    if (from < 0) return;
    const [moved] = list.splice(from, 1);
    let to = list.findIndex((s) => s.id === targetId);
    if (!before) to += 1;
    list.splice(to, 0, moved);
    state.segments = list;
    drawSidebar(true);
    try {
      await api.orderSegments(list.map((s) => s.id));
    } catch (err) {
      fail(err);
      refresh();
    }
  }
  function openSegment(id) {
    if (state.selected !== id) { state.nodes = []; state.invites = []; }
    state.selected = id;
    state.view = 'segments';
    drawNav();
    drawSidebar(true);
    drawContent();
    refresh();
  }

  function drawBuild() {
    const box = $('build');
    const b = state.build || {};
    const parts = [];
    if (b.version) {
      const line = [el('b', null, t('build.server')), ' ', t('build.version', { version: b.version })];
      if (b.build) line.push(' · ', t('build.number', { build: b.build }));
      if (b.buildTime) {
        const when = new Date(b.buildTime);
        if (!isNaN(when)) line.push(el('br'), t('build.built', { when: when.toLocaleString(locale()) }));
      }
      if (tools()) line.push(el('br'), el('button', { type: 'button', class: 'link small-link', onclick: () => tools().changelog('server') }, t('build.history')));
      parts.push(el('div', null, line));
    }
    const client = publishedVersion();
    if (client) {
      const m = /(\d+)$/.exec(client);
      let newest = 0;
      for (const d of state.downloads || []) if ((d.name || '').includes(client) && d.modified > newest) newest = d.modified;
      parts.push(el('div', null, el('b', null, t('build.client')), ' ', t('build.version', { version: client }),
        m ? [' · ', t('build.number', { build: m[1] })] : null,
        newest ? [el('br'), t('build.published', { when: new Date(newest * 1000).toLocaleDateString(locale()) })] : null,
        tools() ? [el('br'), el('button', { type: 'button', class: 'link small-link', onclick: () => tools().changelog('client') }, t('build.history'))] : null));
    }
    fill(box, parts);
  }

  // ---------------------------------------------------------------- content

  function drawContent() {
    if (state.view === 'help') return drawHelp();
    if (state.view === 'prefs') return drawPrefs();
    const s = selectedSegment();
    const content = $('content');
    if (!s) {
      resetSegmentView();
      fill(content, el('div', { class: 'card empty-state' },
        el('p', null, t('segments.empty')),
        button(t('segments.new'), () => segmentDialog(null), 'primary')));
      return;
    }
    drawSegmentView(s);
  }

  // The segment view keeps its elements between ticks; only what changed is touched.
  let sv = null;
  function resetSegmentView() { sv = null; }
  function columnList() {
    const p = state.prefs;
    const cols = ['name'];
    if (p.showTag) cols.push('tag');
    if (p.showPutty && tools()) cols.push('putty');
    cols.push('address');
    if (p.showMac) cols.push('mac');
    if (p.showSys) cols.push('sys');
    cols.push('platform', 'version', 'lastSeen', 'rate', 'traffic', 'actions');
    return cols;
  }

  function drawSegmentView(s) {
    const content = $('content');
    const cols = columnList();
    const key = [s.id, i18n.lang, cols.join(','), state.prefs.noteFirst].join('|');
    if (!sv || sv.key !== key || !content.contains(sv.root)) buildSegmentView(s, cols, key);
    // header
    fill(sv.title, s.name);
    fill(sv.meta, el('span', { class: 'mono' }, s.cidr), ' · MTU ', el('span', { class: 'mono' }, s.mtu),
      ' · ', t('segment.id'), ' ', el('span', { class: 'mono selectable' }, s.id));
    updateTable();
    drawHeadTools(s);
    drawInvites();
    drawJoin();
  }
  function drawHeadTools(s) {
    const tl = tools();
    if (!tl) return;
    const updatable = state.prefs.showUpdate ? tl.updatable(state.nodes, state.downloads || []) : [];
    const sig = [i18n.lang, updatable.length, state.nodes.length].join();
    if (sig === sv.headSig) return;
    sv.headSig = sig;
    fill(sv.headTools,
      updatable.length ? button(t('update.all', { n: updatable.length }), () => tl.updateAll(tl.updatable(state.nodes, state.downloads || [])), 'ghost warn-text') : null,
      state.nodes.length ? button(t('action.export'), () => tl.exportDialog(selectedSegment(), sortNodes(state.nodes)), 'ghost') : null);
  }

  function buildSegmentView(s, cols, key) {
    const content = $('content');
    const filterBox = el('input', {
      id: 'node-filter', type: 'search', name: 'orb-node-filter', class: 'search',
      placeholder: t('nodes.filter'), autocomplete: 'off', 'data-lpignore': 'true', 'data-1p-ignore': 'true',
      'data-form-type': 'other', spellcheck: 'false', value: state.nodeFilter,
    });
    filterBox.addEventListener('input', () => {
      if (modalOpen()) { filterBox.value = state.nodeFilter; return; }  // password managers
      state.nodeFilter = filterBox.value;
      applyFilter();
    });
    filterBox.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && !modalOpen()) { filterBox.value = ''; state.nodeFilter = ''; applyFilter(); ev.stopPropagation(); }
    });
    const thead = el('tr', null, cols.map((c) => headCell(c)));
    const tbody = el('tbody');
    const emptyLine = el('p', { class: 'muted empty hidden' });
    const title = el('h1');
    const meta = el('div', { class: 'segment-meta-line' });
    const headTools = el('span', { class: 'head-tools' });
    const invitesBox = el('div');
    const joinBox = el('div');
    const root = el('div', { class: 'segment-view' },
      el('section', { class: 'segment-head' },
        el('div', null, title, meta),
        el('div', { class: 'head-actions' }, headTools, button(t('action.settings'), () => segmentDialog(s.id), 'ghost'))),
      el('section', { class: 'card' },
        el('div', { class: 'card-head' }, el('h2', null, t('segment.nodes')), filterBox),
        el('div', { class: 'table-wrap' }, el('table', { class: 'nodes' }, el('thead', null, thead), tbody)),
        emptyLine),
      el('section', { class: 'card' },
        el('div', { class: 'card-head' }, el('h2', null, t('invites.title')),
          button(t('invites.new'), () => inviteDialog(), 'primary small'))),
      el('section', { class: 'card' }, el('div', { class: 'card-head' }, el('h2', null, t('join.title'))), joinBox));
    root.children[2].appendChild(invitesBox);
    fill(content, root);
    sv = { key, root, headTools, headSig: '', cols, thead, tbody, filterBox, emptyLine, title, meta, invitesBox, joinBox, rows: new Map(), invitesSig: '', joinSig: '' };
  }

  const COLUMN_LABELS = {
    name: 'nodes.col.name', tag: 'nodes.col.tag', putty: 'nodes.col.putty', address: 'nodes.col.address', mac: 'nodes.col.mac',
    sys: 'nodes.col.sys', platform: 'nodes.col.platform', version: 'nodes.col.version',
    lastSeen: 'nodes.col.lastseen', rate: 'nodes.col.rate', traffic: 'nodes.col.traffic', actions: 'nodes.col.actions',
  };
  function headCell(col) {
    const labels = COLUMN_LABELS;
    const th = el('th', { class: 'col-' + col, scope: 'col' });
    if (SORT_KEYS.includes(col)) {
      const sorted = state.sort.key === col;
      th.setAttribute('aria-sort', sorted ? (state.sort.dir === 1 ? 'ascending' : 'descending') : 'none');
      th.appendChild(el('button', {
        type: 'button', class: 'sort' + (sorted ? ' sorted' : ''), title: t('nodes.sort'),
        onclick: () => {
          state.sort = state.sort.key === col ? { key: col, dir: -state.sort.dir } : { key: col, dir: 1 };
          saveSort();
          fill(sv.thead, sv.cols.map((c) => headCell(c)));
          updateTable();
        },
      }, t(labels[col]), sorted ? (state.sort.dir === 1 ? ' ↑' : ' ↓') : ''));
    } else {
      th.textContent = t(labels[col]);
    }
    return th;
  }

  let collator = null, collatorLang = '';
  function compareText(a, b) {
    if (!collator || collatorLang !== i18n.lang) {
      collator = new Intl.Collator(i18n.lang, { sensitivity: 'base', numeric: true });
      collatorLang = i18n.lang;
    }
    return collator.compare(a || '', b || '');
  }
  function sortNodes(nodes) {
    const { key, dir } = state.sort;
    const byHeading = (a, b) => compareText(heading(a), heading(b));
    const cmp = {
      name: byHeading,
      platform: (a, b) => compareText(a.platform, b.platform) || byHeading(a, b),
      lastSeen: (a, b) => {
        const va = a.online ? Number.MAX_SAFE_INTEGER - 1 + 0 : 0, vb = b.online ? Number.MAX_SAFE_INTEGER - 1 : 0;
        return (va - vb) || ((a.lastSeen || 0) - (b.lastSeen || 0)) || byHeading(a, b);
      },
      traffic: (a, b) => (((a.rxBytes || 0) + (a.txBytes || 0)) - ((b.rxBytes || 0) + (b.txBytes || 0))) || byHeading(a, b),
    }[key] || byHeading;
    return nodes.slice().sort((a, b) => dir * cmp(a, b));
  }

  function updateTable() {
    const t0 = performance.now();
    const nodes = sortNodes(state.nodes);
    const seen = new Set();
    const newest = newestVersion();
    // A first draw builds every row off the page and inserts them at once.
    const fresh = !sv.tbody.firstChild;
    const target = fresh ? document.createDocumentFragment() : sv.tbody;
    let previous = null;
    for (const n of nodes) {
      seen.add(n.id);
      let row = sv.rows.get(n.id);
      if (!row) {
        row = createRow(n.id);
        sv.rows.set(n.id, row);
      }
      updateRow(row, n, newest);
      // Move a row only when it is out of place, so a still table is not touched.
      const want = previous ? previous.nextSibling : target.firstChild;
      if (want !== row.tr) target.insertBefore(row.tr, want);
      previous = row.tr;
    }
    if (fresh) sv.tbody.appendChild(target);
    for (const [id, row] of sv.rows) {
      if (!seen.has(id)) { row.tr.remove(); sv.rows.delete(id); }
    }
    applyFilter();
    window.orbTableMs = performance.now() - t0;  // read by the browser test
  }

  function createRow(id) {
    const tr = el('tr', { dataset: { id } });
    const cells = new Map();
    for (const c of sv.cols) {
      const td = el('td', { class: 'col-' + c, 'data-label': c === 'name' || c === 'actions' ? null : t(COLUMN_LABELS[c]) });
      tr.appendChild(td);
      cells.set(c, { td, sig: null });
    }
    tr.addEventListener('contextmenu', (ev) => { ev.preventDefault(); rowMenu(id, ev.clientX, ev.clientY); });
    tr.addEventListener('dragstart', (ev) => {
      state.dragging = id;
      ev.dataTransfer.effectAllowed = 'move';
      ev.dataTransfer.setData('text/plain', id);
      tr.classList.add('dragging');
    });
    tr.addEventListener('dragend', () => { state.dragging = null; tr.classList.remove('dragging'); clearDropMarks(); });
    return { tr, cells, filterText: '', stateSig: '' };
  }

  function updateRow(row, n, newest) {
    const st = nodeState(n);
    const color = COLOR_RE.test(n.color || '') ? n.color : '';
    const stateSig = st + color + (state.segments.length > 1);
    if (row.stateSig !== stateSig) {
      row.stateSig = stateSig;
      row.tr.className = 'node-row state-' + st + (color ? ' colored' : '');
      if (color) row.tr.style.setProperty('--row-color', color); else row.tr.style.removeProperty('--row-color');
      if (state.segments.length > 1) row.tr.setAttribute('draggable', 'true');
      else row.tr.removeAttribute('draggable');
    }
    row.filterText = [n.name, n.note, n.tag].join(' ').toLowerCase();
    for (const [col, cell] of row.cells) {
      const spec = CELLS[col](n, st, newest);
      if (spec.sig !== cell.sig) {
        cell.sig = spec.sig;
        fill(cell.td, spec.build());
      }
    }
  }

  function applyFilter() {
    if (!sv) return;
    const needle = state.nodeFilter.trim().toLowerCase();
    let visible = 0;
    for (const row of sv.rows.values()) {
      const match = !needle || row.filterText.includes(needle);
      row.tr.hidden = !match;
      if (match) visible++;
    }
    if (!sv.rows.size) {
      sv.emptyLine.textContent = t('nodes.empty');
      show(sv.emptyLine, true);
    } else {
      sv.emptyLine.textContent = t('nodes.filter.empty');
      show(sv.emptyLine, visible === 0);
    }
  }

  function platformMark(p) {
    const lower = String(p || '').toLowerCase();
    if (lower === 'linux') return [el('span', { class: 'os-mark linux', 'aria-hidden': 'true' }), 'Linux'];
    if (lower === 'windows') return [el('span', { class: 'os-mark windows', 'aria-hidden': 'true' }), 'Windows'];
    return p ? p : '—';
  }
  function bar(labelKey, percent) {
    const pct = Math.max(0, Math.min(100, Math.round(Number(percent) || 0)));
    const label = t(labelKey, { percent: pct });
    return el('span', { class: 'bar' + (pct >= 90 ? ' high' : ''), title: label, 'aria-label': label },
      el('span', { class: 'bar-fill', style: 'width:' + pct + '%' }));
  }

  // One entry per column: sig is what the cell shows, build draws it.
  const CELLS = {
    name(n, st) {
      const head = heading(n), sub = subText(n);
      const stateWord = st === 'pending' || st === 'blocked'
        ? t('state.' + st) + (st === 'blocked' && n.reason ? ' — ' + n.reason : '') : '';
      return {
        sig: JSON.stringify([st, head, sub, stateWord, n.notifyTelegram, n.notifyMail]),
        build: () => [
          el('div', { class: 'name-line' },
            el('span', { class: 'dot ' + st, title: t('state.' + st) }),
            el('span', { class: 'node-name' }, head),
            n.notifyTelegram ? icon('bell', t('node.telegram.on')) : null,
            n.notifyMail ? icon('mail', t('node.mail.on')) : null,
            iconButton('✎', t('action.rename'), () => renameDialog(n.id), 'hover-btn')),
          sub ? el('div', { class: 'sub' }, sub) : null,
          stateWord ? el('div', { class: 'state-word ' + st }, stateWord) : null,
        ],
      };
    },
    tag(n) {
      return {
        sig: n.tag || '',
        build: () => el('span', { class: 'tag-cell' }, n.tag ? el('span', { class: 'tag' }, n.tag) : null,
          iconButton('✎', t('node.tag.edit'), () => tagDialog(n.id), 'hover-btn')),
      };
    },
    address(n) {
      return {
        sig: n.address || '',
        build: () => el('span', { class: 'addr' }, el('span', { class: 'mono selectable' }, n.address || '—'),
          n.address ? iconButton(icon('copy', t('action.copy')), t('action.copy'), (ev) => copyAddress(n.address, ev.currentTarget), 'hover-btn') : null),
      };
    },
    putty(n) {
      const linux = String(n.platform || '').toLowerCase() === 'linux';
      return {
        sig: String(linux) + i18n.lang,
        build: () => (linux ? button('PuTTY', () => { const x = findNode(n.id); if (x) tools().putty(x); }, 'small ghost', { title: t('putty.title') }) : '—'),
      };
    },
    mac(n) { return { sig: n.mac || '', build: () => el('span', { class: 'mono selectable' }, n.mac || '—') }; },
    sys(n) {
      const s = n.online && n.sys ? n.sys : null;
      const mem = s && s.memTotal ? (100 * (s.memUsed || 0)) / s.memTotal : null;
      const cpu = s && typeof s.cpuPct === 'number' ? s.cpuPct : null;
      return {
        sig: s ? JSON.stringify([s.osName, Math.round(mem || 0), Math.round(cpu || 0)]) : '-',
        build: () => (s ? [el('div', { class: 'sub' }, s.osName || ''),
          el('div', { class: 'bars' }, mem !== null ? bar('nodes.sys.mem', mem) : null, cpu !== null ? bar('nodes.sys.cpu', cpu) : null)] : '—'),
      };
    },
    platform(n) { return { sig: n.platform || '', build: () => platformMark(n.platform) }; },
    version(n, st, newest) {
      const behind = !!(n.version && newest && cmpVersion(n.version, newest) < 0);
      return {
        sig: (n.version || '') + behind + newest,
        build: () => (n.version ? el('span', {
          class: 'mono' + (behind ? ' behind' : ''), title: behind ? t('nodes.behind', { newest }) : null,
        }, n.version) : '—'),
      };
    },
    lastSeen(n) {
      let text;
      if (n.online) text = n.connectedAt ? fmtDuration(now() - n.connectedAt) : t('uptime.justconnected');
      else text = n.lastSeen ? t('uptime.ago', { duration: fmtDuration(now() - n.lastSeen) }) : t('uptime.never');
      const title = !n.online && n.lastSeen ? fmtTime(n.lastSeen) : null;
      return { sig: text + title, build: () => el('span', { class: n.online ? 'good-text' : 'muted', title }, text) };
    },
    rate(n) {
      const has = n.online && (n.rxRate || n.txRate);
      const down = has ? '↓ ' + fmtRate(n.rxRate || 0) : '—', up = has ? '↑ ' + fmtRate(n.txRate || 0) : '';
      return { sig: down + up, build: () => [el('div', { class: 'mono nowrap' }, down), up ? el('div', { class: 'mono nowrap muted' }, up) : null] };
    },
    traffic(n) {
      const text = fmtBytes((n.rxBytes || 0) + (n.txBytes || 0));
      return { sig: text, build: () => el('span', { class: 'mono nowrap' }, text) };
    },
    actions(n, st, newest) {
      const linux = String(n.platform || '').toLowerCase() === 'linux' && !!tools();
      const terminal = linux && state.prefs.showTerminal;
      const canTerm = terminal && st === 'online';
      const update = linux && state.prefs.showUpdate && tools().canUpdate(n, newest);
      const withNode = (fn) => () => { const x = findNode(n.id); if (x) fn(x); };
      return {
        sig: [st, i18n.lang, terminal, canTerm, update].join(),
        build: () => el('div', { class: 'row-actions' },
          st === 'pending' ? button(t('action.approve'), () => approve(n.id, 'node.approved'), 'small good') : null,
          st === 'blocked' ? button(t('action.unblock'), () => approve(n.id, 'node.unblocked'), 'small') : null,
          terminal ? button(t('action.terminal'), withNode((x) => window.orbTerminal.open(x, 'shell')), 'small ghost',
            { disabled: !canTerm, title: canTerm ? null : t('terminal.disabled') }) : null,
          update ? button(t('action.update'), withNode((x) => window.orbTerminal.open(x, 'update')), 'small ghost warn-text') : null,
          button(t('action.log'), () => logDialog(n.id), 'small ghost'),
          st !== 'blocked' ? button(t('action.block'), () => blockDialog(n.id), 'small ghost') : null,
          // The menu button wraps with the last action, never onto a line alone.
          el('span', { class: 'keep' },
            button(t('action.delete'), () => deleteNode(n.id), 'small ghost danger-text'),
            // The row's menu for a keyboard or a touch screen, where there is no right-click.
            button('⋯', (ev) => { const r = ev.currentTarget.getBoundingClientRect(); rowMenu(n.id, r.left, r.bottom + 2); },
              'small ghost more', { 'aria-label': t('nodes.col.actions'), title: t('nodes.col.actions'), 'aria-haspopup': 'menu' }))),
      };
    },
  };

  // ---------------------------------------------------------------- machine actions

  async function copyAddress(address, anchor) {
    if (await copyText(address)) { toast(t('node.address.copied'), 'good'); return; }
    const span = anchor && anchor.parentElement && anchor.parentElement.querySelector('.mono');
    if (span) selectNode(span);
    toast(t('address.copy.manual'), 'bad');
  }
  function approve(id, doneKey) {
    const n = findNode(id);
    const name = n ? n.name : '';
    return attempt(() => api.approveNode(id), t(doneKey, { name: iso(name) }));
  }
  function deleteNode(id) {
    const n = findNode(id);
    if (!n) return;
    confirmDialog({ title: t('action.delete'), message: t('node.delete.confirm', { name: iso(n.name) }), yes: t('action.delete'), danger: true })
      .then((yes) => yes && attempt(() => api.deleteNode(id), t('node.deleted', { name: iso(n.name) })));
  }
  function renameDialog(id) {
    const n = findNode(id);
    if (!n) return;
    const name = el('input', { type: 'text', maxlength: '63', value: n.name, autocomplete: 'off', spellcheck: 'false', class: 'mono' });
    const refused = el('small', { class: 'error' });
    let refusedTimer = null;
    name.addEventListener('input', () => {
      const cleaned = name.value.replace(/[^A-Za-z0-9._-]/g, '');
      if (cleaned !== name.value) {
        const caret = name.selectionStart - (name.value.length - cleaned.length);
        name.value = cleaned;
        name.setSelectionRange(Math.max(0, caret), Math.max(0, caret));
        refused.textContent = t('node.name.refused');
        clearTimeout(refusedTimer);
        refusedTimer = setTimeout(() => { refused.textContent = ''; }, 4000);
      }
    });
    const note = el('input', { type: 'text', maxlength: '120', value: n.note || '', autocomplete: 'off' });
    const tag = el('input', { type: 'text', maxlength: '24', value: n.tag || '', autocomplete: 'off' });
    openModal({
      title: t('node.rename'),
      body: [field('node.name', name, 'node.name.hint'), refused, field('node.note', note), field('node.tag', tag)],
      buttons: [
        { label: t('action.cancel') },
        {
          label: t('action.save'), primary: true,
          onClick: async (close, dialog) => {
            const value = name.value.trim();
            if (!value) { dialog.setError(t('node.name.empty')); return; }
            try {
              await api.renameNode(id, value, note.value.trim(), tag.value.trim());
            } catch (err) {
              if (err.status === 401) { fail(err); return; }
              dialog.setError(err.message);
              return;
            }
            close();
            toast(t('node.renamed'), 'good');
            refresh();
          },
        },
      ],
    });
  }
  function tagDialog(id) {
    const n = findNode(id);
    if (!n) return;
    const tag = el('input', { type: 'text', maxlength: '24', value: n.tag || '', autocomplete: 'off' });
    openModal({
      title: t('node.tag.edit'),
      body: [field('node.tag', tag)],
      buttons: [
        { label: t('action.cancel') },
        {
          label: t('action.save'), primary: true,
          onClick: async (close) => {
            close();
            await attempt(() => api.renameNode(id, n.name, n.note || '', tag.value.trim()), t('node.renamed'));
          },
        },
      ],
    });
  }
  function blockDialog(id) {
    const n = findNode(id);
    if (!n) return;
    const reason = el('input', { type: 'text', maxlength: '200', autocomplete: 'off' });
    openModal({
      title: t('node.block.title', { name: iso(n.name) }),
      body: [el('p', { class: 'hint' }, t('node.block.hint')), field('node.block.reason', reason)],
      buttons: [
        { label: t('action.cancel') },
        {
          label: t('action.block'), danger: true,
          onClick: async (close) => {
            close();
            await attempt(() => api.blockNode(id, reason.value.trim()), t('node.blocked', { name: iso(n.name) }));
          },
        },
      ],
    });
  }
  function logDialog(id) {
    const n = findNode(id);
    if (!n) return;
    const body = el('div', { class: 'log-body' }, el('p', { class: 'muted' }, t('log.loading')));
    let open = true;
    openModal({ title: t('log.title', { name: iso(n.name) }), body: [body], wide: true,
      buttons: [{ label: t('action.close'), primary: true }], onClose: () => { open = false; } });
    api.connections(id).then((answer) => {
      if (!open) return;
      const rows = (answer && answer.connections) || [];
      if (!rows.length) { fill(body, el('p', { class: 'muted' }, t('log.empty'))); return; }
      const tbody = el('tbody');
      for (const c of rows) {
        const end = c.disconnectedAt || 0;
        tbody.appendChild(el('tr', null,
          el('td', { class: 'nowrap' }, fmtTime(c.connectedAt)),
          el('td', { class: 'nowrap' }, end ? fmtTime(end) : el('span', { class: 'good-text' }, t('log.stillon'))),
          el('td', { class: 'nowrap' }, fmtDuration((end || now()) - (c.connectedAt || 0))),
          el('td', { class: 'mono selectable' }, c.remoteIp || '—'),
          el('td', { class: 'mono nowrap' }, fmtBytes((c.rxBytes || 0) + (c.txBytes || 0)))));
        if (end && c.reason) tbody.appendChild(el('tr', { class: 'reason-row' }, el('td', { colspan: '5' }, c.reason)));
      }
      fill(body, el('div', { class: 'table-wrap' }, el('table', { class: 'log' },
        el('thead', null, el('tr', null, ['log.start', 'log.end', 'log.duration', 'log.address', 'log.traffic'].map((k) => el('th', null, t(k))))),
        tbody)));
    }).catch((err) => {
      if (!open) return;
      if (err.status === 401) { fail(err); return; }
      fill(body, el('p', { class: 'error' }, err.message));
    });
  }
  function moveDialog(n, target) {
    confirmDialog({
      title: t('node.move.title'),
      message: t('node.move.confirm', { name: iso(n.name), segment: iso(target.name), cidr: target.cidr }),
      yes: t('action.yes'),
    }).then(async (yes) => {
      if (!yes) return;
      try {
        const moved = await api.moveNode(n.id, target.id);
        toast(t('node.moved', { name: iso((moved && moved.name) || n.name), segment: iso(target.name), address: (moved && moved.address) || '' }), 'good');
        openSegment(target.id);
      } catch (err) {
        fail(err);
      }
    });
  }
  function rowMenu(id, x, y) {
    const n = findNode(id);
    if (!n) return;
    const swatches = el('div', { class: 'swatches' },
      SWATCHES.map((c) => el('button', {
        type: 'button', class: 'swatch' + (n.color === c ? ' chosen' : ''), style: 'background:' + c, title: c, 'aria-label': c,
        onclick: () => { closeMenu(); setColor(id, c); },
      })),
      el('button', { type: 'button', class: 'swatch none' + (!n.color ? ' chosen' : ''), title: t('node.color.none'), 'aria-label': t('node.color.none'),
        onclick: () => { closeMenu(); setColor(id, ''); } }, '∅'));
    const others = state.segments.filter((s) => s.id !== n.segmentId && s.id !== state.selected);
    openMenu(x, y, [
      el('div', { class: 'menu-title' }, n.name),
      el('div', { class: 'menu-label' }, t('node.color')),
      swatches,
      menuItem((n.notifyTelegram ? '✓ ' : '   ') + t('node.notify.telegram'), () => setNotify(id, 'telegram'), { role: 'menuitemcheckbox', 'aria-checked': String(!!n.notifyTelegram) }),
      menuItem((n.notifyMail ? '✓ ' : '   ') + t('node.notify.mail'), () => setNotify(id, 'mail'), { role: 'menuitemcheckbox', 'aria-checked': String(!!n.notifyMail) }),
      others.length ? el('div', { class: 'menu-sep' }) : null,
      others.map((s) => menuItem(t('node.move.to', { segment: iso(s.name) }), () => moveDialog(n, s))),
    ]);
  }
  async function setColor(id, color) {
    const n = findNode(id);
    try {
      await api.setNodeColor(id, color);
      if (n) n.color = color;
      const row = sv && sv.rows.get(id);
      if (row && n) updateRow(row, n, newestVersion());
      refresh();
    } catch (err) {
      fail(err);
    }
  }
  async function setNotify(id, which) {
    const n = findNode(id);
    if (!n) return;
    const telegram = which === 'telegram' ? !n.notifyTelegram : !!n.notifyTelegram;
    const mail = which === 'mail' ? !n.notifyMail : !!n.notifyMail;
    const on = which === 'telegram' ? telegram : mail;
    await attempt(() => api.setNodeNotify(id, telegram, mail), t(on ? 'node.notify.enabled' : 'node.notify.disabled', { name: iso(n.name) }));
  }

  // ---------------------------------------------------------------- segments

  function segmentDialog(id) {
    const s = id ? state.segments.find((x) => x.id === id) : null;
    const name = el('input', { type: 'text', maxlength: '64', value: s ? s.name : '', placeholder: t('segment.name.placeholder'), autocomplete: 'off' });
    const mtu = el('input', { type: 'number', min: '576', max: '1500', value: String(s ? s.mtu : 1400) });
    const auto = el('input', { type: 'checkbox', checked: s ? s.autoApprove : false });
    const cidr = el('span', { class: 'mono' }, s ? s.cidr : t('segment.cidr.auto'));
    const readForm = () => {
      const m = parseInt(mtu.value, 10);
      return [name.value.trim(), isNaN(m) ? 1400 : m, auto.checked];
    };
    const cidrLine = el('div', { class: 'field' }, el('span', null, t('segment.cidr')),
      el('div', { class: 'cidr-line' }, cidr,
        s ? el('button', { type: 'button', class: 'link', onclick: () => changeSubnet(s) }, t('segment.cidr.change')) : null));
    const buttons = [];
    if (s) {
      buttons.push({
        label: t('action.delete'), danger: true, apart: true,
        onClick: async (close) => {
          close();
          const yes = await confirmDialog({ title: t('segment.delete.title'), message: t('segment.delete.confirm', { name: iso(s.name) }),
            yes: t('action.delete'), danger: true, arm: t('segment.delete.arm') });
          if (!yes) { segmentDialog(s.id); return; }
          const ok = await attempt(() => api.deleteSegment(s.id), t('segment.deleted', { name: iso(s.name) }));
          if (ok && state.selected === s.id) { state.selected = null; resetSegmentView(); }
        },
      });
    }
    buttons.push({ label: t('action.cancel') });
    buttons.push({
      label: s ? t('action.save') : t('action.create'), primary: true,
      onClick: async (close, dialog) => {
        const [n, m, a] = readForm();
        try {
          if (s) {
            await api.updateSegment(s.id, n, m, a);
            close();
            toast(t('segment.saved'), 'good');
          } else {
            const created = await api.createSegment(n, m, a);
            close();
            toast(t('segment.created', { name: iso(created.name) }), 'good');
            state.selected = created.id;
            state.view = 'segments';
            drawNav();
          }
          refresh();
        } catch (err) {
          if (err.status === 401) { fail(err); return; }
          dialog.setError(err.message);
        }
      },
    });
    openModal({
      title: t(s ? 'segment.edit' : 'segment.new'),
      body: [field('segment.name', name), cidrLine, field('segment.mtu', mtu, 'segment.mtu.hint'),
        check('segment.autoapprove', auto, 'segment.autoapprove.hint')],
      buttons,
    });
    if (!s) api.suggestCidr().then((r) => { if (r && r.cidr) cidr.textContent = r.cidr; }).catch(() => {});
  }
  async function changeSubnet(s) {
    closeModal();
    const yes = await confirmDialog({ title: t('segment.cidr.change'), message: t('segment.cidr.confirm', { segment: iso(s.name), cidr: s.cidr }) });
    if (!yes) { segmentDialog(s.id); return; }
    try {
      const updated = await api.reissueSubnet(s.id);
      toast(t('segment.cidr.changed', { cidr: (updated && updated.cidr) || '' }), 'good');
      refresh();
    } catch (err) {
      fail(err);
    }
  }

  // ---------------------------------------------------------------- invitations

  const inviteSpent = (i) => (i.maxUses > 0 && i.uses >= i.maxUses) || (i.expiresAt > 0 && i.expiresAt <= now());
  const inviteDead = (i) => i.revoked || inviteSpent(i);

  function drawInvites() {
    const sig = JSON.stringify([i18n.lang, state.invites, Math.floor(now() / 60)]);
    if (sig === sv.invitesSig) return;
    sv.invitesSig = sig;
    if (!state.invites.length) { fill(sv.invitesBox, el('p', { class: 'muted empty' }, t('invites.empty'))); return; }
    const tbody = el('tbody');
    for (const inv of state.invites) {
      const dead = inviteDead(inv);
      const status = inv.revoked ? t('invites.revoked')
        : inv.maxUses > 0 && inv.uses >= inv.maxUses ? t('invites.spent')
          : inv.expiresAt > 0 && inv.expiresAt <= now() ? t('invites.expired') : '';
      tbody.appendChild(el('tr', { class: dead ? 'dead' : '' },
        el('td', null, el('span', { class: 'mono selectable code' + (dead ? ' struck' : '') }, inv.code),
          status ? el('span', { class: 'badge muted-badge' }, status) : null),
        el('td', null, inv.note || '—'),
        el('td', { class: 'mono nowrap' }, String(inv.uses || 0) + (inv.maxUses > 0 ? ' / ' + inv.maxUses : '')),
        el('td', { class: 'nowrap' }, inv.expiresAt > 0 ? fmtTime(inv.expiresAt) : t('invites.never')),
        el('td', null, el('div', { class: 'row-actions' },
          button(t('action.copy'), () => copyInvite(inv.code), 'small ghost'),
          !inv.revoked ? button(t('action.revoke'), () => revokeInvite(inv.code), 'small ghost') : null,
          dead ? button(t('action.delete'), () => deleteInvite(inv.code), 'small ghost danger-text') : null))));
    }
    fill(sv.invitesBox, el('div', { class: 'table-wrap' }, el('table', { class: 'invites' },
      el('thead', null, el('tr', null, ['invites.col.code', 'invites.col.note', 'invites.col.uses', 'invites.col.expires', 'invites.col.actions']
        .map((k) => el('th', { scope: 'col' }, t(k))))),
      tbody)));
  }
  async function copyInvite(code) {
    if (await copyText(code)) toast(t('invite.copied'), 'good');
    else manualCopyDialog(t('invite.manual'), code);
  }
  function revokeInvite(code) {
    confirmDialog({ title: t('action.revoke'), message: t('invite.revoke.confirm', { code }), yes: t('action.revoke'), danger: true })
      .then((yes) => yes && attempt(() => api.revokeInvite(code), t('invite.revoked')));
  }
  function deleteInvite(code) {
    confirmDialog({ title: t('action.delete'), message: t('invite.delete.confirm', { code }), yes: t('action.delete'), danger: true })
      .then((yes) => yes && attempt(() => api.deleteInvite(code), t('invite.deleted')));
  }
  function inviteDialog() {
    const s = selectedSegment();
    if (!s) return;
    const note = el('input', { type: 'text', maxlength: '120', placeholder: t('invite.note.placeholder'), autocomplete: 'off' });
    const uses = el('input', { type: 'number', min: '0', value: '0' });
    const days = el('input', { type: 'number', min: '0', value: '0' });
    openModal({
      title: t('invite.new'),
      body: [field('invite.note', note), el('div', { class: 'field-row' },
        field('invite.maxuses', uses, 'invite.maxuses.hint'), field('invite.days', days, 'invite.days.hint'))],
      buttons: [
        { label: t('action.cancel') },
        {
          label: t('action.create'), primary: true,
          onClick: async (close, dialog) => {
            const u = parseInt(uses.value, 10), d = parseInt(days.value, 10);
            try {
              const inv = await api.createInvite(s.id, note.value.trim(), isNaN(u) ? 0 : u, isNaN(d) ? 0 : d);
              close();
              toast(t('invite.created', { code: inv.code }), 'good');
              refresh();
            } catch (err) {
              if (err.status === 401) { fail(err); return; }
              dialog.setError(err.message);
            }
          },
        },
      ],
    });
  }

  // ---------------------------------------------------------------- joining card

  function drawJoin() {
    // The newest usable code: the list comes newest first.
    const usable = state.invites.find((i) => !inviteDead(i));
    const server = serverAddress();
    const sig = JSON.stringify([i18n.lang, usable ? usable.code : '', server]);
    if (sig === sv.joinSig) return;
    sv.joinSig = sig;
    if (!usable) { fill(sv.joinBox, el('p', { class: 'muted' }, t('join.nocode'))); return; }
    const join = 'orblat join -server ' + server + ' -invite ' + usable.code;
    const cmd = (text) => el('pre', { class: 'cmd' }, text);
    fill(sv.joinBox,
      el('dl', { class: 'join-facts' },
        el('dt', null, t('join.server')), el('dd', { class: 'mono selectable' }, server),
        el('dt', null, t('join.code')), el('dd', { class: 'mono selectable' }, usable.code)),
      el('div', { class: 'join-grid' },
        el('div', { class: 'join-col' },
          el('h3', null, t('join.linux')),
          el('p', null, t('join.linux.repo')),
          cmd('sudo curl -fsSLo /usr/share/keyrings/orb-repo.gpg ' + server + '/apt/orb-repo.gpg\n'
            + 'echo "deb [signed-by=/usr/share/keyrings/orb-repo.gpg] ' + server + '/apt stable main" | sudo tee /etc/apt/sources.list.d/orb-repo.list'),
          el('p', null, t('join.linux.install')),
          cmd('sudo apt update\nsudo apt install orb-lattice'),
          el('p', null, t('join.linux.join')),
          cmd('sudo ' + join + '\nsudo systemctl start orblat')),
        el('div', { class: 'join-col' },
          el('h3', null, t('join.windows')),
          el('p', null, t('join.windows.hint')),
          cmd(join + '\norblat -service install\norblat -service start'))),
      el('p', { class: 'hint' }, t('join.after')));
    addCopyButtons(sv.joinBox);
  }

  // ---------------------------------------------------------------- help, settings, password

  function downloadsHtml() {
    const list = state.downloads || [];
    if (!list.length) return '<p class="muted">' + help.escape(t('help.nodownloads')) + '</p>';
    const rows = list.map((d) => '<li><a href="' + help.escape(d.url || '') + '" download>' + help.escape(d.name || '')
      + '</a> <span class="muted">' + help.escape(fmtBytes(d.size)) + ' · '
      + help.escape(d.modified ? new Date(d.modified * 1000).toLocaleDateString(locale()) : '') + '</span></li>');
    return '<ul class="downloads">' + rows.join('') + '</ul>';
  }
  async function drawHelp() {
    if (state.downloads === null) {
      try { state.downloads = (await api.downloads()) || []; } catch (e) { state.downloads = []; }
    }
    if (state.view !== 'help') return;
    resetSegmentView();
    const html = help.render(i18n.lang, {
      server: serverAddress(), version: (state.build && state.build.version) || '1.0.0', downloads: downloadsHtml(),
    });
    // The help builders escape every value they insert; this is the one place markup is parsed.
    const doc = new DOMParser().parseFromString('<body>' + html + '</body>', 'text/html');
    const box = el('div', { class: 'card help-card' });
    append(box, [...doc.body.childNodes].map((x) => document.adoptNode(x)));
    fill($('content'), box);
    addCopyButtons(box);
    $('content').scrollTop = 0;
    window.scrollTo(0, 0);
  }
  function toggleView(view) {
    state.view = state.view === view ? 'segments' : view;
    drawNav();
    drawSidebar(true);
    resetSegmentView();
    drawContent();
  }

  // The settings page and the password change live in settings.js.
  function drawPrefs() {
    resetSegmentView();
    const box = el('div', { class: 'prefs-page' });
    fill($('content'), box);
    window.orbSettings.render(box);
  }

  function afterLanguageChange(keepContent) {
    i18n.apply(document);
    if (!state.shown) { drawLogin(); return; }
    resetSegmentView();
    drawSidebar(true);
    drawBuild();
    if (!keepContent) drawContent();
  }

  // ---------------------------------------------------------------- wiring

  function wire() {
    $('login-form').addEventListener('submit', submitLogin);
    $('login-switch').addEventListener('click', () => {
      state.registering = !state.registering;
      loginMessage('', '');
      drawLogin();
    });
    $('login-forgot').addEventListener('click', forgot);
    $('login-resend').addEventListener('click', resend);
    $('nav-logout').addEventListener('click', logout);
    $('nav-help').addEventListener('click', () => toggleView('help'));
    $('nav-settings').addEventListener('click', () => toggleView('prefs'));
    $('nav-password').addEventListener('click', () => window.orbSettings.passwordDialog());
    $('segment-new').addEventListener('click', () => segmentDialog(null));
    $('modal').addEventListener('keydown', modalKeydown);
    $('modal-backdrop').addEventListener('mousedown', (ev) => {
      if (ev.target !== $('modal-backdrop')) return;
      const modal = $('modal');
      modal.classList.remove('attention');
      void modal.offsetWidth;  // restart the animation
      modal.classList.add('attention');
    });
    document.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      if (!$('menu').classList.contains('hidden')) { closeMenu(); ev.preventDefault(); return; }
      if (modalOpen()) { closeModal(); ev.preventDefault(); }
    });
    document.addEventListener('mousedown', (ev) => { if (!$('menu').contains(ev.target)) closeMenu(); });
    window.addEventListener('resize', closeMenu);
    window.addEventListener('scroll', closeMenu, true);
  }

  // The console's tools (terminal, bulk update, PuTTY line, export, settings page,
  // change history) draw their dialogs, built with el(), through this host.
  const host = {
    api, state, toast, fail, refresh, closeModal,
    openModal(body, opts) {
      opts = opts || {};
      openModal({ title: opts.title, wide: opts.wide, className: opts.className, body: [].concat(body) });
      return $('modal').querySelector('.modal-body');
    },
    onModalClose(fn) { if (modalOpen()) modalHooks.push(fn); },
    confirm: (message) => confirmDialog({ title: '', message }),
    applyPreferences(prefs) { Object.assign(state.prefs, prefs); resetSegmentView(); },
    languageChanged() { afterLanguageChange(true); },
    signedOut() { stopTimer(); showLogin(); },
  };
  const tools = () => window.orbTools || null;

  async function boot() {
    i18n.use(i18n.preferred());
    state.sort = loadSort();
    if (tools()) tools().attach(host);
    wire();
    let session = null;
    try { session = await api.session(); } catch (e) { session = null; }
    if (session) applySession(session);
    if (session && session.authenticated) showApp();
    else showLogin();
  }

  // Hooks for the browser test and later tools of the page.
  window.orbConsole = { state, refresh, el, fmtBytes, fmtDuration, cmpVersion };
  boot();
})();
