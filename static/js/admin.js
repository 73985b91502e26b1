// The server administrator's page: overview, accounts, mail, access, Telegram
// proxy, import and export, support. It talks only to /api/admin/* and shares
// the console's translation tables (keys beginning "a.").
(function () {
  'use strict';

  const SUPPORT_MAIL = 'support@orb-lattice.net';
  const PAGES = ['dashboard', 'users', 'mail', 'access', 'telegram', 'transfer', 'support'];
  const TOAST_MS = 5000;

  const state = {
    page: 'dashboard',
    users: [],
    maxAttempts: 0,
    sort: { key: 'createdAt', dir: 1 },
    settings: null,
    session: null,
  };

  const $ = (id) => document.getElementById(id);
  const t = (key, vars) => window.i18n.t(key, vars);

  const { el, fill, showNotice } = window.orbDom;

  // One request function for every call: JSON in, JSON out, the server's
  // "error" (or the status text) as the failure's message.
  async function request(method, path, body) {
    const init = { method, credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      // A file already checked to be JSON goes as it is, straight from the disk.
      init.body = body instanceof Blob ? body : JSON.stringify(body);
    }
    const res = await fetch(path, init);
    // Read to the end even when empty: a page reloaded right after (sign-out)
    // would otherwise cut a request the browser had not yet marked finished.
    const text = await res.text();
    if (res.status === 204) return null;
    let data = null;
    if (text) {
      try { data = JSON.parse(text); } catch (e) { data = null; }
    }
    if (!res.ok) {
      const err = new Error((data && data.error) || res.statusText || String(res.status));
      err.status = res.status;
      throw err;
    }
    return data;
  }

  const api = {
    session: () => request('GET', 'api/admin/session'),
    login: (username, password) => request('POST', 'api/admin/login', { username, password }),
    logout: () => request('POST', 'api/admin/logout'),
    overview: () => request('GET', 'api/admin/overview'),
    users: () => request('GET', 'api/admin/users'),
    block: (id, blocked, reason) =>
      request('POST', 'api/admin/users/' + encodeURIComponent(id) + '/block', { blocked, reason }),
    unlock: (id) => request('POST', 'api/admin/users/' + encodeURIComponent(id) + '/unlock'),
    remove: (id) => request('DELETE', 'api/admin/users/' + encodeURIComponent(id)),
    purge: () => request('POST', 'api/admin/users/purge-unconfirmed'),
    settings: () => request('GET', 'api/admin/settings'),
    saveSettings: (s) => request('PUT', 'api/admin/settings', s),
    testMail: (to) => request('POST', 'api/admin/settings/test-mail', { to }),
    password: (current, next) => request('POST', 'api/admin/password', { current, new: next }),
    import: (doc) => request('POST', 'api/admin/import', doc),
  };

  // ---- notices ----

  function toast(message, kind) {
    const box = document.createElement('div');
    box.className = 'adm-toast ' + (kind === 'bad' ? 'bad' : 'good');
    box.setAttribute('role', kind === 'bad' ? 'alert' : 'status');
    box.textContent = message;
    showNotice($('adm-toasts'), box, TOAST_MS);
  }
  const good = (message) => toast(message, 'good');
  const bad = (err) => toast(err && err.message ? err.message : String(err || t('a.failed')), 'bad');

  // ---- formats ----

  function bytes(n) {
    n = Number(n) || 0;
    const units = ['unit.b', 'unit.kb', 'unit.mb', 'unit.gb', 'unit.tb'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    if (i > 0 && Number(n.toFixed(1)) >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(1)) + ' ' + t(units[i]);
  }

  function when(seconds) {
    if (!seconds) return '—';
    try {
      return new Date(seconds * 1000).toLocaleString(window.i18n.lang, {
        day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit',
      });
    } catch (e) {
      return new Date(seconds * 1000).toLocaleString();
    }
  }

  const int = (value) => {
    const n = parseInt(String(value).trim(), 10);
    return Number.isFinite(n) ? n : 0;
  };

  // ---- frame ----

  function showWarning() {
    const warn = $('adm-warn');
    const on = !!(state.session && state.session.defaultPassword);
    warn.textContent = on ? t('a.defaultpassword') : '';
    warn.classList.toggle('on', on);
  }

  function translateFrame() {
    document.title = t('a.title');
    $('adm-lang').value = window.i18n.lang;
    showWarning();
    const version = state.session && state.session.version;
    $('adm-build').textContent = version ? t('build.version', { version }) : '';
    for (const b of document.querySelectorAll('#adm-menu [data-page]')) {
      b.classList.toggle('active', b.dataset.page === state.page);
      if (b.dataset.page === state.page) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
  }

  function showFrame() {
    $('adm-login').classList.add('hidden');
    $('adm-frame').classList.remove('hidden');
    translateFrame();
    draw();
  }

  function showNotAllowed() {
    document.title = t('a.title');
    fill(document.body,
      el('div', { class: 'adm-login' },
        el('div', { class: 'adm-login-card adm-notallowed' },
          el('div', { class: 'adm-brand' },
            el('span', { class: 'adm-mark' }, 'ORB'), el('span', { class: 'adm-name' }, 'Lattice')),
          el('p', null, t('a.notallowed')))));
  }

  // ---- drawing pages ----

  let drawSeq = 0;

  async function draw() {
    const seq = ++drawSeq;
    const content = $('adm-content');
    translateFrame();
    fill(content, el('p', { class: 'adm-loading' }, t('a.loading')));
    try {
      const page = await renderers[state.page]();
      if (seq !== drawSeq) return; // a newer page was asked for meanwhile
      fill(content, page);
      window.i18n.apply(content);
      if (binders[state.page]) binders[state.page](content);
    } catch (err) {
      if (seq !== drawSeq) return;
      fill(content, el('p', { class: 'adm-error' }, err && err.message ? err.message : t('a.failed')));
    }
  }

  function go(page) {
    if (PAGES.indexOf(page) < 0) return;
    state.page = page;
    draw();
  }

  function heading(key) {
    return el('h1', { class: 'adm-title' }, t(key));
  }

  // ---- account tables ----

  const TEXT_COLUMNS = { email: true, lastIp: true, country: true };

  function sortValue(u, key) {
    switch (key) {
      case 'traffic':
      case 'total': return (Number(u.rxBytes) || 0) + (Number(u.txBytes) || 0);
      default: return u[key];
    }
  }

  function sortedUsers() {
    const { key, dir } = state.sort;
    const collator = new Intl.Collator(window.i18n.lang, { sensitivity: 'base', numeric: true });
    return state.users.slice().sort((a, b) => {
      let c;
      if (TEXT_COLUMNS[key]) {
        c = collator.compare(String(sortValue(a, key) || ''), String(sortValue(b, key) || ''));
      } else {
        c = (Number(sortValue(a, key)) || 0) - (Number(sortValue(b, key)) || 0);
      }
      return c * dir;
    });
  }

  function isLocked(u) {
    return !u.blocked && state.maxAttempts > 0 && (Number(u.failures) || 0) >= state.maxAttempts;
  }

  function th(key, label, numeric) {
    const sorted = state.sort.key === key;
    const arrow = sorted ? (state.sort.dir > 0 ? ' ↑' : ' ↓') : '';
    return el('th', {
      class: 'adm-sortable' + (numeric ? ' num' : '') + (sorted ? ' sorted' : ''),
      'data-sort': key, title: t('a.users.sorthint'),
    }, t(label) + arrow);
  }

  const td = (cls, text) => el('td', cls ? { class: cls } : null, text);

  function table(cls, head, rows) {
    return el('div', { class: 'adm-scroll' },
      el('table', { class: cls }, el('thead', null, el('tr', null, head)), el('tbody', null, rows)));
  }

  function shortTable() {
    if (!state.users.length) return el('p', { class: 'adm-empty' }, t('a.users.empty'));
    return table('adm-table', [
      th('email', 'a.col.email'), th('traffic', 'a.col.traffic', true),
      th('nodes', 'a.col.machines', true), th('lastSeen', 'a.col.lastseen'),
    ], sortedUsers().map((u) => el('tr', null,
      td('adm-email', u.email),
      td('num', bytes((Number(u.rxBytes) || 0) + (Number(u.txBytes) || 0))),
      td('num', u.nodes || 0),
      td(null, when(u.lastSeen)))));
  }

  function fullTable() {
    if (!state.users.length) return el('p', { class: 'adm-empty' }, t('a.users.empty'));
    const head = [
      th('email', 'a.col.email'), th('confirmedAt', 'a.col.confirmed'), th('lastSeen', 'a.col.lastseen'),
      th('lastIp', 'a.col.ip'), th('country', 'a.col.country'), th('segments', 'a.col.segments', true),
      th('nodes', 'a.col.machines', true), th('rxBytes', 'a.col.rx', true), th('txBytes', 'a.col.tx', true),
      th('total', 'a.col.total', true), el('th', { class: 'adm-actions' }),
    ];
    const rows = sortedUsers().map((u) => {
      const locked = isLocked(u);
      let label = null;
      if (u.blocked) {
        label = [' ', el('span', { class: 'adm-label bad', title: u.reason || '' }, t('a.users.isblocked'))];
      } else if (locked) {
        label = [' ', el('span', { class: 'adm-label warn' }, t('a.users.islocked'))];
      }
      const small = (act, title, text, extra) => el('button', {
        type: 'button', class: 'adm-btn adm-small' + (extra || ''), 'data-act': act, 'data-id': u.id, title,
      }, text);
      const actions = [
        locked ? small('unlock', t('a.users.forget.hint'), t('a.users.forget', { n: u.failures || 0 })) : null,
        small('block', t(u.blocked ? 'a.users.unblock.hint' : 'a.users.block.hint'),
          t(u.blocked ? 'action.unblock' : 'action.block')),
        small('delete', null, t('action.delete'), ' adm-danger'),
      ];
      const total = (Number(u.rxBytes) || 0) + (Number(u.txBytes) || 0);
      return el('tr', { 'data-id': u.id },
        el('td', { class: 'adm-email' }, u.email, label),
        td(null, u.confirmedAt ? when(u.confirmedAt) : t('a.no')),
        td(null, when(u.lastSeen)),
        td('mono', u.lastIp || '—'),
        td(null, u.country || '—'),
        td('num', u.segments || 0),
        td('num', u.nodes || 0),
        td('num', bytes(u.rxBytes)),
        td('num', bytes(u.txBytes)),
        td('num', bytes(total)),
        el('td', { class: 'adm-actions' }, el('div', { class: 'adm-actions-in' }, actions)));
    });
    return table('adm-table adm-users', head, rows);
  }

  function bindSort(root) {
    for (const cell of root.querySelectorAll('th[data-sort]')) {
      cell.addEventListener('click', () => {
        const key = cell.dataset.sort;
        if (state.sort.key === key) state.sort.dir = -state.sort.dir;
        else state.sort = { key, dir: 1 };
        draw();
      });
    }
  }

  async function loadUsers() {
    const answer = await api.users();
    state.users = (answer && answer.users) || [];
    state.maxAttempts = (answer && Number(answer.maxAttempts)) || 0;
  }

  async function loadSettings() {
    const answer = await api.settings();
    state.settings = (answer && answer.settings) || {};
    state.settings.smtp = state.settings.smtp || {};
    state.settings.telegramProxy = state.settings.telegramProxy || {};
    return answer;
  }

  // Sends the whole settings record; the two secrets travel empty unless the
  // form put a new one in, so the stored ones are kept.
  async function saveSettings() {
    await api.saveSettings(state.settings);
  }

  function field(id, label, value, extra) {
    return el('label', { class: 'adm-field' }, el('span', null, t(label)),
      el('input', Object.assign({ id, value: value === undefined || value === null ? '' : value }, extra || {})));
  }

  function check(id, label, on, hint) {
    return [
      el('label', { class: 'adm-check' }, el('input', { type: 'checkbox', id, checked: !!on }), el('span', null, t(label))),
      hint ? el('p', { class: 'adm-hint' }, t(hint)) : null,
    ];
  }

  const hint = (key) => el('p', { class: 'adm-hint' }, t(key));
  const card = (...children) => el('section', { class: 'adm-card' }, children);
  const h2 = (key) => el('h2', null, t(key));
  const row = (...children) => el('div', { class: 'adm-row' }, children);
  const SHORT_NUMBER = { inputmode: 'numeric', class: 'adm-short' };

  function select(id, cls, kinds, chosen, label) {
    return el('select', { id, class: cls },
      kinds.map((kind) => el('option', { value: kind, selected: kind === chosen }, label(kind))));
  }

  function secret(id, label, keptKey, kept) {
    return el('label', { class: 'adm-field' }, el('span', null, t(label)),
      el('input', { id, type: 'password', autocomplete: 'new-password', placeholder: kept ? t(keptKey) : null }));
  }

  // ---- the pages ----

  const renderers = {
    async dashboard() {
      const [overview] = await Promise.all([api.overview(), loadUsers()]);
      const users = overview.users || {}, totals = overview.totals || {};
      const cards = [
        ['a.card.registered', users.total || 0],
        ['a.card.confirmed', users.confirmed || 0],
        ['a.card.blocked', users.blocked || 0],
        ['a.card.segments', totals.segments || 0],
        ['a.card.machines', totals.nodes || 0],
        ['a.card.online', totals.online || 0],
        ['a.card.rx', bytes(totals.rxBytes)],
        ['a.card.tx', bytes(totals.txBytes)],
      ];
      return [
        heading('a.menu.dashboard'),
        overview.mailConfigured === false ? el('p', { class: 'adm-banner warn' }, t('a.warn.nomail')) : null,
        overview.allowRegistration === false ? el('p', { class: 'adm-banner warn' }, t('a.warn.noregistration')) : null,
        el('div', { class: 'adm-cards' }, cards.map(([label, value]) => el('div', { class: 'adm-stat' },
          el('div', { class: 'adm-stat-label' }, t(label)), el('div', { class: 'adm-stat-value' }, value)))),
        card(shortTable()),
      ];
    },

    async users() {
      await loadUsers();
      return [
        heading('a.menu.users'),
        card(
          el('div', { class: 'adm-card-head' }, el('span', { class: 'adm-hint' }, t('a.users.sorthint')),
            el('button', { type: 'button', class: 'adm-btn adm-danger', id: 'adm-purge' }, t('a.users.purge'))),
          fullTable()),
      ];
    },

    async mail() {
      const answer = await loadSettings();
      const smtp = state.settings.smtp;
      const tls = ['ssl', 'starttls', 'none'].indexOf(smtp.tls) >= 0 ? smtp.tls : 'ssl';
      return [
        heading('a.menu.mail'),
        card(hint('a.mail.hint'),
          el('form', { id: 'adm-mail', class: 'adm-form', autocomplete: 'off' },
            row(field('adm-mail-host', 'a.mail.host', smtp.host),
              field('adm-mail-port', 'a.mail.port', smtp.port || '', SHORT_NUMBER)),
            el('label', { class: 'adm-field' }, el('span', null, t('a.mail.tls')),
              select('adm-mail-tls', null, ['ssl', 'starttls', 'none'], tls, (kind) => t('a.mail.tls.' + kind))),
            row(field('adm-mail-user', 'a.mail.user', smtp.username, { autocomplete: 'off' }),
              secret('adm-mail-pass', 'a.mail.password', 'a.mail.password.kept', answer && answer.smtpPasswordSet)),
            row(field('adm-mail-from', 'a.mail.from', smtp.from), field('adm-mail-fromname', 'a.mail.fromname', smtp.fromName)),
            el('div', { class: 'adm-buttons' },
              el('button', { type: 'submit', class: 'adm-btn adm-primary' }, t('action.save')),
              el('button', { type: 'button', class: 'adm-btn', id: 'adm-mail-test' }, t('a.mail.test'))))),
      ];
    },

    async access() {
      await loadSettings();
      const s = state.settings;
      return [
        heading('a.menu.access'),
        el('form', { id: 'adm-access', class: 'adm-form', autocomplete: 'off' },
          card(h2('a.access.registration'),
            check('adm-allowreg', 'a.access.allowreg', s.allowRegistration),
            field('adm-grace', 'a.access.grace', s.unconfirmedGraceHours || 0, SHORT_NUMBER),
            check('adm-geo', 'a.access.geo', s.geoLookup, 'a.access.geo.hint')),
          card(h2('a.access.ips'),
            check('adm-ips-on', 'a.access.ips.on', s.adminIpsEnabled),
            el('label', { class: 'adm-field' }, el('span', null, t('a.access.ips.list')),
              el('textarea', { id: 'adm-ips', rows: 4, spellcheck: 'false' }, (s.adminIps || []).join('\n'))),
            hint('a.access.ips.hint')),
          card(h2('a.access.guessing'),
            field('adm-attempts', 'a.access.attempts', s.maxAttempts || 0, SHORT_NUMBER),
            field('adm-window', 'a.access.window', s.attemptWindowMinutes || 0, SHORT_NUMBER),
            field('adm-lockout', 'a.access.lockout', s.lockoutMinutes || 0, SHORT_NUMBER)),
          el('div', { class: 'adm-buttons' },
            el('button', { type: 'submit', class: 'adm-btn adm-primary' }, t('a.access.save')))),
        card(h2('a.access.password'),
          el('form', { id: 'adm-password', class: 'adm-form', autocomplete: 'off' },
            el('input', {
              type: 'text', name: 'username', autocomplete: 'username',
              value: state.session && state.session.username || 'admin',
              class: 'hidden', tabindex: '-1', 'aria-hidden': 'true',
            }),
            row(
              el('label', { class: 'adm-field' }, el('span', null, t('password.current')),
                el('input', { id: 'adm-pass-current', type: 'password', autocomplete: 'current-password' })),
              el('label', { class: 'adm-field' }, el('span', null, t('password.new')),
                el('input', { id: 'adm-pass-new', type: 'password', autocomplete: 'new-password', minlength: 8 }))),
            el('div', { class: 'adm-buttons' },
              el('button', { type: 'submit', class: 'adm-btn' }, t('a.access.changepassword'))))),
      ];
    },

    async telegram() {
      const answer = await loadSettings();
      const p = state.settings.telegramProxy;
      const scheme = ['http', 'https', 'socks5'].indexOf(p.scheme) >= 0 ? p.scheme : 'http';
      return [
        heading('a.menu.telegram'),
        hint('a.tg.hint'),
        card(h2('a.tg.proxy'), hint('a.tg.proxy.hint'),
          el('form', { id: 'adm-tg', class: 'adm-form', autocomplete: 'off' },
            check('adm-tg-on', 'a.tg.proxy.on', p.enabled, 'a.tg.proxy.on.hint'),
            row(
              el('label', { class: 'adm-field' }, el('span', null, t('a.tg.proxy.scheme')),
                select('adm-tg-scheme', 'adm-short', ['http', 'https', 'socks5'], scheme, (kind) => kind)),
              field('adm-tg-host', 'a.tg.proxy.host', p.host),
              field('adm-tg-port', 'a.tg.proxy.port', p.port || '', Object.assign({ placeholder: '3128' }, SHORT_NUMBER))),
            hint('a.tg.proxy.empty'),
            row(field('adm-tg-user', 'a.tg.proxy.user', p.user, { autocomplete: 'off' }),
              secret('adm-tg-pass', 'a.tg.proxy.pass', 'a.tg.proxy.pass.kept', answer && answer.proxyPasswordSet)),
            el('div', { class: 'adm-buttons' },
              el('button', { type: 'submit', class: 'adm-btn adm-primary' }, t('action.save'))))),
      ];
    },

    async transfer() {
      const link = (what, label) => el('a', {
        class: 'adm-btn', download: true, href: 'api/admin/export' + (what ? '?what=' + what : ''), 'data-what': what || 'all',
      }, t(label));
      return [
        heading('a.menu.transfer'),
        hint('a.transfer.hint'),
        card(h2('a.transfer.export'), hint('a.transfer.export.hint'),
          el('div', { class: 'adm-buttons' },
            link('users', 'a.transfer.export.users'), link('segments', 'a.transfer.export.segments'),
            link('settings', 'a.transfer.export.settings'), link('', 'a.transfer.export.all')),
          hint('a.transfer.export.segments.hint')),
        card(h2('a.transfer.import'), hint('a.transfer.import.hint'),
          row(el('label', { class: 'adm-field' }, el('span', null, t('a.transfer.file')),
            el('input', { type: 'file', id: 'adm-import-file', accept: '.json,application/json' }))),
          el('div', { class: 'adm-buttons' },
            el('button', { type: 'button', class: 'adm-btn adm-primary', id: 'adm-import' }, t('a.transfer.load')))),
      ];
    },

    async support() {
      let overview = null;
      try { overview = await api.overview(); } catch (e) { overview = null; }
      const lines = [
        'ORB-Lattice ' + ((state.session && state.session.version) || '—'),
        'server: ' + location.origin,
        'browser: ' + navigator.userAgent,
      ];
      if (overview) {
        const u = overview.users || {}, tt = overview.totals || {};
        lines.push('users: ' + (u.total || 0) + ', confirmed: ' + (u.confirmed || 0));
        lines.push('segments: ' + (tt.segments || 0) + ', machines: ' + (tt.nodes || 0) + ', online: ' + (tt.online || 0));
        lines.push('mail configured: ' + (overview.mailConfigured ? 'yes' : 'no') +
          ', registration: ' + (overview.allowRegistration ? 'open' : 'closed'));
      }
      return [
        heading('a.menu.support'),
        card(el('p', null, t('a.support.intro')),
          el('p', null, el('a', { class: 'adm-mail', href: 'mailto:' + SUPPORT_MAIL }, SUPPORT_MAIL)),
          hint('a.support.languages')),
        card(
          el('div', { class: 'adm-card-head' }, h2('a.support.attach'),
            el('button', { type: 'button', class: 'adm-btn', id: 'adm-support-copy' }, t('a.support.copy'))),
          hint('a.support.attach.hint'),
          el('pre', { class: 'adm-facts', id: 'adm-facts' }, lines.join('\n'))),
      ];
    },
  };

  // ---- what the pages' controls do ----

  async function act(fn, notice) {
    try {
      await fn();
      if (notice) good(notice);
      draw();
    } catch (err) {
      bad(err);
    }
  }

  function findUser(id) {
    return state.users.find((u) => u.id === id);
  }

  const binders = {
    dashboard(root) { bindSort(root); },

    users(root) {
      bindSort(root);
      const purge = root.querySelector('#adm-purge');
      if (purge) {
        purge.addEventListener('click', async () => {
          if (!window.confirm(t('a.users.purge.confirm'))) return;
          try {
            const answer = await api.purge();
            good(t('a.users.purged', { n: (answer && answer.removed) || 0 }));
            draw();
          } catch (err) { bad(err); }
        });
      }
      for (const button of root.querySelectorAll('[data-act]')) {
        button.addEventListener('click', () => {
          const u = findUser(button.dataset.id);
          if (!u) return;
          switch (button.dataset.act) {
            case 'unlock':
              act(() => api.unlock(u.id), t('a.users.forgotten'));
              break;
            case 'block': {
              const blocking = !u.blocked;
              act(() => api.block(u.id, blocking, blocking ? t('a.users.block.reason') : ''),
                t(blocking ? 'a.users.blocked' : 'a.users.unblocked'));
              break;
            }
            case 'delete':
              if (window.confirm(t('a.users.delete.confirm', { email: u.email }))) {
                act(() => api.remove(u.id), t('a.users.deleted'));
              }
              break;
          }
        });
      }
    },

    mail(root) {
      root.querySelector('#adm-mail').addEventListener('submit', (ev) => {
        ev.preventDefault();
        state.settings.smtp = {
          host: $('adm-mail-host').value.trim(),
          port: int($('adm-mail-port').value),
          username: $('adm-mail-user').value.trim(),
          password: $('adm-mail-pass').value,
          from: $('adm-mail-from').value.trim(),
          fromName: $('adm-mail-fromname').value.trim(),
          tls: $('adm-mail-tls').value,
        };
        state.settings.telegramProxy.pass = '';
        act(saveSettings, t('a.mail.saved'));
      });
      root.querySelector('#adm-mail-test').addEventListener('click', async () => {
        const to = window.prompt(t('a.mail.test.ask'), $('adm-mail-from').value.trim());
        if (to === null) return;
        try {
          await api.testMail(to.trim());
          good(t('a.mail.test.sent'));
        } catch (err) { bad(err); }
      });
    },

    access(root) {
      root.querySelector('#adm-access').addEventListener('submit', (ev) => {
        ev.preventDefault();
        const s = state.settings;
        s.allowRegistration = $('adm-allowreg').checked;
        s.unconfirmedGraceHours = int($('adm-grace').value);
        s.geoLookup = $('adm-geo').checked;
        s.adminIpsEnabled = $('adm-ips-on').checked;
        s.adminIps = $('adm-ips').value.split('\n').map((l) => l.trim()).filter((l) => l !== '');
        s.maxAttempts = int($('adm-attempts').value);
        s.attemptWindowMinutes = int($('adm-window').value);
        s.lockoutMinutes = int($('adm-lockout').value);
        s.smtp.password = '';
        s.telegramProxy.pass = '';
        act(saveSettings, t('a.access.saved'));
      });
      root.querySelector('#adm-password').addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const current = $('adm-pass-current'), next = $('adm-pass-new');
        try {
          await api.password(current.value, next.value);
          current.value = '';
          next.value = '';
          if (state.session) state.session.defaultPassword = false;
          showWarning();
          good(t('a.access.passwordchanged'));
        } catch (err) { bad(err); }
      });
    },

    telegram(root) {
      root.querySelector('#adm-tg').addEventListener('submit', (ev) => {
        ev.preventDefault();
        state.settings.telegramProxy = {
          enabled: $('adm-tg-on').checked,
          scheme: $('adm-tg-scheme').value,
          host: $('adm-tg-host').value.trim(),
          port: $('adm-tg-port').value.trim(),
          user: $('adm-tg-user').value.trim(),
          pass: $('adm-tg-pass').value,
        };
        state.settings.smtp.password = '';
        act(saveSettings, t('a.tg.saved'));
      });
    },

    transfer(root) {
      root.querySelector('#adm-import').addEventListener('click', async () => {
        const input = root.querySelector('#adm-import-file');
        const file = input.files && input.files[0];
        if (!file) { toast(t('a.transfer.nofile'), 'bad'); return; }
        try {
          JSON.parse(await file.text());
          const answer = (await api.import(file)) || {};
          good(t('a.transfer.done', { added: answer.added || 0, skipped: answer.skipped || 0 }));
          const c = answer.segments || {};
          if ((c.segments || 0) + (c.segmentsSkipped || 0) > 0) {
            good(t('a.transfer.done.segments', {
              segments: c.segments || 0, nodes: c.nodes || 0, invites: c.invites || 0,
              skipped: (c.segmentsSkipped || 0) + (c.nodesSkipped || 0) + (c.invitesSkipped || 0),
            }));
          }
          input.value = '';
        } catch (err) { bad(err); }
      });
    },

    support(root) {
      root.querySelector('#adm-support-copy').addEventListener('click', async () => {
        const facts = root.querySelector('#adm-facts');
        try {
          if (!navigator.clipboard || !window.isSecureContext) throw new Error('clipboard');
          await navigator.clipboard.writeText(facts.textContent);
          good(t('a.support.copied'));
        } catch (e) {
          const range = document.createRange();
          range.selectNodeContents(facts);
          const sel = window.getSelection();
          sel.removeAllRanges();
          sel.addRange(range);
          toast(t('a.support.copymanual'), 'bad');
        }
      });
    },
  };

  // ---- start ----

  async function signIn(ev) {
    ev.preventDefault();
    const error = $('adm-login-error');
    error.textContent = '';
    try {
      const answer = await api.login($('adm-login-user').value.trim(), $('adm-login-pass').value);
      state.session = Object.assign({}, state.session || {}, answer || {});
      $('adm-login-pass').value = '';
      showFrame();
    } catch (err) {
      error.textContent = err.message;
    }
  }

  async function start() {
    // The menu offers the languages whose tables the page loaded.
    const registered = window.i18n.registered || [];
    for (const option of Array.from($('adm-lang').options)) {
      if (registered.length && registered.indexOf(option.value) < 0) option.remove();
    }
    window.i18n.use(window.i18n.preferred());
    $('adm-lang').value = window.i18n.lang;
    document.title = t('a.title');

    $('adm-login-form').addEventListener('submit', signIn);
    $('adm-logout').addEventListener('click', async () => {
      try { await api.logout(); } catch (e) { /* reload either way */ }
      location.reload();
    });
    $('adm-lang').addEventListener('change', () => {
      window.i18n.use($('adm-lang').value);
      if (!$('adm-frame').classList.contains('hidden')) draw();
      else document.title = t('a.title');
    });
    for (const b of document.querySelectorAll('#adm-menu [data-page]')) {
      b.addEventListener('click', () => go(b.dataset.page));
    }

    let session = null;
    try { session = await api.session(); } catch (e) { session = null; }
    if (session && session.allowed === false) { showNotAllowed(); return; }
    state.session = session;
    if (session && session.authenticated) { showFrame(); return; }
    $('adm-login-pass').focus();
  }

  // Exposed for the browser tests and for poking at the page from the console.
  window.orbAdmin = { state, go, draw };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
