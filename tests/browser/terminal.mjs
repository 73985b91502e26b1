// The console's terminal window end to end: a real OpenSSH server and a real
// orblat client inside a network namespace of the test's own (the
// "machine"), the real server, and Chromium typing into xterm.js. The owner
// logs in (the login is remembered), runs a command and reads its output,
// resizes the window, opens the terminal again without a form, meets a wrong
// password, and sees the machine go away mid-session. The test creates a
// throwaway account on this computer for the SSH login and removes it again;
// it starts and stops only its own sshd and client, by their pids.
//
//   node terminal.mjs       (environment: ORBLAT_SERVER, ORBLAT_NODE_CLIENT, ORBLAT_SOURCE_DIR, ORBLAT_ARTIFACTS)
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  check, launch, loadChromium, onExit, shooter, skip, start, startServer, stop, tempDir, waitFor, watch, PYTHON, SOURCE,
} from './lib.mjs';

const SSHD = '/usr/sbin/sshd';
const NODE_CLIENT = process.env.ORBLAT_NODE_CLIENT || path.join(SOURCE, 'build/tools/node/orblat');
const IP = fs.existsSync('/usr/sbin/ip') ? '/usr/sbin/ip' : '/sbin/ip';
const run = (cmd, args) => spawnSync(cmd, args, { encoding: 'utf8' });

if (process.getuid() !== 0) skip('needs root for network namespaces and a throwaway account');
if (!fs.existsSync('/dev/net/tun')) skip('no /dev/net/tun');
if (!fs.existsSync(SSHD)) skip('openssh-server is not installed');
if (!fs.existsSync(NODE_CLIENT)) skip('no orblat at ' + NODE_CLIENT);
const chromium = await loadChromium();

const tmp = tempDir('orblat-term-');
const server = await startServer(path.join(tmp, 'server'));
const probes = await Promise.all([fetch(server.base + '/api/session'), fetch(server.base + '/api/nodes/0000000000000000/terminal')]);
if (probes.some((r) => r.status === 404)) { await server.stop(); skip('this server has no account or terminal API yet'); }

// The owner's account, confirmed, with a password the page types.
const ownerPassword = 'owner-pass-1';
const hash = execFileSync(PYTHON, ['-c', `
import base64, hashlib, sys
salt = b'fedcba9876543210'
b = lambda x: base64.b64encode(x).decode().rstrip('=')
print('pbkdf2-sha256$1000$%s$%s' % (b(salt), b(hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode(), salt, 1000))))
`, ownerPassword], { encoding: 'utf8' }).trim();
server.sql(`db.execute("INSERT INTO users (id, email, password_hash, created_at, confirmed_at) VALUES ('0a0a0a0a0a0a0a0a', 'owner@example.test', ?, ?, ?)", (sys.argv[2], int(sys.argv[3]), int(sys.argv[3])))`,
  hash, String(Math.floor(Date.now() / 1000)));

// The throwaway account for the SSH login (the namespace shares this computer's users).
const account = 'orbw' + (process.pid % 100000);
const sshPassword = 'Throwaway-Term-42';
const home = path.join(tmp, 'home');
fs.mkdirSync(home);
if (run('useradd', ['-M', '-N', '-d', home, '-s', '/bin/sh', account]).status !== 0) skip('cannot create a throwaway account');
onExit(() => run('userdel', [account]));
run('chown', [account, home]);
execFileSync('chpasswd', { input: `${account}:${sshPassword}\n` });

// The machine: a namespace with its own loopback and an sshd on port 22.
const ns = 'orbwt-' + process.pid;
if (run(IP, ['netns', 'add', ns]).status !== 0) skip('cannot create network namespaces');
onExit(() => run(IP, ['netns', 'del', ns]));
run(IP, ['-n', ns, 'link', 'set', 'lo', 'up']);
const hostKey = path.join(tmp, 'host_key');
execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', hostKey]);
const sshdConf = path.join(tmp, 'sshd_config');
fs.writeFileSync(sshdConf, `ListenAddress 127.0.0.1\nPort 22\nHostKey ${hostKey}\nUsePAM no\nPasswordAuthentication yes\n`
  + `KbdInteractiveAuthentication no\nPubkeyAuthentication no\nPermitRootLogin no\nAllowUsers ${account}\nStrictModes no\n`
  + 'PrintMotd no\nPrintLastLog no\nLogLevel INFO\n');
