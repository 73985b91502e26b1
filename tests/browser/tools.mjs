// The console's tools (tools.js, served by the real server): the change
// history from the server's own changelog, and the bulk update dialog against
// stand-in machines: the browser's terminal WebSockets are answered by
// the test, since a real package update cannot run here. One at a time with a
// cancel during the second machine, and all at once with a refusal and a
// machine that never answers (the page clock jumps past the 4-minute limit).
//
//   node tools.mjs          (environment: ORBLAT_SERVER, ORBLAT_SOURCE_DIR, ORBLAT_ARTIFACTS)
import path from 'node:path';
import { check, launch, loadChromium, shooter, startServer, tempDir, waitFor } from './lib.mjs';

const chromium = await loadChromium();
const tmp = tempDir('orblat-tools-');
const server = await startServer(path.join(tmp, 'server'));
const { browser, context } = await launch(chromium);
const page = await context.newPage();
const shot = shooter(page, 'tools');
let changelogFetches = 0;
page.on('request', (r) => { if (r.url().includes('/api/changelog')) changelogFetches++; });
let failed = false;

const machine = (id, extra) => Object.assign({ id, name: id, platform: 'linux', version: '1.0.70', state: 'approved', online: true }, extra);
const nodes = [
  machine('m1'), machine('m2'), machine('m3'),
  machine('win', { platform: 'windows' }),
  machine('current', { version: '1.0.73' }),
  machine('asleep', { online: false }),
  machine('waiting', { state: 'pending' }),
];

// The stand-in machines: what each socket received, and how each one ends.
const sockets = new Map();
const behaviour = new Map();
await page.routeWebSocket(/\/api\/nodes\/[^/]+\/terminal$/, (ws) => {
  const id = decodeURIComponent(ws.url().split('/').slice(-2)[0]);
  const entry = { id, hello: null, ws };
  sockets.set(id, entry);
  ws.onMessage((message) => {
    if (entry.hello) return;
    entry.hello = JSON.parse(message);
    const how = behaviour.get(id) || 'finish';
    ws.send(Buffer.from('Reading package lists...\r\n'));
    if (how === 'finish') setTimeout(() => ws.close({ code: 1000 }), 100);
    if (how === 'refuse') { ws.send(JSON.stringify({ type: 'error', error: 'the machine refused this user name or password' })); ws.close({ code: 1000 }); }
    // "hold": the test closes it; "silent": nobody ever does
  });
});

const dialogText = () => page.innerText('#modal');
// The end of a run: its result line and failure log, recorded by the page the
// moment they appear (the page refreshes then, and a page without a session
// leaves for the sign-in card, closing the dialog before a poll may look).
await page.addInitScript(() => {
  window.__runEnds = [];
  new MutationObserver(() => {
    const result = document.querySelector('#modal .orb-upd-result');
    if (!result || !result.textContent || result.__recorded) return;
    result.__recorded = true;
    window.__runEnds.push({ result: result.textContent, log: document.querySelector('#modal .orb-upd-log').textContent });
  }).observe(document, { subtree: true, childList: true, characterData: true });
});
let runsEnded = 0;
const runEnd = async () => {
  const n = ++runsEnded;
  return (await page.waitForFunction((k) => window.__runEnds.length >= k && window.__runEnds[k - 1], n)).jsonValue();
};
const openDialog = async () => {
  // A run's end starts a refresh; without a session it ends on the sign-in
  // card, which closes any dialog: let it land before opening the next one.
  await page.evaluate(() => window.orbConsole.refresh());
  await page.evaluate((list) => {
    const s = window.orbConsole.state;
    s.nodes = list;
    s.downloads = [{ name: 'orblat-1.0.73-linux-amd64', size: 1, modified: 0 }];
    s.prefs.showUpdate = true;
    window.orbTools.updateAll(s.nodes);
  }, nodes);
  await page.waitForSelector('#modal .orb-upd');
};

