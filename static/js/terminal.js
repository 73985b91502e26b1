// The terminal window: an SSH shell (or the client's update) on one Linux
// machine, drawn by xterm.js over the WebSocket /api/nodes/{id}/terminal.
//
//   orbTerminal.open(node, mode)   mode "shell" (terminal button) or "update"
//   orbTerminal.close()            ends the session; the console calls it
//                                  whenever its dialog closes
//   orbTerminal.load()             the library, fetched once per visit
//   orbTerminal.connect(opts)      one bare socket, used by the bulk update
//
// It works through the host the console attached with orbTools.attach.
(function () {
  'use strict';

  const t = (key, vars) => window.i18n.t(key, vars);
  const host = () => window.orbTools.host;
  const { el } = window.orbDom;

  // ---- the library ----

  let loading = null;

  function addScript(src) {
    return new Promise((resolve, reject) => {
      const el = document.createElement('script');
      el.src = src;
      el.onload = () => resolve();
      el.onerror = () => reject(new Error(src));
      document.head.appendChild(el);
    });
  }

  // Stylesheet and core first; the fit add-on after the core, and without it
  // the terminal just keeps its first size.
  function load() {
    if (!loading) {
      loading = (async () => {
        if (!document.querySelector('link[data-xterm]')) {
          const css = document.createElement('link');
          css.rel = 'stylesheet';
          css.href = '/vendor/xterm.css';
          css.setAttribute('data-xterm', '');
          document.head.appendChild(css);
        }
        if (!window.Terminal) await addScript('/vendor/xterm.js');
        if (!window.Terminal) throw new Error('xterm');
        if (!window.FitAddon) {
          try { await addScript('/vendor/xterm-addon-fit.js'); } catch (e) { /* keeps its first size */ }
        }
      })();
      loading.catch(() => { loading = null; });
    }
    return loading;
  }

  function socketURL(nodeId) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + location.host + '/api/nodes/' + encodeURIComponent(nodeId) + '/terminal';
  }

  function hello(action, user, password, remember, cols, rows) {
    return JSON.stringify({ type: 'hello', action, user, password, remember: !!remember, cols, rows });
  }

  // Reads a server note: JSON text with "error"; anything else is no note.
  function noteError(text) {
    try {
      const note = JSON.parse(text);
      return note && typeof note.error === 'string' && note.error ? note.error : '';
    } catch (e) {
      return '';
    }
  }

  // One socket for the bulk update: hello with action "update", the saved
  // login, 100 × 30; reports the first non-empty text as the failure reason.
  function connect(opts) {
    const ws = new WebSocket(socketURL(opts.nodeId));
    ws.binaryType = 'arraybuffer';
    let reason = '', opened = false;
    ws.onopen = () => {
      opened = true;
      ws.send(hello('update', '', '', false, 100, 30));
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string' && ev.data !== '' && !reason) reason = noteError(ev.data) || ev.data;
    };
    ws.onclose = () => {
      // A socket refused before it opened (machine offline, session ended)
      // never ran the update, so it is a failure, not a start.
      if (!opened && !reason) reason = t('terminal.failed');
      if (opts.onClose) opts.onClose(reason);
    };
    return ws;
  }

  // ---- the dialog ----

  let current = null; // { ws, term, fit, listeners, dispose }

  function close() {
    if (!current) return;
    const c = current;
    current = null;
    c.dispose();
  }

  function savedLogin(node) {
    return !!(node.sshUser && node.hasSshSecret);
  }

  function dialog(node, mode) {
    const saved = savedLogin(node);
    const go = mode === 'update' ? 'update.start' : 'terminal.connect';
    const hint = mode === 'update' ? 'update.hint' : 'terminal.hint';
    // The fields carry names and attributes that password managers leave alone.
    const ignore = { 'data-lpignore': 'true', 'data-1p-ignore': 'true', 'data-bwignore': 'true', 'data-form-type': 'other' };
    const closeButton = () => el('button', { type: 'button', class: 'btn orb-term-cancel', 'data-act': 'close' }, t('action.close'));
    return el('div', { class: 'orb-term', 'data-mode': mode },
      el('div', { class: 'orb-term-head' }, el('p', { class: 'hint' }, t(hint)),
        el('button', {
          type: 'button', class: 'btn small ghost orb-term-full', 'data-act': 'full',
          title: t('terminal.fullscreen'), 'aria-label': t('terminal.fullscreen'),
        }, t('terminal.fullscreen'))),
      el('form', {
        class: 'orb-term-form' + (saved ? ' hidden' : ''), autocomplete: 'off',
        'data-lpignore': 'true', 'data-1p-ignore': 'true', 'data-form-type': 'other',
      },
      el('div', { class: 'orb-term-fields' },
        el('label', { class: 'field' }, el('span', null, t('terminal.user')),
          el('input', Object.assign({
            name: 'orb-term-user', class: 'orb-term-user', type: 'text', value: node.sshUser || '',
            autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false',
          }, ignore))),
        el('label', { class: 'field' }, el('span', null, t('terminal.password')),
          el('input', Object.assign({
            name: 'orb-term-pass', class: 'orb-term-pass', type: 'password', autocomplete: 'new-password',
          }, ignore)))),
      el('label', { class: 'check orb-term-remember' }, el('input', { type: 'checkbox', class: 'orb-term-rem', checked: true }),
        el('span', null, t('terminal.remember'))),
      el('div', { class: 'orb-term-buttons' },
        el('button', { type: 'submit', class: 'btn primary orb-term-go' }, t(go)),
        closeButton())),
      saved ? el('div', { class: 'orb-term-saved' },
        el('span', { class: 'hint' }, t('terminal.saved', { name: node.sshUser })),
        el('button', { type: 'button', class: 'btn orb-term-forget', 'data-act': 'forget' }, t('terminal.forget')),
        closeButton()) : null,
      el('div', { class: 'orb-term-state', role: 'status' }),
      el('div', { class: 'orb-term-screen hidden' }));
  }

  function open(node, mode) {
    close();
    mode = mode === 'update' ? 'update' : 'shell';
    const h = host();
    const title = mode === 'update' ? t('update.title', { name: node.name }) : t('terminal.title', { name: node.name });
    const root = h.openModal(dialog(node, mode), { title, wide: true, className: 'orb-term-modal' });
    const box = root.querySelector('.orb-term');
    const form = box.querySelector('.orb-term-form');
    const stateLine = box.querySelector('.orb-term-state');
    const screen = box.querySelector('.orb-term-screen');

    const session = {
      node, mode, ws: null, term: null, fit: null, failed: false, ended: false, cleanups: [],
      dispose() {
        this.ended = true;
        for (const fn of this.cleanups.splice(0)) { try { fn(); } catch (e) { /* already gone */ } }
        if (this.ws) { try { this.ws.close(); } catch (e) { /* closed */ } this.ws = null; }
        if (this.term) { try { this.term.dispose(); } catch (e) { /* disposed */ } this.term = null; }
      },
    };
    current = session;
    if (h.onModalClose) h.onModalClose(() => { if (current === session) close(); });

    const setState = (key, kind) => {
      stateLine.textContent = key ? t(key) : '';
      stateLine.className = 'orb-term-state' + (kind ? ' ' + kind : '');
    };

    for (const b of box.querySelectorAll('[data-act="close"]')) b.addEventListener('click', () => h.closeModal());

    box.querySelector('[data-act="full"]').addEventListener('click', () => {
      const modal = box.closest('.modal') || root;
      modal.classList.toggle('orb-term-fullscreen');
      box.classList.toggle('orb-term-fullscreen');
      setTimeout(() => refit(session), 50);
    });

    const forget = box.querySelector('[data-act="forget"]');
    if (forget) {
      forget.addEventListener('click', async () => {
        try {
          await h.api.setCredentials(node.id, '', '');
          h.toast(t('terminal.forgotten'), 'good');
          h.closeModal();
          h.refresh();
        } catch (err) { h.fail(err); }
      });
    }

    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const user = form.querySelector('.orb-term-user').value.trim();
      if (!user) { setState('terminal.needuser', 'bad'); return; }
      const password = form.querySelector('.orb-term-pass').value;
      const remember = form.querySelector('.orb-term-rem').checked;
      form.classList.add('hidden');
      start(session, box, setState, screen, user, password, remember);
    });

    if (savedLogin(node)) {
      start(session, box, setState, screen, node.sshUser, '', false);
    } else {
      const first = form.querySelector(node.sshUser ? '.orb-term-pass' : '.orb-term-user');
      if (first) setTimeout(() => first.focus(), 0);
    }
    return session;
  }

  function refit(session) {
    if (session.fit && session.term) {
      try { session.fit.fit(); } catch (e) { /* not laid out yet */ }
    }
  }

  async function start(session, box, setState, screen, user, password, remember) {
    const h = host();
    screen.classList.remove('hidden');
    setState('terminal.connecting');
    try {
      await load();
    } catch (e) {
      if (session.ended) return;
      screen.classList.add('hidden');
      setState('terminal.noxterm', 'bad');
      return;
    }
    if (session.ended) return;

    const term = new window.Terminal({
      cursorBlink: true,
      fontSize: 13,
      fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, "DejaVu Sans Mono", "Liberation Mono", monospace',
      scrollback: 5000,
      theme: { background: '#0a0e14', foreground: '#e4e9f0', cursor: '#4da3ff' },
    });
    session.term = term;
    if (window.FitAddon && window.FitAddon.FitAddon) {
      session.fit = new window.FitAddon.FitAddon();
      term.loadAddon(session.fit);
    }
    term.open(screen);
    refit(session);
    term.focus();

    const ws = new WebSocket(socketURL(session.node.id));
    ws.binaryType = 'arraybuffer';
    session.ws = ws;
    const encoder = new TextEncoder();
    const update = session.mode === 'update';

    ws.onopen = () => {
      if (session.ended) return;
      setState(update ? 'update.running' : '');
      ws.send(hello(update ? 'update' : 'shell', user, password, remember, term.cols, term.rows));
      const data = term.onData((text) => {
        if (!update && ws.readyState === WebSocket.OPEN) ws.send(encoder.encode(text));
      });
      const size = term.onResize(({ cols, rows }) => {
        if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'resize', cols, rows }));
      });
      session.cleanups.push(() => data.dispose(), () => size.dispose());
    };
    ws.onmessage = (ev) => {
      if (session.ended) return;
      if (typeof ev.data === 'string') {
        const error = noteError(ev.data);
        if (error) {
          session.failed = true;
          term.write('\r\n\x1b[31m' + error.replace(/\n/g, '\r\n') + '\x1b[0m\r\n');
          setState('terminal.failed', 'bad');
        }
        return;
      }
      term.write(new Uint8Array(ev.data));
    };
    ws.onclose = () => {
      if (session.ended) return;
      session.ws = null;
      // An update that got as far as running ends by the client restarting;
      // one refused before it ran ended for the reason already shown.
      if (update && !session.failed) {
        term.write('\r\n\x1b[33m' + t('update.detached') + '\x1b[0m\r\n');
        setState('update.detached');
        h.refresh();
      } else {
        term.write('\r\n\x1b[33m' + t('terminal.closed') + '\x1b[0m\r\n');
        if (!session.failed) setState('terminal.closed', 'warn');
      }
    };

    // Escape belongs to the program in the terminal (editors, pagers), not to
    // the dialog around it; the dialog still closes with its own button.
    const keepEscape = (ev) => { if (ev.key === 'Escape') ev.stopPropagation(); };
    screen.addEventListener('keydown', keepEscape);
    session.cleanups.push(() => screen.removeEventListener('keydown', keepEscape));

    const onWindowResize = () => refit(session);
    window.addEventListener('resize', onWindowResize);
    session.cleanups.push(() => window.removeEventListener('resize', onWindowResize));
    if (window.ResizeObserver) {
      const ro = new ResizeObserver(() => refit(session));
      ro.observe(screen);
      session.cleanups.push(() => ro.disconnect());
    }
  }

  window.orbTerminal = {
    open,
    close,
    load,
    connect,
    get active() { return current; },
  };
})();