if (!fs.existsSync('/run/sshd')) fs.mkdirSync('/run/sshd', { mode: 0o755, recursive: true });
const sshd = await start(IP, ['netns', 'exec', ns, SSHD, '-D', '-e', '-f', sshdConf], {}, /Server listening/);

const { browser, context } = await launch(chromium);
const page = await context.newPage();
const w = watch(page);
const shot = shooter(page, 'terminal');
let node = null;
let failed = false;

const api = (method, url, body) => page.evaluate(async ([m, u, b]) => {
  const r = await fetch(u, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) });
  return r.status === 204 ? null : r.json();
}, [method, url, body]);
// What the terminal shows, line by line, from xterm's own buffer.
const screen = () => page.evaluate(() => {
  const s = window.orbTerminal.active;
  if (!s || !s.term) return '';
  const buf = s.term.buffer.active;
  const lines = [];
  for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true));
  return lines.join('\n');
});
const waitScreen = (re, what, ms = 20000) => waitFor(async () => re.test(await screen()), what, ms);
const closeDialog = async () => { await page.click('#modal .modal-x'); await page.waitForSelector('#modal-backdrop.hidden', { state: 'attached' }); };

try {
  // ---- sign in, a segment that approves by itself, an invitation
  await page.goto(server.base + '/');
  await page.fill('#login-email', 'owner@example.test');
  await page.fill('#login-password', ownerPassword);
  await page.click('#login-submit');
  await page.waitForSelector('#app:not(.hidden)');
  const segment = await api('POST', '/api/segments', { name: 'lab', mtu: 1400, autoApprove: true });
  const invite = await api('POST', `/api/segments/${segment.id}/invites`, { note: '', maxUses: 0, expiresDays: 0 });
  const code = invite.display || invite.code;

  // ---- the machine's client joins and connects
  const tap = 'obw' + (process.pid % 100000);
  node = await start(NODE_CLIENT, ['-state', path.join(tmp, 'state'), '-name', 'box', '-server', server.base, '-invite', code,
    '-netns', ns, '-tap', tap, '-log', 'debug'], {}, /./);
  const machine = await waitFor(async () => {
    const list = await api('GET', `/api/segments/${segment.id}/nodes`);
    return (list || []).find((n) => n.online);
  }, 'the machine to come online', 30000);
  check(machine.platform === 'linux', 'the machine is online and runs Linux');
  const rowOf = () => page.locator(`tr.node-row[data-id="${machine.id}"]`);
  await page.evaluate(() => window.orbConsole.refresh());
  await rowOf().and(page.locator('.state-online')).waitFor({ timeout: 12000 });

  // ---- a wrong password: the server's note in red, the dialog stays usable
  await rowOf().locator('button', { hasText: 'Terminal' }).click();
  await page.waitForSelector('#modal .orb-term-form:not(.hidden)');
  check(await page.isChecked('#modal .orb-term-rem'), 'without a saved login the form asks, with "remember" ticked');
  check((await page.getAttribute('#modal .orb-term-user', 'name')) === 'orb-term-user'
    && (await page.getAttribute('#modal .orb-term-pass', 'autocomplete')) === 'new-password', 'the fields keep password managers out');
  await page.click('#modal .orb-term-go');
  check((await page.innerText('#modal .orb-term-state')) === 'Type a user name.', 'connecting without a user name asks for one');
  await page.fill('#modal .orb-term-user', account);
  await page.fill('#modal .orb-term-pass', 'wrong-password');
  await page.uncheck('#modal .orb-term-rem');
  await page.click('#modal .orb-term-go');
  await waitScreen(/refused this user name or password/, 'the refusal note');
  await waitScreen(/The connection is closed\./, 'the closing line');
  check((await page.innerText('#modal .orb-term-state')) === 'The connection failed.', 'a refusal marks the state as failed');
  await shot('01-refused');
  await closeDialog();
  check(true, 'the dialog closes after a refusal');

  // ---- the right password, remembered; a command and its output
  await rowOf().locator('button', { hasText: 'Terminal' }).click();
  await page.fill('#modal .orb-term-user', account);
  await page.fill('#modal .orb-term-pass', sshPassword);
  await page.click('#modal .orb-term-go');
  await waitScreen(/\$ $/m, 'the shell prompt');
  await page.click('#modal .orb-term-screen');
  await page.keyboard.type('echo orb-$((40+2))\n');
  await waitScreen(/^orb-42$/m, 'the command output');
  check(true, 'a typed command runs and its output appears in the xterm screen');
  await page.keyboard.press('Escape');
  check(await page.locator('#modal-backdrop:not(.hidden) .orb-term').count() === 1, 'Escape typed in the terminal goes to the shell, not to the dialog');
  await shot('02-shell');

  // ---- resizing: the shell learns the new size
  const before = await page.evaluate(() => [window.orbTerminal.active.term.cols, window.orbTerminal.active.term.rows]);
  await page.setViewportSize({ width: 900, height: 600 });
  await waitFor(() => page.evaluate((b) => window.orbTerminal.active.term.cols !== b[0], before), 'the terminal to refit');
  const size = await page.evaluate(() => [window.orbTerminal.active.term.rows, window.orbTerminal.active.term.cols]);
  await page.keyboard.type('stty size\n');
  await waitScreen(new RegExp(`^${size[0]} ${size[1]}$`, 'm'), 'stty to report the new size');
  check(true, `the window resize reached the shell: ${size[0]} rows, ${size[1]} columns (was ${before[1]} × ${before[0]})`);
  await page.click('#modal [data-act=full]');
  await waitFor(() => page.evaluate(() => document.querySelector('#modal').classList.contains('orb-term-fullscreen')), 'full screen');
  await shot('03-full-screen');
  await page.setViewportSize({ width: 1366, height: 860 });
  await closeDialog();

  // ---- the remembered login: no form, straight to the shell
  await waitFor(async () => {
    await page.evaluate(() => window.orbConsole.refresh());
    return page.evaluate((id) => { const n = window.orbConsole.state.nodes.find((x) => x.id === id); return n && n.hasSshSecret; }, machine.id);
  }, 'the login to be remembered');
  await rowOf().locator('button', { hasText: 'Terminal' }).click();
  await page.waitForSelector('#modal .orb-term-saved');
  check(await page.locator('#modal .orb-term-form.hidden').count() === 1, 'a saved login opens the terminal without a form');
  await waitScreen(/\$ $/m, 'the shell prompt with the saved login');
  check(true, 'the saved login signs in');

  // ---- the machine goes away mid-session
  w.tolerate = true;
  await stop(node);
  node = null;
  await waitScreen(/The connection is closed\./, 'the closing line after the machine left', 30000);
  check(true, 'a machine that goes offline ends the session with the closing line');
  await shot('04-machine-gone');
  await closeDialog();
  check(true, 'the dialog still closes');
  w.tolerate = false;

  w.assertClean();
} catch (err) {
  failed = true;
  console.error(err.stack || String(err));
  if (w.problems.length) console.error('browser problems:\n  ' + w.problems.join('\n  '));
  try { await shot('failure'); } catch (e) { /* page gone */ }
  console.error('server log:\n' + server.log().split('\n').slice(-30).join('\n'));
  if (node) console.error('client log:\n' + node.log().split('\n').slice(-20).join('\n'));
  console.error('sshd log:\n' + sshd.log().split('\n').slice(-10).join('\n'));
} finally {
  await browser.close();
  if (node) await stop(node);
  await stop(sshd);
  await server.stop();
}
process.exit(failed ? 1 : 0);