try {
  await page.clock.install();
  await page.goto(server.base + '/');
  await page.waitForFunction(() => window.orbTools && window.orbConsole);

  // ---- the change history, fetched once per visit
  await page.evaluate(() => window.orbTools.changelog('server'));
  await page.waitForSelector('#modal .orb-changelog-entry');
  const server1 = await page.innerText('#modal .orb-changelog-body');
  const history = await (await fetch(server.base + '/api/changelog?lang=en')).json();
  check(history.server.length > 0 && server1.includes(history.server[0].version) && server1.includes(history.server[0].notes[0]),
    'the server\'s change history shows its newest entry with its notes');
  check((await page.innerText('#modal-title')) === 'Server changes', 'the dialog is titled for the server side');
  await page.click('#modal .modal-x');
  await page.evaluate(() => window.orbTools.changelog('client'));
  await page.waitForSelector('#modal .orb-changelog-entry');
  check((await page.innerText('#modal .orb-changelog-body')).includes(history.client[0].version), 'the client side shows the client entries');
  check(changelogFetches === 1, 'the history is fetched once per visit');
  await shot('00-changelog');
  await page.click('#modal .modal-x');

  // ---- the list: Linux, online, approved and behind only
  await openDialog();
  const listed = await page.locator('#modal .orb-upd-item').evaluateAll((items) => items.map((i) => i.dataset.id));
  check(JSON.stringify(listed) === '["m1","m2","m3"]', 'the dialog lists the machines that can be updated: ' + listed.join(', '));
  check((await dialogText()).includes('1.0.70 → 1.0.73'), 'each shows its version and the newest');
  check((await page.innerText('#modal [data-act=start]')) === 'Update (3)', 'the start button counts the ticked machines');
  await page.click('#modal [data-tick=none]');
  check(await page.isDisabled('#modal [data-act=start]'), 'with none ticked the start button is disabled');
  await page.click('#modal [data-tick=all]');

  // ---- one at a time, cancelled during the second machine
  behaviour.set('m2', 'hold');
  await page.click('#modal [data-act=start]');
  await waitFor(() => sockets.get('m2') && sockets.get('m2').hello, 'the second machine to start');
  const hello = sockets.get('m1').hello;
  check(hello.type === 'hello' && hello.action === 'update' && hello.user === '' && hello.password === '' && hello.cols === 100 && hello.rows === 30,
    'each machine gets a hello for the update with the saved login and 100 × 30');
  check((await dialogText()).includes('1 of 3 (33%)'), 'the progress shows the first machine finished');
  await page.click('#modal [data-act=cancel]');
  await new Promise((r) => setTimeout(r, 300));
  check(!sockets.has('m3'), 'cancelling does not cut the running machine and starts no other');
  sockets.get('m2').ws.close({ code: 1000 });
  const stopped = await runEnd();
  check(stopped.result === 'Stopped: 2 of 3 finished, 0 failed.', 'the run ends as stopped after the second machine');
  check(!sockets.has('m3'), 'the third machine was never started');
  await page.evaluate(() => document.querySelector('#modal .modal-x') && document.querySelector('#modal .modal-x').click());

  // ---- all at once: a refusal and a machine that never answers
  sockets.clear();
  behaviour.set('m1', 'refuse');
  behaviour.set('m2', 'finish');
  behaviour.set('m3', 'silent');
  await openDialog();
  await page.check('#modal input[name=orb-upd-mode][value=all]');
  await page.click('#modal [data-act=start]');
  await waitFor(() => ['m1', 'm2', 'm3'].every((id) => sockets.get(id) && sockets.get(id).hello), 'every machine to start together');
  await page.waitForFunction(() => document.querySelector('#modal .orb-upd-count').textContent.startsWith('2 of 3'));
  check(true, 'all three sockets open at once; two finish');
  await page.clock.fastForward('04:01');
  const done = await runEnd();
  check(done.result === 'Done: 1 of 3 started, 2 failed.', 'the run ends with the counts');
  const log = done.log;
  check(log.includes('m1: the machine refused this user name or password'), 'a refusal becomes the failure reason');
  check(log.includes('m3: no answer within 4 minutes'), 'a machine silent for 4 minutes fails with the timeout text');

  // ---- closing the dialog closes every open socket
  sockets.clear();
  behaviour.set('m1', 'hold');
  behaviour.set('m2', 'hold');
  behaviour.set('m3', 'hold');
  await page.evaluate(() => document.querySelector('#modal .modal-x') && document.querySelector('#modal .modal-x').click());
  await openDialog();
  await page.check('#modal input[name=orb-upd-mode][value=all]');
  await page.click('#modal [data-act=start]');
  await waitFor(() => sockets.size === 3 && [...sockets.values()].every((s) => s.hello), 'three running machines');
  const closed = [];
  for (const s of sockets.values()) s.ws.onClose(() => closed.push(s.id));
  await page.click('#modal .modal-x');
  await waitFor(() => closed.length === 3, 'the sockets to close with the dialog');
  check(true, 'closing the dialog closes every open socket');
} catch (err) {
  failed = true;
  console.error(err.stack || String(err));
  try { await shot('failure'); } catch (e) { /* page gone */ }
} finally {
  await browser.close();
  await server.stop();
}
process.exit(failed ? 1 : 0);
