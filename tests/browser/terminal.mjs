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
import crypto from 'node:crypto';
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
const probe = await fetch(server.base + '/api/nodes/0000000000000000/terminal');
if (probe.status === 404) { await server.stop(); skip('this server has no terminal API yet'); }

// The owner's account, confirmed, with a password the page types.
const ownerPassword = 'owner-pass-1';
const hash = execFileSync(PYTHON, ['-c', `
import base64, hashlib, sys
salt = b'fedcba9876543210'
b = lambda x: base64.b64encode(x).decode().rstrip('=')
print('pbkdf2-sha256$1000$%s$%s' % (b(salt), b(hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode(), salt, 1000))))
`, ownerPassword], { encoding: 'utf8' }).trim();
// The account, its signed-in session, a segment that approves by itself and an
// invitation, written into the database so that only the terminal's own
// server parts are needed; the console's table is used when it is there.
const sessionToken = 'terminal-test-session-' + process.pid;
const sessionDigest = crypto.createHash('sha256').update(sessionToken).digest('base64url');
const segmentId = '5e5e5e5e5e5e5e5e';
const inviteCode = 'ORB-TEST-2345-6789';
server.sql(`
now = int(sys.argv[3])
db.execute("INSERT INTO users (id, email, password_hash, created_at, confirmed_at) VALUES ('0a0a0a0a0a0a0a0a', 'owner@example.test', ?, ?, ?)", (sys.argv[2], now, now))
db.execute("INSERT INTO sessions (token_hash, created_at, expires_at, user_id, kind) VALUES (?, ?, ?, '0a0a0a0a0a0a0a0a', 'user')", (sys.argv[4], now, now + 3600))
db.execute("INSERT INTO segments (id, name, cidr, mtu, auto_approve, created_at, user_id) VALUES (?, 'lab', '10.93.0.0/24', 1400, 1, ?, '0a0a0a0a0a0a0a0a')", (sys.argv[5], now))
db.execute("INSERT INTO invites (code, display, segment_id, created_at) VALUES ('TEST23456789', 'ORB-TEST-2345-6789', ?, ?)", (sys.argv[5], now))
`, hash, String(Math.floor(Date.now() / 1000)), sessionDigest, segmentId);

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
await context.addCookies([{ name: 'orblat_session', value: sessionToken, domain: '127.0.0.1', path: '/' }]);
const page = await context.newPage();
const w = watch(page);
const shot = shooter(page, 'terminal');
let node = null;
let failed = false;

// The machine as the console knows it, read from the database.
const nodeRecord = () => JSON.parse(server.sql(`
r = db.execute("SELECT id, name, platform, ssh_user, ssh_secret != '' FROM nodes WHERE segment_id = ?", (sys.argv[2],)).fetchone()
print(json.dumps(dict(id=r[0], name=r[1], platform=r[2], sshUser=r[3], hasSshSecret=bool(r[4]), state='approved', online=True) if r else None))
`, segmentId));
let viaTable = false;
// Opens the terminal from the machine's row when the console's table is
// there, else the way that row's button does.
async function openTerminal() {
  if (viaTable) {
    await page.evaluate(() => window.orbConsole.refresh());
    await page.locator(`tr.node-row[data-id="${nodeRecord().id}"]`).locator('button', { hasText: 'Terminal' }).click();
  } else {
    await page.evaluate((n) => window.orbTerminal.open(n, 'shell'), nodeRecord());
  }
  await page.waitForSelector('#modal .orb-term');
}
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
  // ---- the machine's client joins and connects
  const tap = 'obw' + (process.pid % 100000);
  node = await start(NODE_CLIENT, ['-state', path.join(tmp, 'state'), '-name', 'box', '-server', server.base, '-invite', inviteCode,
    '-netns', ns, '-tap', tap, '-log', 'debug'], {}, /./);
  await waitFor(() => /relay link connected/.test(node.log()), 'the machine to connect', 30000);
  const machine = nodeRecord();
  check(machine.platform === 'linux', 'the machine is connected and runs Linux');

  // ---- the console: its table when the account API is there
  w.tolerate = true;  // without the account API the page's first question goes unanswered
  await page.goto(server.base + '/');
  await page.waitForFunction(() => window.orbConsole && (!document.querySelector('#app').classList.contains('hidden')
    || !document.querySelector('#login').classList.contains('hidden')));
  if (await page.locator('#app:not(.hidden)').count()) {
    await page.locator(`tr.node-row[data-id="${machine.id}"].state-online`).waitFor({ timeout: 15000 });
    viaTable = true;
  }
  w.tolerate = false;
  console.log('the terminal opens ' + (viaTable ? 'from the machine table' : 'without the table (no account API yet)'));

  // ---- a wrong password: the server's note in red, the dialog stays usable
  await openTerminal();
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
  await openTerminal();
  await page.fill('#modal .orb-term-user', account);
  await page.fill('#modal .orb-term-pass', sshPassword);
  await page.click('#modal .orb-term-go');
  await waitScreen(/^\$\s*$/m, 'the shell prompt');
  await page.click('#modal .orb-term-screen');
  await page.keyboard.type('echo orb-$((40+2))\n');
  await waitScreen(/^orb-42$/m, 'the command output');
  check(true, 'a typed command runs and its output appears in the xterm screen');
  await page.keyboard.press('Escape');
  check(await page.locator('#modal-backdrop:not(.hidden) .orb-term').count() === 1, 'Escape typed in the terminal goes to the shell, not to the dialog');
  await shot('02-shell');
  // The Escape sits in the shell's input line: erase the line before the next command.
  await page.keyboard.press('Control+U');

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
  await waitFor(() => nodeRecord().hasSshSecret && nodeRecord().sshUser === account, 'the login to be remembered');
  check(true, 'the login is remembered for the machine');
  await openTerminal();
  await page.waitForSelector('#modal .orb-term-saved');
  check(await page.locator('#modal .orb-term-form.hidden').count() === 1, 'a saved login opens the terminal without a form');
  await waitScreen(/^\$\s*$/m, 'the shell prompt with the saved login');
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
