// Translation layer shared by the user console and the administrator's page.
// Each locale file calls i18n.register once; the page calls i18n.use(i18n.preferred()).
// Lookups fall back to English, then Russian, then the key itself, so a missing
// text shows up as its key instead of breaking the page.
(function () {
  'use strict';
  const tables = Object.create(null);
  const STORAGE_KEY = 'orblat.lang';
  let current = 'ru';

  function stored() {
    try { return window.localStorage.getItem(STORAGE_KEY); } catch (e) { return null; }
  }
  function remember(code) {
    try { window.localStorage.setItem(STORAGE_KEY, code); } catch (e) { /* private browsing */ }
  }
  function lookup(key) {
    for (const code of [current, 'en', 'ru']) {
      const table = tables[code];
      if (table && Object.prototype.hasOwnProperty.call(table, key)) return table[key];
    }
    return undefined;
  }

  const i18n = {
    register(code, table) { tables[code] = table; },
    use(code) {
      if (!tables[code]) code = 'ru';
      current = code;
      remember(code);
      document.documentElement.setAttribute('lang', code);
      i18n.apply(document);
    },
    preferred() {
      const saved = stored();
      if (saved && tables[saved]) return saved;
      const wanted = (navigator.languages && navigator.languages.length)
        ? navigator.languages : [navigator.language || ''];
      for (const tag of wanted) {
        const primary = String(tag || '').split('-')[0].toLowerCase();
        if (primary && tables[primary]) return primary;
      }
      return tables.en ? 'en' : 'ru';
    },
    t(key, vars) {
      let text = lookup(key);
      if (text === undefined) text = key;
      if (vars) {
        for (const name of Object.keys(vars)) {
          text = text.split('{' + name + '}').join(String(vars[name]));
        }
      }
      return text;
    },
    has(key) { return lookup(key) !== undefined; },
    apply(root) {
      const scope = root || document;
      for (const node of scope.querySelectorAll('[data-i18n]')) {
        node.textContent = i18n.t(node.getAttribute('data-i18n'));
      }
      for (const node of scope.querySelectorAll('[data-i18n-placeholder]')) {
        node.setAttribute('placeholder', i18n.t(node.getAttribute('data-i18n-placeholder')));
      }
    },
    get lang() { return current; },
    // Codes of the registered tables, for the key check and the language menus.
    get registered() { return Object.keys(tables); },
  };
  Object.defineProperty(window, 'i18n', { value: i18n, writable: false });
})();
