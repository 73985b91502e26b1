// The account's settings page (language, table columns, saved passwords,
// notifications) and the password change dialog.
//
//   orbSettings.render(element)   draws the page into the content area; the
//                                 refresh loop leaves it alone
//   orbSettings.passwordDialog()  the Password button
//
// Uses the host attached with orbTools.attach; besides what tools.js lists it
// calls, when present:
//   host.applyPreferences(prefs)  the console takes the eight preferences
//   host.languageChanged()        the console re-translates its own frame
//   host.confirm(message) → Promise<boolean>  (window.confirm otherwise)
//   host.signedOut()              back to the sign-in card
(function () {
  'use strict';

  const t = (key, vars) => window.i18n.t(key, vars);
  const { el, fill } = window.orbDom;
  const host = () => window.orbTools.host;

  const LANGS = [['ru', 'Русский'], ['en', 'English'], ['de', 'Deutsch'], ['fr', 'Français'], ['es', 'Español'],
    ['it', 'Italiano'], ['pt', 'Português'], ['ja', '日本語'], ['zh', '中文']];
  const LANG_NAME = Object.fromEntries(LANGS);
  const TABLE_PREFS = [
    ['showPutty', 'prefs.putty'], ['showTerminal', 'prefs.terminal'], ['showUpdate', 'prefs.update'],
    ['noteFirst', 'prefs.notefirst'], ['showSys', 'prefs.sys'], ['showMac', 'prefs.mac'], ['showTag', 'prefs.tag'],
  ];
  const PREF_KEYS = ['showPutty', 'allowPasswordOut', 'showTerminal', 'showUpdate', 'noteFirst', 'showSys', 'showMac', 'showTag'];
  const EVENTS = [
    ['nodeOnline', 'notify.online'], ['nodeOffline', 'notify.offline'], ['allNodes', 'notify.allnodes', 'notify.allnodes.hint'],
    ['nodePending', 'notify.pending'], ['loginFailed', 'notify.loginfailed'], ['nodeFlapping', 'notify.flapping'],
  ];
  const FALLBACK_ZONES = ['Europe/Moscow', 'Europe/Kaliningrad', 'Asia/Yekaterinburg', 'Asia/Novosibirsk',
    'Asia/Krasnoyarsk', 'Asia/Irkutsk', 'Asia/Vladivostok', 'Europe/Berlin', 'Europe/London', 'America/New_York'];

  function browserZone() {
    try { return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'; } catch (e) { return 'UTC'; }
  }

  // UTC first, then the browser's own list, or a short list where it has none.
  function zones() {
    let list = null;
    try { if (typeof Intl.supportedValuesOf === 'function') list = Intl.supportedValuesOf('timeZone'); } catch (e) { list = null; }
    if (!list || !list.length) list = [browserZone()].concat(FALLBACK_ZONES);
    const out = ['UTC'];
    for (const z of list) if (out.indexOf(z) < 0) out.push(z);
    return out;
  }

  function toggle(id, label, on, hint) {
    return el('label', { class: 'check' }, el('input', { type: 'checkbox', 'data-key': id, checked: !!on }),
      el('span', null, t(label), hint ? el('small', { class: 'hint' }, t(hint)) : null));
  }

  const card = (...children) => el('section', { class: 'card' }, children);
  const section = (name, ...children) => el('section', { class: 'card', 'data-section': name }, children);
  const hint = (key) => el('small', { class: 'hint' }, t(key));
  const options = (values, chosen, label) =>
    values.map((v) => el('option', { value: v, selected: v === chosen }, label(v)));
  const testButton = (kind, off) => el('div', { class: 'orb-buttons' },
    el('button', { type: 'button', class: 'btn', 'data-test': kind, disabled: !!off }, t('notify.test')));

  let notify = null; // the last GET /api/notifications answer, or null when it failed

  function notificationsPart() {
    if (!notify) return card(el('h2', null, t('notify.title')), el('p', { class: 'hint' }, t('notify.unavailable')));
    const n = notify.notifications || {};
    const langs = (notify.languages && notify.languages.length ? notify.languages : LANGS.map((l) => l[0]));
    const lang = n.lang || 'ru';
    const tz = n.tz || browserZone();
    const zoneList = zones();
    if (zoneList.indexOf(tz) < 0) zoneList.push(tz);
    const events = EVENTS.map(([key, label, tip]) =>
      toggle('n.' + key, label, key === 'nodeFlapping' ? n[key] !== false : !!n[key], tip));
    return [
      section('telegram', el('h2', null, t('notify.telegram')),
        toggle('n.telegramOn', 'notify.telegram.on', n.telegramOn),
        el('label', { class: 'field' }, el('span', null, t('notify.token')),
          el('input', {
            type: 'password', 'data-key': 'n.telegramToken', autocomplete: 'off', 'data-lpignore': 'true', 'data-1p-ignore': 'true',
            placeholder: notify.tokenSet ? t('notify.token.kept') : null,
          }),
          hint('notify.token.hint')),
        el('label', { class: 'field' }, el('span', null, t('notify.chats')),
          el('input', { type: 'text', 'data-key': 'n.telegramChats', autocomplete: 'off', value: n.telegramChats || '' }),
          hint('notify.chats.hint')),
        toggle('n.telegramSilent', 'notify.silent', n.telegramSilent),
        testButton('telegram')),
      section('mail', el('h2', null, t('notify.mail')),
        toggle('n.mailOn', 'notify.mail.on', n.mailOn),
        el('label', { class: 'field' }, el('span', null, t('notify.mail.to')),
          el('input', { type: 'email', 'data-key': 'n.mailTo', autocomplete: 'off', value: n.mailTo || '', placeholder: notify.email || '' }),
          hint('notify.mail.hint')),
        notify.mailConfigured ? null : el('p', { class: 'hint warn-text' }, t('notify.mail.unavailable')),
        testButton('mail', !notify.mailConfigured)),
      section('events', el('h2', null, t('notify.events')), events,
        el('div', { class: 'orb-row' },
          el('label', { class: 'field' }, el('span', null, t('notify.lang')),
            el('select', { 'data-key': 'n.lang' }, options(langs, lang, (code) => LANG_NAME[code] || code))),
          el('label', { class: 'field' }, el('span', null, t('notify.tz')),
            el('select', { 'data-key': 'n.tz' }, options(zoneList, tz, (z) => z)),
            hint('notify.tz.hint')))),
    ];
  }

  function page() {
    const s = host().state.prefs || {};
    return el('div', { class: 'orb-prefs' },
      el('h1', null, t('prefs.title')),
      card(el('h2', null, t('prefs.language')),
        el('label', { class: 'field' },
          el('select', { id: 'pref-lang', class: 'orb-prefs-lang', 'aria-label': t('prefs.language') },
            LANGS.map(([code, name]) => el('option', { value: code, selected: code === window.i18n.lang }, name))),
          hint('prefs.language.hint'))),
      card(el('h2', null, t('prefs.table')), TABLE_PREFS.map(([key, label]) => toggle('p.' + key, label, !!s[key], label + '.hint'))),
      card(el('h2', null, t('prefs.passwords')),
        toggle('p.allowPasswordOut', 'prefs.passwordout', !!s.allowPasswordOut, 'prefs.passwordout.hint'),
        el('div', { class: 'orb-buttons' },
          el('button', { type: 'button', class: 'btn ghost danger-text', 'data-act': 'forget' }, t('prefs.forget'))),
        hint('prefs.forget.hint')),
      el('h2', { class: 'orb-prefs-sub' }, t('prefs.notifications')),
      notificationsPart(),
      el('div', { class: 'orb-buttons orb-prefs-save' },
        el('button', { type: 'button', class: 'btn primary', 'data-act': 'save' }, t('prefs.save'))));
  }

  function readPreferences(root) {
    const prefs = {};
    for (const key of PREF_KEYS) {
      const box = root.querySelector('[data-key="p.' + key + '"]');
      prefs[key] = !!(box && box.checked);
    }
    return prefs;
  }

  // The whole record, texts trimmed; an empty token keeps the stored one.
  function readNotifications(root) {
    const n = Object.assign({}, (notify && notify.notifications) || {});
    for (const el of root.querySelectorAll('[data-key^="n."]')) {
      const key = el.dataset.key.slice(2);
      n[key] = el.type === 'checkbox' ? el.checked : el.value.trim();
    }
    return n;
  }

  async function render(box) {
    const h = host();
    fill(box, el('p', { class: 'hint' }, t('log.loading')));
    try { notify = await h.api.notifications(); } catch (e) { notify = null; }
    draw(box);
  }

  function draw(box) {
    const h = host();
    const root = page();
    fill(box, root);

    root.querySelector('.orb-prefs-lang').addEventListener('change', (ev) => {
      window.i18n.use(ev.target.value);
      if (h.languageChanged) h.languageChanged();
      const kept = notify ? readNotifications(root) : null;
      const prefs = readPreferences(root);
      draw(box);
      restore(box.querySelector('.orb-prefs'), prefs, kept);
    });

    root.querySelector('[data-act="forget"]').addEventListener('click', async () => {
      const yes = h.confirm ? await h.confirm(t('prefs.forget.confirm')) : window.confirm(t('prefs.forget.confirm'));
      if (!yes) return;
      try {
        const answer = await h.api.forgetCredentials();
        h.toast(t('prefs.forget.done', { n: (answer && answer.cleared) || 0 }), 'good');
      } catch (err) { h.fail(err); }
    });

    root.querySelector('[data-act="save"]').addEventListener('click', async () => {
      const prefs = readPreferences(root);
      try {
        await h.api.setPreferences(prefs);
        if (h.applyPreferences) h.applyPreferences(prefs);
        else Object.assign(h.state.prefs, prefs);
        if (notify) await saveNotifications(root);
        h.toast(t('prefs.saved'), 'good');
      } catch (err) { h.fail(err); }
    });

    for (const b of root.querySelectorAll('[data-test]')) {
      b.addEventListener('click', async () => {
        try {
          await saveNotifications(root);
          await h.api.testNotification(b.dataset.test);
          h.toast(t('notify.test.sent'), 'good');
        } catch (err) { h.fail(err); }
      });
    }
  }

  async function saveNotifications(root) {
    const record = readNotifications(root);
    await host().api.saveNotifications(record);
    // What was sent is now stored; a token typed in is stored too.
    if (notify) {
      if (record.telegramToken) notify.tokenSet = true;
      notify.notifications = Object.assign({}, record, { telegramToken: '' });
    }
  }

  // Puts unsaved choices back after a language change redrew the page.
  function restore(root, prefs, n) {
    for (const key of PREF_KEYS) {
      const box = root.querySelector('[data-key="p.' + key + '"]');
      if (box) box.checked = !!prefs[key];
    }
    if (!n) return;
    for (const el of root.querySelectorAll('[data-key^="n."]')) {
      const key = el.dataset.key.slice(2);
      if (el.type === 'checkbox') el.checked = !!n[key];
      else if (n[key] !== undefined) el.value = n[key];
    }
  }

  // ---- password change ----

  function passwordDialog() {
    const h = host();
    const secret = (key, cls, autocomplete) => el('label', { class: 'field' }, el('span', null, t(key)),
      el('input', { type: 'password', class: cls, autocomplete }));
    const root = h.openModal(el('form', { class: 'orb-password', autocomplete: 'off' },
      el('input', {
        type: 'text', name: 'username', autocomplete: 'username', class: 'hidden', tabindex: '-1', 'aria-hidden': 'true',
        value: h.state.email || '',
      }),
      secret('password.current', 'orb-pw-current', 'current-password'),
      secret('password.new', 'orb-pw-new', 'new-password'),
      secret('password.repeat', 'orb-pw-repeat', 'new-password'),
      el('p', { class: 'error orb-error', role: 'alert' }),
      el('div', { class: 'orb-buttons' },
        el('button', { type: 'submit', class: 'btn primary' }, t('action.save')),
        el('button', { type: 'button', class: 'btn', 'data-act': 'close' }, t('action.cancel')))),
    { title: t('password.title') });
    const form = root.querySelector('form');
    const error = form.querySelector('.orb-error');
    root.querySelector('[data-act="close"]').addEventListener('click', () => h.closeModal());
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      error.textContent = '';
      const current = form.querySelector('.orb-pw-current').value;
      const next = form.querySelector('.orb-pw-new').value;
      if (next.length < 8) { error.textContent = t('password.short'); return; }
      if (next !== form.querySelector('.orb-pw-repeat').value) { error.textContent = t('password.mismatch'); return; }
      try {
        await h.api.changePassword(current, next);
      } catch (err) {
        error.textContent = err && err.message ? err.message : t('error.generic');
        return;
      }
      h.closeModal();
      h.toast(t('password.changed'), 'good');
      // The server ended every session of the account.
      if (h.signedOut) h.signedOut();
    });
  }

  window.orbSettings = { render, passwordDialog, readNotifications, zones };
})();
