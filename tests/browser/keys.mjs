// Key check of the console's translation tables, run by CTest with node:
//   node keys.mjs <static folder>
// All nine languages have a table in js/locales with exactly the keys of the
// English table, in the agreed groups; each text keeps the placeholders of its
// English text and is not empty; no text of a translated table is the English
// one left over, short of technical tokens; every key the pages use exists;
// both pages load the nine tables in the agreed order.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const root = process.argv[2];
if (!root) { console.error('usage: node keys.mjs <static folder>'); process.exit(2); }
const problems = [];
const fail = (msg) => problems.push(msg);

const GROUPS = {
  login: 15, nav: 5, help: 1, stats: 4, segments: 4, segment: 21, nodes: 19, node: 31, unit: 10, uptime: 3,
  state: 4, action: 19, copy: 1, putty: 5, prefs: 28, update: 25, export: 23, error: 14, notify: 28, address: 1,
  log: 9, terminal: 16, invites: 12, invite: 15, join: 11, password: 7, build: 7, changelog: 5, a: 124,
};
const PLACEHOLDERS = new Set(['n', 'name', 'address', 'email', 'cidr', 'done', 'newest', 'total', 'when', 'segment',
  'skipped', 'duration', 'percent', 'failed', 'code', 'version', 'build', 'to', 'added', 'segments', 'nodes', 'invites']);
const ERROR_CODES = ['password.wrong', 'passwordout.off', 'cidr.taken', 'move.same', 'move.owners', 'throttled',
  'registration.closed', 'password.short', 'email.taken', 'login.wrong', 'email.unconfirmed', 'link.dead', 'generic', 'network'];

// Load every locale file the way a browser would, with a stand-in i18n.register.
const tables = {};
const localeDir = path.join(root, 'js', 'locales');
const localeFiles = fs.readdirSync(localeDir).filter((f) => f.endsWith('.js')).sort();
for (const file of localeFiles) {
  const code = file.replace(/\.js$/, '');
  const sandbox = { i18n: { register: (c, table) => { if (c !== code) fail(`${file} registers "${c}"`); tables[c] = table; } } };
  vm.runInNewContext(fs.readFileSync(path.join(localeDir, file), 'utf8'), sandbox, { filename: file });
  if (!tables[code]) fail(`${file} registers no table`);
}
// Language order of script loading and menus.
const LANGS = ['ru', 'en', 'de', 'fr', 'es', 'it', 'pt', 'ja', 'zh'];
for (const code of LANGS) if (!tables[code]) fail(`no table for "${code}" in js/locales`);
for (const code of Object.keys(tables)) if (!LANGS.includes(code)) fail(`js/locales/${code}.js is not one of the languages`);

// A translated text equal to the English one is a leftover unless it consists only of
// tokens every language writes the same (acronyms, product names, units) or of words
// the language shares with English; those are listed here, on purpose kept short.
const SAME_EVERYWHERE = new Set(['MAC', 'IP', 'CIDR', 'SSH', 'CSV', 'JSON', 'MTU', 'ID', 'TLS', 'STARTTLS', 'URL',
  'PuTTY', 'Telegram', 'Windows', 'Linux', 'Debian', 'Ubuntu', 'Ctrl', 'C', 'B', 'KB', 'MB', 'GB', 'TB', 's', 'min', 'h', 'd']);
const SAME_WORDS = {
  ru: [],
  de: ['Name', 'Tag', 'System', 'Version', 'Online', 'online', 'offline', 'Terminal', 'Code', 'Server', 'Client', 'Rate',
    'Support', 'Port', 'Host', 'Export', 'Import'],
  fr: ['Segments', 'Machines', 'Actions', 'Note', 'Notifications', 'Invitations', 'Version', 'version', 'build',
    'Total', 'Terminal', 'Code', 'Client', 'Port', 'Export', 'Import'],
  es: ['Total', 'Terminal', 'Host', 'No', 'no'],
  it: ['Online', 'online', 'offline', 'Server', 'Client', 'Host', 'Password', 'No', 'no', 'build'],
  pt: ['Total', 'Terminal', 'Host'],
  ja: [],
  zh: [],
};
const leftInEnglish = (code, text) => {
  const words = String(text).replace(/\{\w+\}/g, ' ').match(/\p{L}+/gu) || [];
  const shared = new Set(SAME_WORDS[code] || []);
  return words.some((w) => !SAME_EVERYWHERE.has(w) && !shared.has(w));
};

const en = tables.en;
if (!en) { console.error('no English table'); process.exit(1); }

