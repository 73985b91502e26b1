// The user console in each of its nine languages: the segment view with a
// waiting and an approved machine, the segment settings dialog and the block
// dialog, switched through the Settings page. No label may run out of its
// button, column heading or field; screenshots of every language go to
// ORBLAT_ARTIFACTS for a person to look at (German and Japanese run longest).
//
//   node languages.mjs      (environment: ORBLAT_SERVER, ORBLAT_SOURCE_DIR, ORBLAT_ARTIFACTS)
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, PYTHON, SOURCE, check, launch, loadChromium, shooter, start, startServer, stop, tempDir, watch } from './lib.mjs';

const LANGS = ['ru', 'en', 'de', 'fr', 'es', 'it', 'pt', 'ja', 'zh'];
const chromium = await loadChromium();
const tmp = tempDir('orblat-languages-');
const server = await startServer(path.join(tmp, 'server'));
// Registration needs a mail server; the letters themselves are not read here.
const smtp = await start(PYTHON, [path.join(SOURCE, 'tests/support/smtp_server.py'), '--out', tmp], {}, /PORT (\d+)/);
await server.stop();
server.sql(`db.execute("INSERT INTO settings (key, value) VALUES ('server', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", (json.dumps({
  "smtp": {"host": "127.0.0.1", "port": int(sys.argv[2]), "from": "lattice@example.test", "tls": "none"},
  "geoLookup": False}),))`, smtp.match[1]);
await server.restart();
const { browser, context } = await launch(chromium);
const page = await context.newPage();
const w = watch(page);
const shot = shooter(page, 'lang');
let failed = false;

// Every language is looked at before the test fails, so one run shows all that does not fit.
const misfits = [];
const fits = (lang, what, list) => {
  if (list.length) misfits.push(`${lang}, ${what}:\n    ` + list.join('\n    '));
  else console.log(`ok   ${lang}: every label of ${what} fits`);
};

// Labels whose text does not fit the box that holds it, inside the given part of the page.
// A label overflows when its text runs past its own box, or past a box that clips it.
const overflowing = (root) => page.evaluate((sel) => {
  const out = [];
  const scope = document.querySelector(sel);
  if (!scope) return ['nothing matches ' + sel];
  for (const el of scope.querySelectorAll('button, th, label, .btn, .counter span, .segment-row span, h1, h2, .menu-item')) {
    if (!el.offsetParent || !el.textContent.trim()) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden') continue;
    const box = el.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(el);
    const text = range.getBoundingClientRect();
    let runsOut = el.scrollWidth > el.clientWidth + 1 || text.right > box.right + 1 || text.left < box.left - 1;
    // A box that cuts off its content must hold the label whole. (A box that scrolls
    // shows the rest when scrolled; how far is noted below.)
    // The sidebar's border is as good as a clip: a button running past it sits on the page.
    for (let up = el.parentElement; up && !runsOut && up !== document.body; up = up.parentElement) {
      if (!['hidden', 'clip'].includes(getComputedStyle(up).overflowX) && !up.classList.contains('sidebar')) continue;
      const clip = up.getBoundingClientRect();
      runsOut = box.right > clip.right + 1 || box.left < clip.left - 1;
    }
    if (runsOut) out.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${el.textContent.trim().slice(0, 60)}"`);
  }
  return out;
}, root);

