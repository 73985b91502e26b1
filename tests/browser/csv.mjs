// The console's spreadsheet export as Python's csv module reads it: the file
// the page builds (tools.js, loaded from the real server) in English and in
// Russian, with the quoting rules and the guard against cells a spreadsheet
// would run as formulas; and the file name made from the segment name.
//
//   node csv.mjs            (environment: ORBLAT_SERVER, ORBLAT_SOURCE_DIR)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { check, loadChromium, launch, startServer, tempDir, watch, PYTHON } from './lib.mjs';

const chromium = await loadChromium();
const tmp = tempDir('orblat-csv-');
const server = await startServer(path.join(tmp, 'server'));
const { browser, context } = await launch(chromium);
const page = await context.newPage();
const w = watch(page);
w.tolerate = true;  // the page asks for a session nobody has
let failed = false;

// Rows as Python's csv module reads the file.
function readWithPython(file, delimiter) {
  return JSON.parse(execFileSync(PYTHON, ['-c', `
import csv, json, sys
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    print(json.dumps(list(csv.reader(f, delimiter=sys.argv[2]))))
`, file, delimiter], { encoding: 'utf8' }));
}

const nodes = [
  { id: 'a', name: 'web-1', note: '=HYPERLINK("http://x")', tag: '+tag', platform: 'linux', sys: { osName: 'Debian 12' },
    address: '10.1.0.2', mac: '02:00:00:00:00:01', version: '1.0.73', state: 'approved', online: true,
    lastIp: '198.51.100.1', rxBytes: 10, txBytes: 20 },
  { id: 'b', name: 'desk', note: 'front, "left"; near\nthe door', tag: ' padded ', platform: 'windows',
    address: '10.1.0.3', mac: '02:00:00:00:00:02', version: '1.0.70', state: 'approved', online: false,
    lastSeen: Math.floor(new Date(2026, 2, 4, 5, 6).getTime() / 1000), lastIp: '', rxBytes: 0, txBytes: 0 },
  { id: 'c', name: 'pending-box', note: '-1', tag: '@home', platform: 'freebsd', address: '10.1.0.4', mac: '02:00:00:00:00:03',
    version: '', state: 'pending', online: false, lastSeen: 0, rxBytes: 5, txBytes: 6 },
  { id: 'd', name: 'tab', note: '\tcell', tag: '\rcell', platform: 'linux', address: '10.1.0.5', mac: '02:00:00:00:00:04',
    version: '1.0.1', state: 'blocked', online: false, lastSeen: 0, rxBytes: 0, txBytes: 0 },
];
const logins = { a: { user: '=admin', password: '=danger' }, b: { user: 'x', password: 'a"b' }, c: { user: 'pi', password: '', unreadable: true } };

try {
  await page.goto(server.base + '/');
  await page.waitForFunction(() => window.orbTools && window.i18n);

  // ---- English: commas, a byte-order mark, CR LF, the formula guard
  const en = await page.evaluate(([n, l]) => { i18n.use('en'); return window.orbTools.csv(n, l, 'en'); }, [nodes, logins]);
  check(en.startsWith('\ufeff'), 'the file starts with a byte-order mark');
  check(en.endsWith('\r\n') && !/[^\r]\n/.test(en.replace(/"[^"]*"/g, '')), 'lines end with CR LF');
  const enFile = path.join(tmp, 'en.csv');
  fs.writeFileSync(enFile, en);
  const rows = readWithPython(enFile, ',');
  check(rows.length === 5, 'a heading and four machines');
  check(JSON.stringify(rows[0]) === JSON.stringify(['Name', 'Note', 'Tag', 'Platform', 'Operating system', 'Address', 'MAC',
    'Version', 'State', 'Last seen', 'Last address', 'Received, bytes', 'Sent, bytes', 'User', 'Password']), 'the headings are translated, logins last');
  const [, a, b, c, d] = rows;
  check(a[1] === '\'=HYPERLINK("http://x")' && a[2] === "'+tag", 'cells beginning with = or + get an apostrophe');
  check(c[1] === "'-1" && c[2] === "'@home", 'cells beginning with - or @ get an apostrophe');
  check(d[1] === "'\tcell" && d[2] === "'\rcell", 'cells beginning with a tab or a carriage return get an apostrophe');
  check(a[13] === '=admin' && a[14] === '=danger', 'the user and password cells are written exactly, formula or not');
  check(b[1] === 'front, "left"; near\nthe door' && b[2] === ' padded ', 'quotes, separators, line breaks and outer blanks survive quoting');
  check(b[14] === 'a"b', 'a password with a quote survives');
  check(c[14] === '(cannot be read)' && d[13] === '' && d[14] === '', 'an unreadable password says so; a machine without a login has empty cells');
  check(a[3] === 'Linux' && b[3] === 'Windows' && c[3] === 'freebsd', 'platforms are named, unknown ones kept as reported');
  check(a[4] === 'Debian 12' && b[4] === '', 'the operating system comes from the machine report');
  check(a[8] === 'online' && b[8] === 'offline' && c[8] === 'waiting for approval' && d[8] === 'blocked', 'the state of each machine');
  check(a[9] === 'online' && b[9] === '2026-03-04 05:06' && c[9] === '', 'last seen: online, a local time, or nothing');
  check(a[11] === '10' && a[12] === '20', 'received and sent bytes');

  // ---- without logins: no login columns
  const bare = await page.evaluate(([n]) => window.orbTools.csv(n, null, 'en'), [nodes]);
  const bareFile = path.join(tmp, 'bare.csv');
  fs.writeFileSync(bareFile, bare);
  check(readWithPython(bareFile, ',').every((r) => r.length === 13), 'without logins the rows have 13 cells');

  // ---- Russian: semicolons; ja and zh use commas
  const ru = await page.evaluate(([n, l]) => { i18n.use('ru'); const text = window.orbTools.csv(n, l, 'ru'); i18n.use('en'); return text; }, [nodes, logins]);
  const ruFile = path.join(tmp, 'ru.csv');
  fs.writeFileSync(ruFile, ru);
  const ruRows = readWithPython(ruFile, ';');
  check(ruRows.length === 5 && ruRows[1].length === 15 && ruRows[2][1] === 'front, "left"; near\nthe door', 'Russian separates by semicolons');
  check(ruRows[1][1] === '\'=HYPERLINK("http://x")', 'the guard applies in Russian too');
  const sepChars = await page.evaluate(() => ['en', 'ja', 'zh', 'ru', 'de'].map((l) => window.orbTools.csv([], null, l).charAt(5)));
  check(JSON.stringify(sepChars.slice(0, 3)) === '[",",",",","]', 'English, Japanese and Chinese use commas');

  // ---- file names
  const names = await page.evaluate(() => {
    const day = new Date(2026, 0, 9);
    return [window.orbTools.fileName('Office / main', 'all', day), window.orbTools.fileName('a\\b:c*d?e"f<g>h|i  j', 'linux', day),
      window.orbTools.fileName('lab', 'online', day)];
  });
  check(names[0] === 'Office_main-all-2026-01-09.csv', 'a slash and blanks become one underscore: ' + names[0]);
  check(names[1] === 'a_b_c_d_e_f_g_h_i_j-linux-2026-01-09.csv', 'every character a file system refuses is replaced: ' + names[1]);
  check(names[2] === 'lab-online-2026-01-09.csv', 'the list name and the date follow the segment name');
} catch (err) {
  failed = true;
  console.error(err.stack || String(err));
  console.error('server log:\n' + server.log().split('\n').slice(-20).join('\n'));
} finally {
  await browser.close();
  await server.stop();
}
process.exit(failed ? 1 : 0);
