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
  const esc = (v) => window.orbTools.esc(v);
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
    return '<label class="check"><input type="checkbox" data-key="' + esc(id) + '"' + (on ? ' checked' : '') + '>' +
      '<span>' + esc(t(label)) + (hint ? '<small class="hint">' + esc(t(hint)) + '</small>' : '') + '</span></label>';
  }

  let notify = null; // the last GET /api/notifications answer, or null when it failed

  function notificationsHTML() {
    if (!notify) return '<section class="card"><h2>' + esc(t('notify.title')) + '</h2><p class="hint">' + esc(t('notify.unavailable')) + '</p></section>';
    const n = notify.notifications || {};
    const langs = (notify.languages && notify.languages.length ? notify.languages : LANGS.map((l) => l[0]));
    const lang = n.lang || 'ru';
    let langOptions = '';
    for (const code of langs) {
      langOptions += '<option value="' + esc(code) + '"' + (code === lang ? ' selected' : '') + '>' + esc(LANG_NAME[code] || code) + '</option>';
    }
    const tz = n.tz || browserZone();
    let zoneOptions = '';
    const zoneList = zones();
    if (zoneList.indexOf(tz) < 0) zoneList.push(tz);
    for (const z of zoneList) zoneOptions += '<option value="' + esc(z) + '"' + (z === tz ? ' selected' : '') + '>' + esc(z) + '</option>';
    let events = '';
    for (const [key, label, hint] of EVENTS) {
      const on = key === 'nodeFlapping' ? n[key] !== false : !!n[key];
      events += toggle('n.' + key, label, on, hint);
    }
    return '<section class="card" data-section="telegram"><h2>' + esc(t('notify.telegram')) + '</h2>' +
      toggle('n.telegramOn', 'notify.telegram.on', n.telegramOn) +
      '<label class="field"><span>' + esc(t('notify.token')) + '</span>' +
      '<input type="password" data-key="n.telegramToken" autocomplete="off" data-lpignore="true" data-1p-ignore="true"' +
      (notify.tokenSet ? ' placeholder="' + esc(t('notify.token.kept')) + '"' : '') + '>' +
      '<small class="hint">' + esc(t('notify.token.hint')) + '</small></label>' +
      '<label class="field"><span>' + esc(t('notify.chats')) + '</span>' +
      '<input type="text" data-key="n.telegramChats" autocomplete="off" value="' + esc(n.telegramChats || '') + '">' +
      '<small class="hint">' + esc(t('notify.chats.hint')) + '</small></label>' +
      toggle('n.telegramSilent', 'notify.silent', n.telegramSilent) +
      '<div class="orb-buttons"><button type="button" class="btn" data-test="telegram">' + esc(t('notify.test')) + '</button></div></section>' +
      '<section class="card" data-section="mail"><h2>' + esc(t('notify.mail')) + '</h2>' +
      toggle('n.mailOn', 'notify.mail.on', n.mailOn) +
      '<label class="field"><span>' + esc(t('notify.mail.to')) + '</span>' +
      '<input type="email" data-key="n.mailTo" autocomplete="off" value="' + esc(n.mailTo || '') + '" placeholder="' + esc(notify.email || '') + '">' +
      '<small class="hint">' + esc(t('notify.mail.hint')) + '</small></label>' +
      (notify.mailConfigured ? '' : '<p class="hint warn-text">' + esc(t('notify.mail.unavailable')) + '</p>') +
      '<div class="orb-buttons"><button type="button" class="btn" data-test="mail"' + (notify.mailConfigured ? '' : ' disabled') + '>' + esc(t('notify.test')) + '</button></div></section>' +
      '<section class="card" data-section="events"><h2>' + esc(t('notify.events')) + '</h2>' + events +
      '<div class="orb-row"><label class="field"><span>' + esc(t('notify.lang')) + '</span><select data-key="n.lang">' + langOptions + '</select></label>' +
      '<label class="field"><span>' + esc(t('notify.tz')) + '</span><select data-key="n.tz">' + zoneOptions + '</select>' +
      '<small class="hint">' + esc(t('notify.tz.hint')) + '</small></label></div></section>';
  }

  function pageHTML() {
    const s = host().state.prefs || {};
    let langOptions = '';
    for (const [code, name] of LANGS) {
      langOptions += '<option value="' + code + '"' + (code === window.i18n.lang ? ' selected' : '') + '>' + esc(name) + '</option>';
    }
    let table = '';
    for (const [key, label] of TABLE_PREFS) table += toggle('p.' + key, label, !!s[key], label + '.hint');
    return '<div class="orb-prefs">' +
      '<h1>' + esc(t('prefs.title')) + '</h1>' +
      '<section class="card"><h2>' + esc(t('prefs.language')) + '</h2>' +
      '<label class="field"><select id="pref-lang" class="orb-prefs-lang" aria-label="' + esc(t('prefs.language')) + '">' + langOptions + '</select>' +
      '<small class="hint">' + esc(t('prefs.language.hint')) + '</small></label></section>' +
      '<section class="card"><h2>' + esc(t('prefs.table')) + '</h2>' + table + '</section>' +
      '<section class="card"><h2>' + esc(t('prefs.passwords')) + '</h2>' +
      toggle('p.allowPasswordOut', 'prefs.passwordout', !!s.allowPasswordOut, 'prefs.passwordout.hint') +
      '<div class="orb-buttons"><button type="button" class="btn ghost danger-text" data-act="forget">' + esc(t('prefs.forget')) + '</button></div>' +
      '<small class="hint">' + esc(t('prefs.forget.hint')) + '</small></section>' +
      '<h2 class="orb-prefs-sub">' + esc(t('prefs.notifications')) + '</h2>' +
      notificationsHTML() +
      '<div class="orb-buttons orb-prefs-save"><button type="button" class="btn primary" data-act="save">' + esc(t('prefs.save')) + '</button></div>' +
      '</div>';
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

  async function render(el) {
    const h = host();
    el.innerHTML = '<p class="hint">' + esc(t('log.loading')) + '</p>';
    try { notify = await h.api.notifications(); } catch (e) { notify = null; }
    draw(el);
  }

  function draw(el) {
    const h = host();
    el.innerHTML = pageHTML();
    const root = el.querySelector('.orb-prefs');

    root.querySelector('.orb-prefs-lang').addEventListener('change', (ev) => {
      window.i18n.use(ev.target.value);
      if (h.languageChanged) h.languageChanged();
      const kept = notify ? readNotifications(root) : null;
      const prefs = readPreferences(root);
      draw(el);
      restore(el.querySelector('.orb-prefs'), prefs, kept);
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
    const root = h.openModal('<form class="orb-password" autocomplete="off">' +
      '<input type="text" name="username" autocomplete="username" class="hidden" tabindex="-1" aria-hidden="true" value="' + esc(h.state.email || '') + '">' +
      '<label class="field"><span>' + esc(t('password.current')) + '</span><input type="password" class="orb-pw-current" autocomplete="current-password"></label>' +
      '<label class="field"><span>' + esc(t('password.new')) + '</span><input type="password" class="orb-pw-new" autocomplete="new-password"></label>' +
      '<label class="field"><span>' + esc(t('password.repeat')) + '</span><input type="password" class="orb-pw-repeat" autocomplete="new-password"></label>' +
      '<p class="error orb-error" role="alert"></p>' +
      '<div class="orb-buttons"><button type="submit" class="btn primary">' + esc(t('action.save')) + '</button>' +
      '<button type="button" class="btn" data-act="close">' + esc(t('action.cancel')) + '</button></div></form>',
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