// How far the parts that scroll sideways (the machine table) reach past their box.
const sideways = (root) => page.evaluate((sel) => [...document.querySelectorAll(sel + ' *')]
  .filter((el) => el.offsetParent && ['auto', 'scroll'].includes(getComputedStyle(el).overflowX) && el.scrollWidth > el.clientWidth + 1)
  .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} scrolls sideways by ${el.scrollWidth - el.clientWidth} px`), root);
const notes = [];

try {
  // ---- an account with one segment, a waiting machine and an approved one
  const email = 'polyglot@example.test', password = 'correct horse 9';
  const reg = await fetch(server.base + '/api/register', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email, password }),
  });
  check(reg.status === 200, 'an account is registered');
  server.sql(`db.execute("UPDATE users SET confirmed_at = 1, confirm_hash = '' WHERE email = ?", (sys.argv[2],))`, email);

  await page.goto(server.base + '/');
  await page.waitForSelector('#login:not(.hidden)');
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
  await page.waitForSelector('#app:not(.hidden)');
  await page.click('#segment-new');
  await page.waitForSelector('#modal-backdrop:not(.hidden)');
  await page.keyboard.type('Head office');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.segment-view h1')?.textContent === 'Head office');
  await page.click('text=New invitation');
  await page.click('#modal .btn.primary');
  await page.waitForSelector('table.invites .code');
  const code = (await page.innerText('table.invites .code')).trim();
  for (const [name, platform] of [['accounting-pc-01', 'windows'], ['build-server', 'linux']]) {
    const r = await fetch(server.base + '/api/v1/enroll', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ protocol: 1, invite: code, name, platform, version: '1.0.1', hwid: 'languages-' + name }),
    });
    check(r.status === 200, `${name} enrols with the code`);
  }
  const buildRow = page.locator('tr.node-row', { hasText: 'build-server' });
  await buildRow.and(page.locator('.state-pending')).waitFor({ timeout: 12000 });
  await page.locator('tr.node-row', { hasText: 'accounting-pc-01' }).and(page.locator('.state-pending')).waitFor({ timeout: 12000 });
  await buildRow.locator('.row-actions .good').click();
  await buildRow.and(page.locator('.state-offline')).waitFor({ timeout: 12000 });

  // ---- each language in turn
  for (const lang of LANGS) {
    await page.click('#nav-settings');
    await page.selectOption('.orb-prefs-lang', lang);
    await page.waitForFunction((c) => document.documentElement.lang === c, lang);
    const words = await page.evaluate(() => ({
      block: i18n.t('action.block'), help: i18n.t('nav.help'), approve: i18n.t('action.approve'),
    }));
    check((await page.innerText('#nav-help')) === words.help, `${lang}: the top bar speaks the chosen language`);
    await page.click('.segment-row');
    await page.waitForSelector('tr.node-row');
    await page.locator('tr.node-row .row-actions button', { hasText: words.approve }).first().waitFor();
    await shot(lang + '-segment');
    const view = await overflowing('#app');
    fits(lang, 'the segment view', view);
    for (const n of await sideways('#app')) notes.push(`${lang}: ${n}`);

    await page.click('.segment-row', { button: 'right' });
    await page.click('#menu .menu-item');
    await page.waitForSelector('#modal-backdrop:not(.hidden)');
    await shot(lang + '-segment-dialog');
    const dialog = await overflowing('#modal');
    fits(lang, 'the segment settings dialog', dialog);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#modal-backdrop.hidden', { state: 'attached' });

    await page.locator('tr.node-row', { hasText: 'accounting-pc-01' }).locator('.row-actions button', { hasText: words.block }).click();
    await page.waitForSelector('#modal-backdrop:not(.hidden)');
    await shot(lang + '-block-dialog');
    const block = await overflowing('#modal');
    fits(lang, 'the block dialog', block);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#modal-backdrop.hidden', { state: 'attached' });
  }
  fs.writeFileSync(path.join(ARTIFACTS, 'lang-sideways.txt'), notes.join('\n') + '\n');
  for (const n of notes) console.log('note ' + n);
  check(misfits.length === 0, 'every label fits in every language' + (misfits.length ? ':\n  ' + misfits.join('\n  ') : ''));
  w.assertClean();
} catch (err) {
  failed = true;
  console.error(err.stack || String(err));
  try { await shot('failure'); } catch (e) { /* page gone */ }
  console.error('server log:\n' + server.log().split('\n').slice(-20).join('\n'));
} finally {
  await browser.close();
  await server.stop();
  await stop(smtp);
}
process.exit(failed ? 1 : 0);
