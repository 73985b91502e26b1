// Check of the console's help pages, run by CTest with node:
//   node help.mjs <static folder>
// Every page built by a file in js/help has the English page's sections in the
// same order with the same number of subsections, the same commands and code,
// the server address and version inserted and escaped, the download list in
// place, and prose of its own.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const root = process.argv[2];
if (!root) { console.error('usage: node help.mjs <static folder>'); process.exit(2); }
const problems = [];
const fail = (msg) => problems.push(msg);

const sandbox = { window: {} };
vm.createContext(sandbox);
vm.runInContext(fs.readFileSync(path.join(root, 'js', 'help.js'), 'utf8'), sandbox, { filename: 'help.js' });
const help = sandbox.window.help;
sandbox.help = help;
const dir = path.join(root, 'js', 'help');
const files = fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort();
for (const file of files) {
  const before = help.registered.length;
  vm.runInContext(fs.readFileSync(path.join(dir, file), 'utf8'), sandbox, { filename: file });
  const code = file.replace(/\.js$/, '');
  if (help.registered.length !== before + 1 || !help.registered.includes(code)) fail(`${file} does not register "${code}" once`);
}

// A hostile server address must come out escaped, never as markup.
const ctx = { server: 'https://h.example/<b>"x\'&y', version: '9.8.7', downloads: '<ul id="dl-probe"><li>file</li></ul>' };
const serverEscaped = help.escape(ctx.server);
const all = (re, s) => [...s.matchAll(re)].map((m) => m[1]);
const sectionsOf = (html) => html.split(/<section id="help-/).slice(1).map((part) => ({
  id: part.slice(0, part.indexOf('"')),
  h3: (part.match(/<h3>/g) || []).length,
  prose: all(/<(?:p|li)>([\s\S]*?)<\/(?:p|li)>/g, part).map((t) => t.replace(/<[^>]+>/g, '').trim()),
}));
// The placeholder for a network's name is written in the page's language.
const commands = (html) => all(/<pre class="cmd">([\s\S]*?)<\/pre>/g, html)
  .map((block) => block.replace(/(orblat (?:down|up|leave)) \S+/g, '$1 NAME'));
const codes = (html) => all(/<code>([\s\S]*?)<\/code>/g, html).sort();

const en = help.render('en', ctx);
const enSections = sectionsOf(en);
if (enSections.length !== 17) fail(`the English page has ${enSections.length} sections, not 17`);
const enH3 = enSections.reduce((n, s) => n + s.h3, 0);
if (enH3 !== 29) fail(`the English page has ${enH3} subsections, not 29`);

for (const code of help.registered) {
  const html = help.render(code, ctx);
  if (!html.startsWith('<div class="help">')) fail(`${code}: the page is not a "help" block`);
  const sections = sectionsOf(html);
  const ids = sections.map((s) => s.id).join(' ');
  if (ids !== enSections.map((s) => s.id).join(' ')) fail(`${code}: sections ${ids} differ from English`);
  for (const [i, s] of sections.entries()) {
    if (enSections[i] && s.h3 !== enSections[i].h3) fail(`${code}: section ${s.id} has ${s.h3} subsections, English ${enSections[i].h3}`);
  }
  if ((html.match(/<h2>/g) || []).length !== 17) fail(`${code}: not 17 section headings`);
  if (JSON.stringify(commands(html)) !== JSON.stringify(commands(en))) fail(`${code}: the command examples differ from English`);
  if (JSON.stringify(codes(html)) !== JSON.stringify(codes(en))) fail(`${code}: the inline code differs from English`);
  if (html.includes(ctx.server)) fail(`${code}: the server address is inserted unescaped`);
  if (!html.includes(`${serverEscaped}/apt stable main`)) fail(`${code}: the package repository line lacks the server address`);
  if (!html.includes('orblat-setup-9.8.7.exe') || !html.includes('orb-lattice_9.8.7_amd64.deb')) fail(`${code}: the version is not in the file names`);
  if (html.split(ctx.downloads).length !== 2) fail(`${code}: the download list is not inserted once`);
  if (code !== 'en') {
    const english = new Set(enSections.flatMap((s) => s.prose).filter((t) => t.length > 20));
    for (const s of sections) for (const t of s.prose) if (english.has(t)) fail(`${code}: English text left in ${s.id}: ${t.slice(0, 60)}`);
  }
}

if (problems.length) {
  for (const p of problems) console.error(p);
  console.error(`${problems.length} problem(s) in the help pages`);
  process.exit(1);
}
console.log(`${help.registered.length} help pages agree with the English one`);
