// The user console in a real browser (Debian's Chromium through playwright-core)
// against the real server, with a real SMTP server for the letters and a machine
// enrolled through the node API that opens a real relay link.
//
//   node console.mjs            (environment: ORBLAT_SERVER, ORBLAT_SOURCE_DIR, ORBLAT_ARTIFACTS)
//
// Exit status 77 means skipped (no Chromium, no playwright-core, or a server
// without the account API). Screenshots of the main views go to ORBLAT_ARTIFACTS
// (default: ./browser-artifacts) for a person to look at.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  ARTIFACTS, CHROMIUM, PYTHON, SERVER, SOURCE, check, freePort, loadChromium, skip, start, stop, tempDir, waitFor,
} from './lib.mjs';

const chromium = await loadChromium();
if (!fs.existsSync(SERVER)) { console.error('no server binary at ' + SERVER); process.exit(1); }

const tmp = tempDir('orblat-browser-');
let failed = false;

// ------------------------------------------------------------------ helpers

function sql(script, ...args) {
  return execFileSync(PYTHON, ['-c', `
import sqlite3, sys, json
db = sqlite3.connect(sys.argv[1], timeout=10)
${script}
db.commit()
`, path.join(tmp, 'data', 'lattice.db'), ...args], { encoding: 'utf8' });
}

// A small WebSocket client for the node's relay link (browsers cannot send the
// node's bearer token). Client frames are masked; pings are answered.
function relayLink(port, token) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const key = crypto.randomBytes(16).toString('base64');
    let buf = Buffer.alloc(0), upgraded = false;
    const link = { messages: [], closed: false };
    const frame = (opcode, payload) => {
      const mask = crypto.randomBytes(4);
      const len = payload.length;
      const head = len < 126 ? Buffer.from([0x80 | opcode, 0x80 | len])
        : len < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, len >> 8, len & 255])
          : (() => { const b = Buffer.alloc(10); b[0] = 0x80 | opcode; b[1] = 0x80 | 127; b.writeBigUInt64BE(BigInt(len), 2); return b; })();
      const body = Buffer.from(payload);
      for (let i = 0; i < body.length; i++) body[i] ^= mask[i & 3];
      if (!sock.destroyed) sock.write(Buffer.concat([head, mask, body]));
    };
    link.text = (obj) => frame(1, Buffer.from(JSON.stringify(obj)));
    link.binary = (bytes) => frame(2, bytes);
    link.close = () => { frame(8, Buffer.from([3, 232])); sock.end(); };
    sock.on('connect', () => sock.write(`GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n`
      + `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer ${token}\r\n\r\n`));
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString();
        if (!/^HTTP\/1\.1 101/.test(head)) { reject(new Error('relay refused: ' + head)); sock.destroy(); return; }
        upgraded = true;
        buf = buf.subarray(end + 4);
        resolve(link);
      }
      for (;;) {
        if (buf.length < 2) return;
        const opcode = buf[0] & 15;
        let len = buf[1] & 127, off = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
        if (buf.length < off + len) return;
        const payload = buf.subarray(off, off + len);
        buf = buf.subarray(off + len);
        if (opcode === 1) { try { link.messages.push(JSON.parse(payload.toString())); } catch (e) { /* not JSON */ } }
        else if (opcode === 9) frame(10, payload);
        else if (opcode === 8) { link.closed = true; sock.end(); }
      }
    });
    sock.on('close', () => { link.closed = true; });
    sock.on('error', (e) => { if (!upgraded) reject(e); link.closed = true; });
  });
}
function macBytes(text) { return Buffer.from(text.split(':').map((h) => parseInt(h, 16))); }

// ------------------------------------------------------------------ the run

const smtpOut = path.join(tmp, 'mail');
fs.mkdirSync(smtpOut);
const smtp = await start(PYTHON, [path.join(SOURCE, 'tests/support/smtp_server.py'), '--out', smtpOut], {}, /PORT (\d+)/);
const smtpPort = Number(smtp.match[1]);

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const startServer = () => start(SERVER, ['-addr', `127.0.0.1:${port}`], { cwd: tmp }, /listening for HTTP/);
let server = await startServer();

const probe = await fetch(base + '/api/session');
if (probe.status === 404) skip('this server has no account API yet');

// The mail server is a server setting kept in the database.
await stop(server);
sql(`db.execute("INSERT INTO settings (key, value) VALUES ('server', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", (json.dumps({
  "smtp": {"host": "127.0.0.1", "port": int(sys.argv[2]), "from": "lattice@example.test", "tls": "none"},
  "geoLookup": False}),))`, String(smtpPort));
