// Markup check of the console's scripts, run by CTest with node:
//   node markup.mjs <static folder>
// Pages are built with el() (js/dom.js), which sets only text and attributes.
// No script under js/ may hand a string to the HTML parser through
// innerHTML, outerHTML, insertAdjacentHTML, document.write or
// createContextualFragment. The help builders (js/help/) return whole pages
// of escaped markup by design and are left out; vendor/ is not ours.
import fs from 'node:fs';
import path from 'node:path';

const root = process.argv[2];
if (!root) { console.error('usage: node markup.mjs <static folder>'); process.exit(2); }

const SINKS = [
  [/\.\s*(innerHTML|outerHTML)\s*\+?=(?!=)/, (m) => m[1] + ' assigned'],
  [/\[\s*['"`](innerHTML|outerHTML)['"`]\s*\]\s*\+?=(?!=)/, (m) => m[1] + ' assigned'],
  [/\binsertAdjacentHTML\s*\(/, () => 'insertAdjacentHTML called'],
  [/\bdocument\s*\.\s*write(ln)?\s*\(/, () => 'document.write called'],
  [/\bcreateContextualFragment\s*\(/, () => 'createContextualFragment called'],
];

// The patterns must catch what they are meant to catch, or the check proves nothing.
const SELF_TEST = ['box.innerHTML = html;', 'a.outerHTML += x', "b['innerHTML'] = s", 'c.insertAdjacentHTML("beforeend", s)'];
for (const line of SELF_TEST) {
  if (!SINKS.some(([re]) => re.test(line))) { console.error(`markup check misses: ${line}`); process.exit(1); }
}
if (SINKS.some(([re]) => re.test('if (a.innerHTML === b) x.textContent = s;'))) {
  console.error('markup check flags a comparison'); process.exit(1);
}

function scripts(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'help' && entry.name !== 'vendor') out.push(...scripts(full));
    } else if (entry.name.endsWith('.js')) {
      out.push(full);
    }
  }
  return out;
}

const files = scripts(path.join(root, 'js'));
const problems = [];
for (const file of files) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const code = line.trim();
    if (code.startsWith('//') || code.startsWith('*')) return; // comments may name the sinks
    for (const [re, what] of SINKS) {
      const m = re.exec(line);
      if (m) problems.push(`${path.relative(root, file)}:${i + 1}: ${what(m)}: ${code}`);
    }
  });
}
if (!files.some((f) => f.endsWith(path.join('js', 'dom.js')))) problems.push('js/dom.js not found');

if (problems.length) {
  console.error(problems.join('\n'));
  console.error(`${problems.length} place(s) put built strings into the page as markup; use el() from js/dom.js`);
  process.exit(1);
}
console.log(`${files.length} scripts build their pages without markup strings`);