const placeholders = (text) => [...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(',');
const enKeys = Object.keys(en);
if (enKeys.length !== 467) fail(`the English table holds ${enKeys.length} keys, not 467`);
const groups = {};
for (const key of enKeys) groups[key.split('.')[0]] = (groups[key.split('.')[0]] || 0) + 1;
for (const [group, want] of Object.entries(GROUPS)) {
  if ((groups[group] || 0) !== want) fail(`group "${group}" has ${groups[group] || 0} keys, not ${want}`);
}
for (const group of Object.keys(groups)) if (!(group in GROUPS)) fail(`unknown group "${group}"`);
for (const code of ERROR_CODES) if (!(('error.' + code) in en)) fail(`missing error.${code}`);
for (const key of enKeys) {
  for (const name of placeholders(en[key]).split(',').filter(Boolean)) {
    if (!PLACEHOLDERS.has(name)) fail(`en ${key}: unknown placeholder {${name}}`);
  }
}
for (const [code, table] of Object.entries(tables)) {
  for (const key of enKeys) {
    if (!(key in table)) { fail(`${code}: missing ${key}`); continue; }
    if (typeof table[key] !== 'string' || !table[key].trim()) fail(`${code} ${key}: empty text`);
    else if (placeholders(table[key]) !== placeholders(en[key])) {
      fail(`${code} ${key}: placeholders {${placeholders(table[key])}} differ from English {${placeholders(en[key])}}`);
    } else if (code !== 'en' && table[key] === en[key] && leftInEnglish(code, table[key])) {
      fail(`${code} ${key}: "${table[key]}" is still the English text`);
    }
  }
  for (const key of Object.keys(table)) if (!(key in en)) fail(`${code}: extra key ${key}`);
}

// Keys used by the pages: data-i18n attributes and string literals that name a key
// of a known group. Literals ending in "." are prefixes completed at run time.
const pageFiles = [];
(function walk(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (!['locales', 'help', 'vendor'].includes(entry.name)) walk(full);
    } else if (/\.(js|html)$/.test(entry.name) && entry.name !== 'i18n.js') {
      pageFiles.push(full);
    }
  }
})(root);
const groupNames = Object.keys(GROUPS).join('|');
const literal = new RegExp(`['"\`]((?:${groupNames})\\.[a-z0-9.]*[a-z0-9])['"\`]`, 'g');
const attribute = /data-i18n(?:-placeholder)?="([^"]+)"/g;
let used = 0;
for (const file of pageFiles) {
  const text = fs.readFileSync(file, 'utf8');
  const rel = path.relative(root, file);
  for (const m of text.matchAll(attribute)) { used++; if (!(m[1] in en)) fail(`${rel}: data-i18n "${m[1]}" is not a key`); }
  for (const m of text.matchAll(literal)) {
    const key = m[1];
    // Storage keys, file names and API paths share the look of keys; only keys of
    // the tables' groups that are not storage names count.
    if (key.startsWith('orblat.') || /\.(js|css|html|svg|json)$/.test(key)) continue;
    used++;
    if (!(key in en)) fail(`${rel}: "${key}" is not a key`);
  }
}

// Every table file must be loaded by the user console (and by the admin page, when it exists).
for (const page of ['index.html', 'admin.html']) {
  const file = path.join(root, page);
  if (!fs.existsSync(file)) continue;
  const html = fs.readFileSync(file, 'utf8');
  for (const f of localeFiles) if (!html.includes(`js/locales/${f}"`)) fail(`${page} does not load js/locales/${f}`);
  const scripts = [...html.matchAll(/<script src="\/?([^"]+)"/g)].map((m) => m[1]);
  const loaded = scripts.map((src) => (src.match(/^js\/locales\/(\w+)\.js$/) || [])[1]).filter(Boolean);
  if (loaded.join(',') !== LANGS.join(',')) fail(`${page} loads the tables as ${loaded.join(',')}, not ${LANGS.join(',')}`);
  for (const src of scripts) {
    if (fs.existsSync(path.join(root, src))) continue;
    // Help pages beyond Russian and English arrive as their own piece of work; the
    // help module falls back to English meanwhile.
    if (/^js\/help\/(de|fr|es|it|pt|ja|zh)\.js$/.test(src)) console.log(`note: ${page} loads ${src}, which is not written yet`);
    else fail(`${page} loads ${src}, which does not exist`);
  }
}

if (problems.length) {
  for (const p of problems) console.error(p);
  console.error(`${problems.length} problem(s) in the translation tables`);
  process.exit(1);
}
console.log(`${Object.keys(tables).length} tables of ${enKeys.length} keys agree; ${used} uses of keys in ${pageFiles.length} page files`);