server = await startServer();

fs.mkdirSync(ARTIFACTS, { recursive: true });
const profile = path.join(tmp, 'profile');
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM,
  headless: true,
  locale: 'en-GB',
  viewport: { width: 1366, height: 860 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const page = browser.pages()[0] || await browser.newPage();

// Any uncaught error, console error or failed request fails the test, except in
// the windows where the test itself takes the server away.
let tolerate = false;
const problems = [];
page.on('pageerror', (e) => problems.push('page error: ' + e.message));
page.on('console', (m) => { if (m.type() === 'error' && !tolerate) problems.push('console error: ' + m.text()); });
page.on('requestfailed', (r) => { if (!tolerate) problems.push('request failed: ' + r.url() + ' ' + (r.failure() || {}).errorText); });
page.on('response', (r) => { if (r.status() >= 400 && !tolerate) problems.push(`HTTP ${r.status()}: ${r.request().method()} ${r.url()}`); });
const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, name + '.png'), fullPage: false });
const text = (sel) => page.locator(sel).first().innerText();
const rowOf = (id) => page.locator(`tr.node-row[data-id="${id}"]`);

try {
  // ---- sign-in card, registration, confirmation letter
  await page.goto(base + '/');
  await page.waitForSelector('#login:not(.hidden)');
  check((await text('#login-submit')) === 'Sign in', 'the sign-in card speaks English for an English browser');
  await shot('01-sign-in');
  const rules = await page.evaluate(() => {
    localStorage.setItem('orblat.lang', 'xx');
    const stored = i18n.preferred();
    const missing = i18n.t('no.such.key');
    const twice = i18n.t('update.all.progress', { done: 1, total: 2, percent: 50 });
    const fallback = help.render('xx', { server: 'https://a.example', version: '1.2.3', downloads: '' }).includes('What this is');
    localStorage.removeItem('orblat.lang');
    return { stored, missing, twice, fallback, has: i18n.has('error.login.wrong'), hasNot: i18n.has('error.nope') };
  });
  check(rules.stored === 'en', 'a stored language that is not registered is ignored');
  check(rules.missing === 'no.such.key', 'a key missing everywhere is shown as itself');
  check(rules.twice === '1 of 2 (50%)', 'placeholders are filled in');
  check(rules.fallback, 'a language without a help page gets the English one');
  check(rules.has && !rules.hasNot, 'has() tells known keys from unknown ones');
  const email = 'owner@example.test', password = 'correct horse 1';
  await page.click('#login-switch');
  await page.fill('#login-email', email);
  await page.fill('#login-password', 'short');
  await page.click('#login-submit');
  check((await text('#login-error')).includes('8'), 'a short password is refused on the page');
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.waitForFunction(() => document.querySelector('#login-note').textContent.includes('owner@example.test'));
  check(true, 'registration asks to open the letter');
  const letterFile = await waitFor(() => fs.readdirSync(smtpOut).find((f) => f.endsWith('.json')), 'the confirmation letter');
  const letter = fs.readFileSync(path.join(smtpOut, letterFile), 'utf8');
  const link = /(https?:\/\/[^\s"\\]+\/confirm\?token=[A-Za-z0-9_\-]+[^\s"\\]*)/.exec(letter);
  check(link, 'the letter carries a confirmation link');
  const confirmed = await fetch(link[1].replace(/^https?:\/\/[^/]+/, base));
  check(confirmed.status === 200, 'the confirmation link confirms the address');

  // ---- sign in
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.waitForSelector('#app:not(.hidden)');
  check((await text('#who')) === email, 'signed in: the top bar shows the address');
  await page.waitForSelector('.empty-state');
  await shot('02-no-segments');

  // ---- a segment whose name is markup, quotes and a right-to-left mark
  const scriptsBefore = await page.locator('script').count();
  const evilName = '<script>window.pwned=1</script> "Office" \u202Eevil';
  await page.click('#segment-new');
  await page.waitForSelector('#modal-backdrop:not(.hidden)');
  await page.waitForFunction(() => /\d+\.\d+\.\d+\.\d+\/\d+/.test(document.querySelector('#modal .cidr-line').textContent));
  check(true, 'the new-segment dialog shows the suggested subnet');
  await page.keyboard.type(evilName);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#modal-backdrop.hidden', { state: 'attached' });
  await page.waitForFunction((n) => document.querySelector('.segment-view h1')?.textContent === n, evilName);
  check(await page.evaluate(() => window.pwned === undefined), 'a segment name with a script tag stays text');
  check((await page.locator('script').count()) === scriptsBefore, 'no script element was added');
  const segmentId = await page.evaluate(() => window.orbConsole.state.selected);

  // ---- an invitation and the joining card
  await page.click('text=New invitation');
  await page.fill('#modal input[type=text]', 'for the <b>test</b>');
  await page.click('#modal .btn.primary');
  await page.waitForSelector('table.invites .code');
  const code = (await text('table.invites .code')).trim();
  check(/^ORB-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(code), 'an invitation code is listed: ' + code);
  check((await text('.join-grid')).includes(`orblat join -server ${base} -invite ${code}`), 'the joining card shows the command with the code');

  // ---- a machine enrols through the node API and waits for approval
  const enrol = await fetch(base + '/api/v1/enroll', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ protocol: 1, invite: code, name: 'lab-pc', platform: 'linux', version: '1.0.1', hwid: 'browser-test-hw-1' }),
  });
  check(enrol.status === 200, 'the machine enrols with the code');
  const enrolled = await enrol.json();
  const nodeId = enrolled.nodeId;
  await rowOf(nodeId).and(page.locator('.state-pending')).waitFor({ timeout: 12000 });
  check(true, 'the machine appears as waiting without a reload');
  const rowHandle = await rowOf(nodeId).elementHandle();
  await shot('03-machine-waiting');

  // ---- approve; the relay link comes up; state and rates change in place
  await rowOf(nodeId).locator('text=Approve').click();
  await rowOf(nodeId).and(page.locator('.state-offline')).waitFor({ timeout: 12000 });
  check(true, 'approved: the machine is shown offline until it connects');
  const relay = await relayLink(port, enrolled.nodeToken);
  const hello = await waitFor(() => relay.messages.find((m) => m.t === 'hello'), 'the relay hello');
  relay.text({ t: 'sysinfo', sys: { osName: 'Debian GNU/Linux 12', memTotal: 8589934592, memUsed: 2147483648, cpuPct: 12.5 } });
  const src = macBytes(hello.mac);
  const pump = setInterval(() => {
    const f = Buffer.alloc(600);
    Buffer.from([255, 255, 255, 255, 255, 255]).copy(f, 0);
    src.copy(f, 6);
    f.writeUInt16BE(0x88b5, 12);  // local experimental ethertype: nobody answers it
    for (let i = 0; i < 20; i++) relay.binary(f);
  }, 100);
  await rowOf(nodeId).and(page.locator('.state-online')).waitFor({ timeout: 12000 });
  check(true, 'the machine turns online without a reload');
  await page.waitForFunction((id) => document.querySelector(`tr[data-id="${id}"] td.col-rate`)?.textContent.includes('↓'), nodeId, { timeout: 15000 });
  check(true, 'its rate appears without a reload');
  check(await rowHandle.evaluate((tr) => tr.isConnected), 'the row element is the same one the whole time (updated, not rebuilt)');
  await shot('04-machine-online');
  clearInterval(pump);

  // ---- rename with markup in the note
  await rowOf(nodeId).hover();
  await rowOf(nodeId).locator('td.col-name .icon-btn').click();
  await page.fill('#modal input.mono', 'lab-pc-renamed');
  await page.locator('#modal input[type=text]').nth(1).fill('<img src=x onerror="window.pwned=2"> note');
  await page.click('#modal .btn.primary');
  await page.waitForFunction((id) => document.querySelector(`tr[data-id="${id}"] .node-name`)?.textContent === 'lab-pc-renamed', nodeId, { timeout: 12000 });
  check(await page.evaluate(() => window.pwned === undefined && !document.querySelector('td img')), 'a note with markup stays text');
  check(true, 'the machine is renamed');

  // ---- the row menu opens from the keyboard too (no right-click on a phone)
  await rowOf(nodeId).locator('td.col-actions .btn.more').focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('#menu:not(.hidden) .swatch');
  check(await page.evaluate(() => document.getElementById('menu').contains(document.activeElement)), 'the opened menu has the focus');
  await page.click('#menu .swatch >> nth=1');
  await rowOf(nodeId).and(page.locator('.colored')).waitFor({ timeout: 12000 });
  check(await page.evaluate(() => document.getElementById('menu').classList.contains('hidden')), 'choosing a colour closes the menu and colours the row');

  // ---- the search box keeps its text and caret across refreshes
  await page.fill('#node-filter', 'zzz');
  await page.waitForSelector('.card p.empty:not(.hidden)');
  await page.evaluate(() => window.orbConsole.refresh());
  check((await page.inputValue('#node-filter')) === 'zzz', 'the search text survives a refresh');
  await page.focus('#node-filter');
  await page.keyboard.press('Escape');
  check((await page.inputValue('#node-filter')) === '', 'Escape empties the search box');

  // ---- block, then the connection log, then delete
  await rowOf(nodeId).locator('text=Block').click();
  await page.fill('#modal input[type=text]', 'lost laptop');
  await page.click('#modal .btn.danger');
  await rowOf(nodeId).and(page.locator('.state-blocked')).waitFor({ timeout: 12000 });
  check((await rowOf(nodeId).innerText()).includes('lost laptop'), 'blocked: the reason is shown');
  await waitFor(() => relay.closed, 'the relay link to close after blocking');
  check(true, 'blocking ends the live link');
  await rowOf(nodeId).locator('text=Log').click();
  await page.waitForSelector('#modal table.log');
  check((await text('#modal table.log')).includes('127.0.0.1'), 'the connection log lists the link');
  await shot('05-connection-log');
  await page.keyboard.press('Escape');
  check(await page.locator('#modal-backdrop.hidden').count() === 1, 'Escape closes the dialog');
  await rowOf(nodeId).locator('text=Delete').click();
  await page.click('#modal .btn.danger');
  await rowOf(nodeId).waitFor({ state: 'detached', timeout: 12000 });
  check(true, 'the machine is deleted');

  // ---- 250 machines: first view and refresh cost
  sql(`
import secrets, time
seg = sys.argv[2]
now = int(time.time())
rows = []
for i in range(250):
    rows.append((secrets.token_hex(8), seg, 'host-%03d' % i, 'note %d' % i if i % 3 == 0 else '', 'linux' if i % 2 else 'windows',
                 '1.0.%d' % (i % 4), secrets.token_hex(32), 'approved' if i % 7 else 'pending', '10.%d.%d.%d' % (200, i // 200, i % 200 + 10),
                 '02:00:00:%02x:%02x:%02x' % (i >> 16 & 255, i >> 8 & 255, i & 255), now - 86400, now - i * 60, 1000 * i, 2000 * i))
db.executemany("INSERT INTO nodes (id, segment_id, name, note, platform, version, token_hash, state, address, mac, created_at, last_seen, rx_bytes, tx_bytes) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
`, segmentId);
  // A second segment to open first, so opening the big one measures a first view.
  await page.click('#segment-new');
  await page.keyboard.type('Second');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.segment-view h1')?.textContent === 'Second');
  // The first view: from the click to 250 drawn rows, and within it the time spent
  // drawing them (the rest is the server's answers, measured by resource timing).
  const first = await page.evaluate(async (id) => {
    performance.clearResourceTimings();
    const t0 = performance.now();
    document.querySelector(`.segment-row[data-id="${id}"]`).click();
    while (document.querySelectorAll('tr.node-row').length < 250) await new Promise((r) => setTimeout(r, 5));
    const total = performance.now() - t0;
    const nodes = performance.getEntriesByType('resource').find((e) => e.name.endsWith(`/api/segments/${id}/nodes`));
    return { total, draw: window.orbTableMs, server: nodes ? nodes.duration : -1 };
  }, segmentId);
  // Timing targets belong to benchmarks; here the figures are only recorded.
  console.log(`note the first view of 250 machines is drawn in ${first.draw.toFixed(0)} ms `
    + `(${first.total.toFixed(0)} ms from the click, the machine list answered in ${first.server.toFixed(0)} ms)`);
  const tick = await page.evaluate(async () => {
    const tbody = document.querySelector('table.nodes tbody');
    let added = 0, removed = 0, cells = 0;
    const obs = new MutationObserver((list) => {
      for (const m of list) {
        if (m.target === tbody) { added += m.addedNodes.length; removed += m.removedNodes.length; } else cells++;
      }
    });
    obs.observe(tbody, { childList: true, subtree: true });
    const t0 = performance.now();
    await window.orbConsole.refresh();
    const total = performance.now() - t0;
    obs.disconnect();
    return { total, table: window.orbTableMs, added, removed, cells };
  });
  check(tick.added === 0 && tick.removed === 0, `a refresh tick with 250 machines rebuilt no rows (table update ${tick.table.toFixed(1)} ms, whole tick ${tick.total.toFixed(0)} ms, ${tick.cells} cell changes)`);
  fs.writeFileSync(path.join(ARTIFACTS, 'performance.txt'),
    `first view of 250 machines: drawn in ${first.draw.toFixed(0)} ms, ${first.total.toFixed(0)} ms from the click (machine list answered in ${first.server.toFixed(0)} ms)\nrefresh tick: table ${tick.table.toFixed(1)} ms, whole ${tick.total.toFixed(0)} ms, rows rebuilt: ${tick.added}\n`);
  await shot('06-250-machines');
  await page.setViewportSize({ width: 360, height: 780 });
  await page.emulateMedia({ colorScheme: 'light' });
  check(await page.evaluate(() => document.documentElement.scrollWidth <= 360), 'at 360 px the page needs no sideways scrolling');
  check(await page.locator('.toast').count() <= 3, 'a quick run of changes leaves at most three notices on screen');
  await shot('07-phone-table-light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.setViewportSize({ width: 1366, height: 860 });

  // ---- language: Russian in Settings, texts change at once, back to English
  await page.click('#nav-settings');
  await page.selectOption('.orb-prefs-lang', 'ru');
  await page.waitForFunction(() => document.querySelector('#nav-help').textContent === 'Справка');
  check(await page.evaluate(() => document.documentElement.lang === 'ru'), 'switching to Russian changes the texts and the document language');
  await shot('08-settings-ru');
  await page.selectOption('.orb-prefs-lang', 'en');
  await page.waitForFunction(() => document.querySelector('#nav-help').textContent === 'Help');
  await page.click('#nav-help');
  await page.waitForSelector('.help section');
  check((await page.locator('.help h2').count()) === 17 && (await page.locator('.help h3').count()) === 29, 'the help page has 17 sections and 29 subsections');
  check((await text('.help')).includes(`${base}/apt stable main`), 'the help shows this server\'s package repository');
  // Every language's page, built in the browser: the same outline, loaded in the languages' order.
  const outlines = await page.evaluate(() => help.registered.map((code) => {
    const box = document.createElement('div');
    box.innerHTML = help.render(code, { server: location.origin, version: '1.0.0', downloads: '' });
    return `${code} ${box.querySelectorAll('section').length}/${box.querySelectorAll('h3').length}`;
  }));
  const order = ['ru', 'en', 'de', 'fr', 'es', 'it', 'pt', 'ja', 'zh'];
  check(outlines.length === order.length && outlines.every((o, i) => o === `${order[i]} 17/29`),
    `every language's help page has 17 sections and 29 subsections (${outlines.join(', ')})`);
  await shot('09-help');
  await page.click('#nav-help');

  // ---- a server that does not answer, then answers again
  tolerate = true;
  await stop(server);
  await page.evaluate(() => window.orbConsole.refresh());
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('does not answer')));
  check(true, 'no answer from the server shows error.network');
  await shot('10-no-answer');
  server = await startServer();
  await page.evaluate(() => window.orbConsole.refresh());
  check(await page.locator('#app:not(.hidden)').count() === 1, 'the page recovers when the server answers again');
  tolerate = false;

  // ---- a session that ends mid-visit brings back the sign-in card
  tolerate = true;
  sql('db.execute("DELETE FROM sessions")');
  await page.evaluate(() => window.orbConsole.refresh());
  await page.waitForSelector('#login:not(.hidden)');
  check(true, 'an ended session brings back the sign-in card');
  tolerate = false;

  // ---- sign in again and sign out
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.waitForSelector('#app:not(.hidden)');
  await page.click('#nav-logout');
  await page.waitForSelector('#login:not(.hidden)');
  check(true, 'sign out returns to the sign-in card');

  if (problems.length) throw new Error('browser problems:\n  ' + problems.join('\n  '));
  console.log('screenshots in ' + ARTIFACTS);
} catch (err) {
  failed = true;
  console.error(err.stack || String(err));
  if (problems.length) console.error('browser problems:\n  ' + problems.join('\n  '));
  try { await shot('failure'); } catch (e) { /* page gone */ }
  console.error('server log:\n' + server.log().split('\n').slice(-30).join('\n'));
} finally {
  await browser.close();
  await stop(server);
  await stop(smtp);
}
process.exit(failed ? 1 : 0);
