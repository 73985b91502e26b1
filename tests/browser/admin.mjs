// The administrator's page in a real browser against the real server: sign-in
// with the initial password and its warning, accounts (lockout, block, unblock,
// sort), mail settings with a test letter through a real SMTP server, the
// password change, the Telegram proxy, and moving the server's accounts to a
// second server by export and import, with the import's refusals.
//
//   node admin.mjs          (environment: ORBLAT_SERVER, ORBLAT_SOURCE_DIR, ORBLAT_ARTIFACTS)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  check, launch, loadChromium, shooter, skip, start, startServer, stop, tempDir, waitFor, watch, PYTHON, SOURCE,
} from './lib.mjs';

const chromium = await loadChromium();
const tmp = tempDir('orblat-admin-');
const serverA = await startServer(path.join(tmp, 'a'));
const probe = await fetch(serverA.base + '/api/admin/session');
if (probe.status === 404) { await serverA.stop(); skip('this server has no administrator API yet'); }

const smtpOut = path.join(tmp, 'mail');
fs.mkdirSync(smtpOut);
const smtp = await start(PYTHON, [path.join(SOURCE, 'tests/support/smtp_server.py'), '--out', smtpOut], {}, /PORT (\d+)/);
const smtpPort = Number(smtp.match[1]);

// Three accounts: one confirmed with traffic, one unconfirmed that guessed
// wrong often enough to be locked out, one blocked.
const hash = execFileSync(PYTHON, ['-c', `
import base64, hashlib
salt = b'0123456789abcdef'
b = lambda x: base64.b64encode(x).decode().rstrip('=')
print('pbkdf2-sha256$210000$%s$%s' % (b(salt), b(hashlib.pbkdf2_hmac('sha256', b'account-pass-1', salt, 210000))))
`], { encoding: 'utf8' }).trim();
const now = Math.floor(Date.now() / 1000);
serverA.sql(`
now = int(sys.argv[3])
rows = [('a000000000000001', 'anna@example.test', now - 86400 * 30, now - 86400 * 29, 0, ''),
        ('b000000000000002', 'boris@example.test', now - 86400 * 2, 0, 0, ''),
        ('c000000000000003', 'carol@example.test', now - 86400 * 5, now - 86400 * 5, 1, 'spam')]
for r in rows:
    db.execute("INSERT INTO users (id, email, password_hash, created_at, confirmed_at, blocked, reason) VALUES (?,?,?,?,?,?,?)", (r[0], r[1], sys.argv[2], r[2], r[3], r[4], r[5]))
for i in range(5):
    db.execute("INSERT INTO login_attempts (subject, ip, at) VALUES ('boris@example.test', '192.0.2.9', ?)", (now - 60,))
`, hash, String(now));

const { browser, context } = await launch(chromium);
const page = await context.newPage();
const w = watch(page);
const shot = shooter(page, 'admin');
const text = (sel) => page.locator(sel).first().innerText();
const toastWith = (s) => page.waitForFunction((x) => [...document.querySelectorAll('.adm-toast')].some((t) => t.textContent.includes(x)), s);
const row = (email) => page.locator('tr', { hasText: email });
let serverB = null;
let failed = false;

