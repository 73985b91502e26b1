// The console's tools beyond the machine table: bulk update, PuTTY command
// line, CSV export and the change history.
//
// The console attaches itself once, before any tool is used:
//
//   orbTools.attach({
//     api,                    // the console's request table (js/api.js)
//     state,                  // its page state: nodes, downloads, email and
//                             //   prefs (the eight preferences)
//     toast(message, kind),   // kind "good" or "bad"
//     fail(err),              // its error display (a 401 goes to sign-in)
//     openModal(body, {title, wide}) → element,  // fills and shows the one
//                             //   dialog with these nodes (built with el()) as its body
//     closeModal(),
//     onModalClose(fn),       // fn runs once when that dialog closes, however
//     refresh(),
//   });
//
// Then:
//   orbTools.newestVersion(nodes, downloads) → text or ''
//   orbTools.isBehind(node, newest), orbTools.canUpdate(node, newest)
//   orbTools.updatable(nodes, downloads) → machines the bulk update may take
//   orbTools.updateAll(nodes)        the bulk update dialog
//   orbTools.putty(node)             PuTTY line to the clipboard
//   orbTools.exportDialog(segment, nodes)  nodes in the table's order
//   orbTools.csv(...)                the file text (exported for tests)
//   orbTools.changelog(side)         "server" or "client": the change history
//   orbTools.copy(text) → Promise<boolean>
(function () {
  'use strict';

  const t = (key, vars) => window.i18n.t(key, vars);
  let host = null;

  const { el, fill } = window.orbDom;

  // The dialogs' two common rows: an error line and the buttons.
  const errorLine = () => el('p', { class: 'error orb-error', role: 'alert' });
  const buttons = (...children) => el('div', { class: 'orb-buttons' }, children);
  const closeButton = (key) => el('button', { type: 'button', class: 'btn', 'data-act': 'close' }, t(key || 'action.close'));
  const fieldLabel = (cls, label, input) => el('label', { class: cls }, el('span', null, label), input);

  async function copy(text) {
    try {
      if (!navigator.clipboard || !window.isSecureContext) return false;
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      return false;
    }
  }

  function selectText(el) {
    if (el.select) { el.focus(); el.select(); return; }
    const range = document.createRange();
    range.selectNodeContents(el);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }

  // ---- versions ----

  function compareVersions(a, b) {
    const pa = String(a || '').split('.'), pb = String(b || '').split('.');
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
      const x = parseInt(pa[i], 10) || 0, y = parseInt(pb[i], 10) || 0;
      if (x !== y) return x < y ? -1 : 1;
    }
    return 0;
  }

  function publishedVersion(downloads) {
    let best = '';
    for (const d of downloads || []) {
      const m = /(\d+\.\d+\.\d+)/.exec(String(d.name || ''));
      if (m && (!best || compareVersions(m[1], best) > 0)) best = m[1];
    }
    return best;
  }

  function newestVersion(nodes, downloads) {
    let best = publishedVersion(downloads);
    for (const n of nodes || []) {
      if (n.version && (!best || compareVersions(n.version, best) > 0)) best = n.version;
    }
    return best;
  }

  function isBehind(node, newest) {
    return !!(node.version && newest && compareVersions(node.version, newest) < 0);
  }

  function canUpdate(node, newest) {
    return node.platform === 'linux' && !!node.online && node.state !== 'pending' &&
      node.state !== 'blocked' && isBehind(node, newest);
  }

  function updatable(nodes, downloads) {
    const newest = newestVersion(nodes, downloads);
    return (nodes || []).filter((n) => canUpdate(n, newest));
  }

  // ---- bulk update ----

  const UPDATE_TIMEOUT_MS = 4 * 60 * 1000;
  let bulk = null;

  function updateAll(nodes) {
    const h = host;
    // The yardstick is the whole segment, whatever list the caller passed.
    const newest = newestVersion((h.state.nodes || []).concat(nodes || []), h.state.downloads);
    const list = (nodes || []).filter((n) => canUpdate(n, newest));
    const rows = list.map((n) => el('li', { class: 'orb-upd-item', 'data-id': n.id },
      el('label', null, el('input', { type: 'checkbox', checked: true, 'data-id': n.id }),
        el('span', { class: 'orb-upd-name' }, n.name)),
      el('div', { class: 'orb-upd-ver' }, t('update.behind', { version: n.version, newest })),
      el('div', { class: 'orb-upd-status', 'data-status': true })));
    const tick = (which, key) => el('a', { href: '#', 'data-tick': which }, t(key));
    const mode = (value, key) => el('label', null,
      el('input', { type: 'radio', name: 'orb-upd-mode', value, checked: value === 'one' }), ' ' + t(key));
    const dialog = el('div', { class: 'orb-upd' },
      el('p', { class: 'hint' }, t('update.all.hint', { newest })),
      list.length ? null : el('p', null, t('update.all.none')),
      el('div', { class: 'orb-upd-tick' }, tick('all', 'update.all.tickall'), ' · ', tick('none', 'update.all.ticknone')),
      el('ul', { class: 'orb-upd-list' }, rows),
      el('fieldset', { class: 'orb-upd-mode' }, el('legend', null, t('update.all.mode')),
        mode('one', 'update.all.onebyone'), mode('all', 'update.all.together')),
      el('div', { class: 'orb-upd-progress hidden' },
        el('div', { class: 'orb-upd-bar' }, el('span')), el('div', { class: 'orb-upd-count' })),
      el('pre', { class: 'orb-upd-log hidden' }),
      el('div', { class: 'orb-upd-result', role: 'status' }),
      buttons(
        el('button', { type: 'button', class: 'btn primary', 'data-act': 'start' }),
        el('button', { type: 'button', class: 'btn hidden', 'data-act': 'cancel' }, t('update.all.cancel')),
        closeButton()));
    const root = h.openModal(dialog, { title: t('update.all.title') });
    const box = root.querySelector('.orb-upd');
    const startButton = box.querySelector('[data-act="start"]');
    const boxes = () => Array.from(box.querySelectorAll('.orb-upd-list input[type=checkbox]'));
    const ticked = () => boxes().filter((b) => b.checked).map((b) => list.find((n) => n.id === b.dataset.id));
    const label = () => {
      const n = ticked().length;
      startButton.textContent = t('update.all.start', { n });
      startButton.disabled = n === 0;
    };
    label();
    for (const b of boxes()) b.addEventListener('change', label);
    for (const a of box.querySelectorAll('[data-tick]')) {
      a.addEventListener('click', (ev) => {
        ev.preventDefault();
        if (run) return;
        for (const b of boxes()) b.checked = a.dataset.tick === 'all';
        label();
      });
    }
    box.querySelector('[data-act="close"]').addEventListener('click', () => h.closeModal());

    let run = null;
    const session = {
      sockets: new Set(),
      dispose() {
        if (run) run.stopped = true;
        for (const ws of this.sockets) { try { ws.close(); } catch (e) { /* closed */ } }
        this.sockets.clear();
        for (const timer of this.timers) clearTimeout(timer);
        this.timers.clear();
      },
      timers: new Set(),
    };
    bulk = session;
    if (h.onModalClose) h.onModalClose(() => { if (bulk === session) { bulk = null; session.dispose(); } });

    box.querySelector('[data-act="cancel"]').addEventListener('click', () => {
      if (run) { run.stopped = true; box.querySelector('[data-act="cancel"]').disabled = true; }
    });

    startButton.addEventListener('click', () => {
      const chosen = ticked();
      if (!chosen.length || run) return;
      const together = box.querySelector('input[name="orb-upd-mode"]:checked').value === 'all';
      run = { stopped: false, done: 0, started: 0, failed: 0, total: chosen.length };
      startButton.classList.add('hidden');
      box.querySelector('[data-act="cancel"]').classList.remove('hidden');
      for (const el of box.querySelectorAll('.orb-upd-list input, .orb-upd-mode input')) el.disabled = true;
      for (const n of chosen) status(n, t('update.all.waiting'));
      box.querySelector('.orb-upd-progress').classList.remove('hidden');
      progress();
      (together ? allAtOnce(chosen) : oneByOne(chosen)).then(finish);
    });

    function status(n, text, kind) {
      const el = box.querySelector('.orb-upd-item[data-id="' + CSS.escape(n.id) + '"] [data-status]');
      if (el) { el.textContent = text; el.className = 'orb-upd-status' + (kind ? ' ' + kind : ''); }
    }
    function log(line) {
      const pre = box.querySelector('.orb-upd-log');
      pre.classList.remove('hidden');
      pre.textContent += (pre.textContent ? '\n' : '') + line;
    }
    function progress() {
      const percent = run.total ? Math.round((run.done * 100) / run.total) : 0;
      box.querySelector('.orb-upd-bar span').style.width = Math.max(0, Math.min(100, percent)) + '%';
      box.querySelector('.orb-upd-count').textContent = t('update.all.progress', { done: run.done, total: run.total, percent });
    }

    // One machine: its own socket, closed by the server when the client
    // restarts (a start) or after a note (a failure); 4 minutes at most.
    function one(n) {
      return new Promise((resolve) => {
        if (bulk !== session) { resolve(); return; }
        status(n, t('update.all.running'));
        let timedOut = false;
        const ws = window.orbTerminal.connect({
          nodeId: n.id,
          onClose(reason) {
            clearTimeout(timer);
            session.timers.delete(timer);
            session.sockets.delete(ws);
            if (timedOut) reason = t('update.all.timeout');
            run.done++;
            if (reason) {
              run.failed++;
              status(n, reason, 'bad');
              log(n.name + ': ' + reason);
            } else {
              run.started++;
              status(n, t('update.all.started'), 'good');
            }
            progress();
            resolve();
          },
        });
        session.sockets.add(ws);
        const timer = setTimeout(() => { timedOut = true; try { ws.close(); } catch (e) { /* closed */ } }, UPDATE_TIMEOUT_MS);
        session.timers.add(timer);
      });
    }

    async function oneByOne(chosen) {
      for (const n of chosen) {
        if (run.stopped || bulk !== session) break;
        await one(n);
      }
    }

    function allAtOnce(chosen) {
      return Promise.all(chosen.map(one));
    }

    function finish() {
      if (bulk !== session) return;
      const cancel = box.querySelector('[data-act="cancel"]');
      cancel.classList.add('hidden');
      const vars = { done: run.stopped ? run.done : run.started, total: run.total, failed: run.failed };
      const result = box.querySelector('.orb-upd-result');
      result.textContent = t(run.stopped ? 'update.all.stopped' : 'update.all.done', vars);
      result.className = 'orb-upd-result ' + (run.failed ? 'warn' : 'good');
      h.refresh();
    }
  }

  // ---- PuTTY ----

  async function putty(node) {
    const h = host;
    let answer;
    try {
      answer = await h.api.sshCommand(node.id);
    } catch (err) { h.fail(err); return; }
    if (answer && answer.needsLogin) { puttyLogin(node); return; }
    const command = (answer && answer.command) || '';
    if (await copy(command)) {
      h.toast(t(answer.withheld ? 'putty.copied.nopassword' : 'putty.copied'), 'good');
      return;
    }
    const root = h.openModal(el('div', { class: 'orb-putty' },
      el('p', null, t('putty.manual')),
      el('input', { type: 'text', readonly: true, class: 'mono orb-putty-line', value: command }),
      buttons(closeButton())),
    { title: t('putty.title') });
    root.querySelector('[data-act="close"]').addEventListener('click', () => h.closeModal());
    const field = root.querySelector('.orb-putty-line');
    setTimeout(() => selectText(field), 0);
  }

  function puttyLogin(node) {
    const h = host;
    // Password managers are told to keep out: these are the machine's login, not the console's.
    const ignore = { 'data-lpignore': 'true', 'data-1p-ignore': 'true', 'data-bwignore': 'true' };
    const root = h.openModal(el('form', {
      class: 'orb-putty', autocomplete: 'off', 'data-lpignore': 'true', 'data-1p-ignore': 'true', 'data-form-type': 'other',
    },
    el('p', { class: 'hint' }, node.name + ' · ' + node.address),
    fieldLabel('field', t('terminal.user'), el('input', Object.assign({
      name: 'orb-term-user', class: 'orb-putty-user', type: 'text', autocomplete: 'off',
    }, ignore))),
    fieldLabel('field', t('terminal.password'), el('input', Object.assign({
      name: 'orb-term-pass', class: 'orb-putty-pass', type: 'password', autocomplete: 'new-password',
    }, ignore))),
    errorLine(),
    buttons(el('button', { type: 'submit', class: 'btn primary' }, t('action.save')), closeButton('action.cancel'))),
    { title: t('putty.login') });
    const form = root.querySelector('form');
    root.querySelector('[data-act="close"]').addEventListener('click', () => h.closeModal());
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const user = form.querySelector('.orb-putty-user').value.trim();
      if (!user) { form.querySelector('.orb-error').textContent = t('terminal.needuser'); return; }
      try {
        await h.api.setCredentials(node.id, user, form.querySelector('.orb-putty-pass').value);
      } catch (err) {
        form.querySelector('.orb-error').textContent = err && err.message ? err.message : t('error.generic');
        return;
      }
      h.closeModal();
      putty(node);
    });
  }

  // ---- CSV export ----

  const FORMULA = /^[=+\-@\t\r]/;
  const NEEDS_QUOTES = /["\r\n,;]|^\s|\s$/;

  function cell(value, exact) {
    let text = value === undefined || value === null ? '' : String(value);
    if (!exact && FORMULA.test(text)) text = "'" + text;
    if (NEEDS_QUOTES.test(text)) text = '"' + text.replace(/"/g, '""') + '"';
    return text;
  }

  function separator(lang) {
    return lang === 'en' || lang === 'ja' || lang === 'zh' ? ',' : ';';
  }

  function pad(n) { return String(n).padStart(2, '0'); }
  function ymd(d) { return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()); }

  function platformName(p) {
    if (p === 'windows') return 'Windows';
    if (p === 'linux') return 'Linux';
    return p || '';
  }

  function stateName(n) {
    if (n.state === 'pending') return t('state.pending');
    if (n.state === 'blocked') return t('state.blocked');
    return t(n.online ? 'state.online' : 'state.offline');
  }

  function lastSeen(n) {
    if (n.online) return t('state.online');
    if (!n.lastSeen) return '';
    const d = new Date(n.lastSeen * 1000);
    return ymd(d) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  // logins: null for no login columns, else a map id → {user, password, unreadable}.
  function csv(nodes, logins, lang) {
    const sep = separator(lang);
    const head = ['name', 'note', 'tag', 'platform', 'os', 'address', 'mac', 'version', 'state', 'lastseen', 'lastip', 'rx', 'tx']
      .map((k) => t('export.col.' + k));
    if (logins) head.push(t('export.col.user'), t('export.col.password'));
    const lines = [head.map((h) => cell(h)).join(sep)];
    for (const n of nodes) {
      const row = [n.name, n.note, n.tag, platformName(n.platform), n.sys && n.sys.osName, n.address, n.mac,
        n.version, stateName(n), lastSeen(n), n.lastIp, n.rxBytes || 0, n.txBytes || 0].map((v) => cell(v));
      if (logins) {
        const l = logins[n.id];
        row.push(cell(l ? l.user : '', true));
        row.push(cell(l ? (l.unreadable ? t('export.unreadable') : l.password) : '', true));
      }
      lines.push(row.join(sep));
    }
    return '\ufeff' + lines.join('\r\n') + '\r\n';
  }

  function fileName(segmentName, list, date) {
    const base = String(segmentName || '').replace(/[\\/:*?"<>|\s]+/g, '_');
    return base + '-' + list + '-' + ymd(date || new Date()) + '.csv';
  }

  function download(name, text) {
    const blob = new Blob([text], { type: 'text/csv;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  function exportDialog(segment, nodes) {
    const h = host;
    const lists = {
      all: nodes.slice(),
      online: nodes.filter((n) => n.online),
      windows: nodes.filter((n) => n.platform === 'windows'),
      linux: nodes.filter((n) => n.platform === 'linux'),
    };
    const choices = ['all', 'online', 'windows', 'linux'].map((key) => el('label', { class: 'check orb-radio' },
      el('input', { type: 'radio', name: 'orb-export-list', value: key, checked: key === 'all' }),
      el('span', null, t('export.' + key, { n: lists[key].length }))));
    const passOut = !!(h.state.prefs && h.state.prefs.allowPasswordOut);
    const root = h.openModal(el('form', { class: 'orb-export', autocomplete: 'off' },
      el('div', { class: 'orb-export-lists' }, choices),
      el('label', { class: 'check' }, el('input', { type: 'checkbox', class: 'orb-export-logins' }),
        el('span', null, t('export.logins'))),
      fieldLabel('field orb-export-pass hidden', t('login.password'),
        el('input', { type: 'password', class: 'orb-export-password', autocomplete: 'current-password' })),
      errorLine(),
      buttons(el('button', { type: 'submit', class: 'btn primary' }, t('action.save')), closeButton('action.cancel'))),
    { title: t('action.export') + ' · ' + segment.name });
    const form = root.querySelector('form');
    const withLogins = form.querySelector('.orb-export-logins');
    const passField = form.querySelector('.orb-export-pass');
    withLogins.addEventListener('change', () => passField.classList.toggle('hidden', !(withLogins.checked && passOut)));
    root.querySelector('[data-act="close"]').addEventListener('click', () => h.closeModal());
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const error = form.querySelector('.orb-error');
      error.textContent = '';
      const list = form.querySelector('input[name="orb-export-list"]:checked').value;
      const chosen = lists[list];
      let logins = null;
      if (withLogins.checked) {
        logins = {};
        if (passOut) {
          const password = form.querySelector('.orb-export-password').value;
          if (!password) { error.textContent = t('export.password.needed'); return; }
          try {
            const answer = await h.api.exportLogins(segment.id, password);
            for (const l of (answer && answer.logins) || []) logins[l.id] = l;
          } catch (err) {
            error.textContent = err && err.message ? err.message : t('error.generic');
            return;
          }
        } else {
          for (const n of chosen) if (n.sshUser) logins[n.id] = { user: n.sshUser, password: '' };
        }
      }
      download(fileName(segment.name, list), csv(chosen, logins, window.i18n.lang));
      h.closeModal();
      h.toast(t('export.done', { n: chosen.length }), 'good');
    });
  }

  // ---- build stamp and change history ----

  let history = null;

  function entryDate(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
    if (!m) return text || '';
    return new Date(+m[1], +m[2] - 1, +m[3]).toLocaleDateString(window.i18n.lang === 'ru' ? 'ru-RU' : 'en-GB');
  }

  async function changelog(side) {
    const h = host;
    const title = t(side === 'client' ? 'changelog.client' : 'changelog.server');
    const root = h.openModal(el('div', { class: 'orb-changelog' },
      el('div', { class: 'orb-changelog-body' }, el('p', { class: 'muted' }, t('log.loading'))),
      buttons(closeButton())),
    { title, wide: true });
    root.querySelector('[data-act="close"]').addEventListener('click', () => h.closeModal());
    const body = root.querySelector('.orb-changelog-body');
    if (!history) {
      try {
        history = await h.api.changelog();
      } catch (e) {
        history = null;
        fill(body, el('p', { class: 'error' }, t('changelog.failed')));
        return;
      }
    }
    const entries = (history && history[side === 'client' ? 'client' : 'server']) || [];
    if (!entries.length) { fill(body, el('p', null, t('changelog.empty'))); return; }
    fill(body,
      entries.some((e) => e.translated === false) ? el('p', { class: 'hint' }, t('changelog.english')) : null,
      entries.map((e) => el('section', { class: 'orb-changelog-entry' },
        el('h3', null, e.version, e.date ? [' ', el('span', null, entryDate(e.date))] : null),
        (e.notes || []).map((line) => el('p', null, line)))));
  }

  window.orbTools = {
    attach(h) { host = h; },
    get host() { return host; },
    copy,
    compareVersions,
    publishedVersion,
    newestVersion,
    isBehind,
    canUpdate,
    updatable,
    updateAll,
    putty,
    exportDialog,
    csv,
    cell,
    fileName,
    changelog,
    // Ends a running bulk update; the console calls it when its dialog closes
    // (onModalClose does the same for consoles that report closing).
    closeUpdate() { if (bulk) { const b = bulk; bulk = null; b.dispose(); } },
  };
})();