try {
  const initial = fs.readFileSync(path.join(serverA.dir, 'data', 'initial-admin-password.txt'), 'utf8').split('\n')[0];

  // ---- sign-in card
  await page.goto(serverA.base + '/admin');
  await page.waitForSelector('#adm-login-form');
  check((await page.inputValue('#adm-login-user')) === 'admin', 'the user name field holds the default name');
  check(await page.evaluate(() => document.activeElement.id === 'adm-login-pass'), 'the cursor waits in the password field');
  check((await page.getAttribute('meta[name=robots]', 'content')) === 'noindex, nofollow', 'the page asks not to be indexed');
  w.tolerate = true;
  await page.fill('#adm-login-pass', 'not the password');
  await page.click('#adm-login-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#adm-login-error').textContent !== '');
  check((await text('#adm-login-error')) === 'wrong user name or password', 'a wrong password is answered in the form');
  w.tolerate = false;
  await shot('01-sign-in');
  await page.fill('#adm-login-pass', initial);
  await page.click('#adm-login-form button[type=submit]');
  await page.waitForSelector('#adm-frame:not(.hidden)');
  check((await text('#adm-warn')).includes('initial'), 'the initial password brings the warning into the top bar');
  check((await page.title()) === 'ORB-Lattice: administration', 'the window title is the administrator\'s');

  // ---- overview
  await page.waitForSelector('.adm-stat');
  const cards = await page.locator('.adm-stat-value').allInnerTexts();
  check(cards.length === 8 && cards[0] === '3' && cards[1] === '2' && cards[2] === '1', 'eight cards: 3 registered, 2 confirmed, 1 blocked');
  check((await text('.adm-content')).includes('Mail is not set up'), 'the overview warns that mail is not set up');
  await shot('02-overview');

  // ---- accounts: the lockout label and forgetting the failures
  await page.click('[data-page=users]');
  await page.waitForSelector('.adm-users');
  check((await row('boris@example.test').innerText()).includes('locked out: password guessing'), 'five failures show the lockout label');
  check((await row('carol@example.test').innerText()).includes('blocked'), 'a blocked account carries its label');
  await shot('03-accounts');
  await row('boris@example.test').locator('[data-act=unlock]').click();
  await toastWith('Failures forgotten');
  await page.waitForFunction(() => ![...document.querySelectorAll('tr')].some((r) => r.textContent.includes('boris@') && r.textContent.includes('locked out')));
  check(serverA.sql("print(db.execute(\"SELECT count(*) FROM login_attempts WHERE subject='boris@example.test'\").fetchone()[0])").trim() === '0',
    'forgetting the failures clears them on the server and the label goes');

  // ---- block and unblock
  await row('anna@example.test').locator('[data-act=block]').click();
  await toastWith('Account blocked');
  await page.waitForFunction(() => [...document.querySelectorAll('tr')].some((r) => r.textContent.includes('anna@') && r.querySelector('.adm-label.bad')));
  check(serverA.sql("print(db.execute(\"SELECT blocked, reason FROM users WHERE email='anna@example.test'\").fetchone())").trim() === "(1, 'blocked by the server administrator')",
    'blocking stores the flag with the reason in the page language');
  await row('anna@example.test').locator('[data-act=block]').click();
  await toastWith('Account unblocked');
  await page.waitForFunction(() => ![...document.querySelectorAll('tr')].some((r) => r.textContent.includes('anna@') && r.querySelector('.adm-label.bad')));
  check(serverA.sql("print(db.execute(\"SELECT blocked FROM users WHERE email='anna@example.test'\").fetchone()[0])").trim() === '0', 'unblocking clears the flag');

  // ---- sorting: by address, then reversed
  const emails = () => page.locator('.adm-users tbody td.adm-email').allInnerTexts();
  await page.click('th[data-sort=email]');
  await page.waitForSelector('th[data-sort=email].sorted');
  let list = (await emails()).map((e) => e.split('\n')[0].trim());
  check(list[0].startsWith('anna') && list[2].startsWith('carol') && (await text('th[data-sort=email]')).includes('↑'), 'sorted by address, ascending, with an arrow');
  await page.click('th[data-sort=email]');
  await page.waitForFunction(() => document.querySelector('th[data-sort=email]')?.textContent.includes('↓'));
  list = (await emails()).map((e) => e.split('\n')[0].trim());
  check(list[0].startsWith('carol'), 'a second click reverses the order');

  // ---- mail settings and the test letter through a real SMTP server
  await page.click('[data-page=mail]');
  await page.waitForSelector('#adm-mail');
  await page.fill('#adm-mail-host', ' 127.0.0.1 ');
  await page.fill('#adm-mail-port', String(smtpPort));
  await page.selectOption('#adm-mail-tls', 'none');
  await page.fill('#adm-mail-pass', 'mail-secret');
  await page.fill('#adm-mail-from', 'lattice@example.test');
  await page.click('#adm-mail button[type=submit]');
  await toastWith('Mail settings saved');
  await page.waitForSelector('#adm-mail-pass[placeholder*="saved"]');
  check((await page.inputValue('#adm-mail-pass')) === '' && (await page.inputValue('#adm-mail-host')) === '127.0.0.1',
    'the saved password is shown only as a placeholder; the host was trimmed');
  page.once('dialog', (d) => { check(d.defaultValue() === 'lattice@example.test', 'the test letter proposes the sender address'); d.accept('owner@example.test'); });
  await page.click('#adm-mail-test');
  await toastWith('Test letter sent');
  const letter = await waitFor(() => fs.readdirSync(smtpOut).find((f) => f.endsWith('.json')), 'the test letter');
  check(fs.readFileSync(path.join(smtpOut, letter), 'utf8').includes('owner@example.test'), 'the SMTP server received the test letter for the recipient');
  await shot('04-mail');

  // ---- access: saving keeps the stored mail password; the password change
  await page.click('[data-page=access]');
  await page.waitForSelector('#adm-access');
  await page.fill('#adm-attempts', '7');
  await page.click('#adm-access button[type=submit]');
  await toastWith('Access settings saved');
  const settings = await page.evaluate(() => fetch('/api/admin/settings').then((r) => r.json()));
  check(settings.settings.maxAttempts === 7 && settings.smtpPasswordSet === true, 'saving the access page keeps the stored mail password');
  await page.fill('#adm-pass-current', initial);
  await page.fill('#adm-pass-new', 'new-admin-pass-1');
  await page.click('#adm-password button[type=submit]');
  await toastWith('administrator password is changed');
  check((await text('#adm-warn')) === '' && (await page.inputValue('#adm-pass-current')) === '', 'after the change the warning is gone at once and the fields are empty');
  await shot('05-access');

  // ---- Telegram proxy
  await page.click('[data-page=telegram]');
  await page.waitForSelector('#adm-tg');
  await page.check('#adm-tg-on');
  await page.selectOption('#adm-tg-scheme', 'socks5');
  await page.fill('#adm-tg-host', ' proxy.example.test ');
  await page.fill('#adm-tg-port', '1080');
  await page.click('#adm-tg button[type=submit]');
  await toastWith('Telegram settings saved');
  const tg = await page.evaluate(() => fetch('/api/admin/settings').then((r) => r.json()));
  check(tg.settings.telegramProxy.host === 'proxy.example.test' && tg.settings.telegramProxy.scheme === 'socks5' && tg.smtpPasswordSet,
    'the proxy is stored; the mail password still is');

  // ---- support facts
  await page.click('[data-page=support]');
  await page.waitForSelector('#adm-facts');
  const facts = (await text('#adm-facts')).split('\n');
  check(facts.length === 6 && facts[0].startsWith('ORB-Lattice ') && facts[3] === 'users: 3, confirmed: 2', 'the support facts carry the figures');

  // ---- export everything, import into a second server
  await page.click('[data-page=transfer]');
  await page.waitForSelector('#adm-import');
  await shot('06-transfer');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a[data-what=all]')]);
  const exportFile = path.join(tmp, 'export.json');
  await download.saveAs(exportFile);
  check(/^orblat-all(-\d{4}-\d{2}-\d{2})?\.json$/.test(download.suggestedFilename()), 'the export of everything downloads as ' + download.suggestedFilename());
  const exported = JSON.parse(fs.readFileSync(exportFile, 'utf8'));
  check(exported.kind === 'orblat-export' && exported.users.length === 3, 'the file holds the three accounts');

  serverB = await startServer(path.join(tmp, 'b'));
  const initialB = fs.readFileSync(path.join(serverB.dir, 'data', 'initial-admin-password.txt'), 'utf8').split('\n')[0];
  await page.goto(serverB.base + '/admin');
  await page.fill('#adm-login-pass', initialB);
  await page.click('#adm-login-form button[type=submit]');
  await page.waitForSelector('#adm-frame:not(.hidden)');
  await page.click('[data-page=transfer]');
  await page.waitForSelector('#adm-import');
  await page.click('#adm-import');
  await toastWith('Choose a file first');
  check(true, 'loading without a file says to choose one');
  await page.setInputFiles('#adm-import-file', exportFile);
  await page.click('#adm-import');
  await toastWith('Imported: 3, skipped: 0.');
  check(true, 'the import adds the three accounts');
  await page.setInputFiles('#adm-import-file', exportFile);
  await page.click('#adm-import');
  await toastWith('Imported: 0, skipped: 3.');
  check(true, 'importing the same file again skips them all');

  // ---- files that are not an export
  w.tolerate = true;
  const notJson = path.join(tmp, 'notes.json');
  fs.writeFileSync(notJson, 'these are notes, not JSON');
  await page.setInputFiles('#adm-import-file', notJson);
  await page.click('#adm-import');
  await page.waitForFunction(() => [...document.querySelectorAll('.adm-toast.bad')].some((t) => /JSON/.test(t.textContent)));
  check(true, 'a file that is not JSON shows the parser\'s message');
  const other = path.join(tmp, 'other.json');
  fs.writeFileSync(other, JSON.stringify({ kind: 'something-else', users: [] }));
  await page.setInputFiles('#adm-import-file', other);
  await page.click('#adm-import');
  await toastWith('this file is not an export from this program');
  check(true, 'a JSON file of another kind is refused with the server\'s message');
  const big = path.join(tmp, 'big.json');
  fs.writeFileSync(big, '{"kind":"orblat-export","note":"' + 'x'.repeat(50 * 1024 * 1024) + '"}');
  await page.setInputFiles('#adm-import-file', big);
  const bigAnswer = page.waitForResponse((r) => r.url().endsWith('/api/admin/import'));
  await page.click('#adm-import');
  await bigAnswer;
  await page.waitForFunction(() => [...document.querySelectorAll('.adm-toast.bad')].some((t) => /not valid JSON|too large/.test(t.textContent)));
  check(true, 'a 50 MB file is refused with the server\'s message');
  await shot('07-import-refused');
  // The browser's own console note of the refused upload can trail the answer.
  await page.waitForTimeout(500);
  w.tolerate = false;
  check((await page.locator('#adm-content .adm-card').count()) === 2, 'the page stays usable after the refusals');

  // ---- phone width
  await page.setViewportSize({ width: 390, height: 820 });
  await page.click('[data-page=users]');
  await page.waitForSelector('.adm-users');
  await shot('08-phone-accounts');
  await page.setViewportSize({ width: 1366, height: 860 });

  // ---- sign out
  await page.click('#adm-logout');
  await page.waitForSelector('#adm-login:not(.hidden)');
  check(true, 'signing out returns to the sign-in card');

  // ---- an address outside the allowed list
  serverB.sql(`
row = db.execute("SELECT value FROM settings WHERE key='server'").fetchone()
s = json.loads(row[0]) if row else {}
s['adminIpsEnabled'] = True
s['adminIps'] = ['192.0.2.0/24']
db.execute("INSERT INTO settings (key, value) VALUES ('server', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", (json.dumps(s),))
`);
  const refused = await fetch(serverB.base + '/admin');
  check(refused.status === 404, '/admin answers 404 from an address outside the list');
  const pageFile = await fetch(serverB.base + '/admin.html');
  if (pageFile.status === 200) {
    w.tolerate = true;
    await page.goto(serverB.base + '/admin.html');
    await page.waitForFunction(() => document.body.textContent.includes('not open from your address'));
    check((await page.locator('input').count()) === 0, 'the page shows only the "not open from your address" card');
    await shot('09-not-allowed');
    w.tolerate = false;
  }

  w.assertClean();
} catch (err) {
  failed = true;
  console.error(err.stack || String(err));
  if (w.problems.length) console.error('browser problems:\n  ' + w.problems.join('\n  '));
  try { await shot('failure'); } catch (e) { /* page gone */ }
  console.error('server log:\n' + serverA.log().split('\n').slice(-30).join('\n'));
  if (serverB) console.error('second server log:\n' + serverB.log().split('\n').slice(-20).join('\n'));
} finally {
  await browser.close();
  await serverA.stop();
  if (serverB) await serverB.stop();
  await stop(smtp);
}
process.exit(failed ? 1 : 0);
