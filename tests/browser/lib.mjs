// Shared parts of the browser tests of the administrator's page and the
// console's tools: starting programs, waiting, checks, the browser, the
// server with its own data folder.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE = process.env.ORBLAT_SOURCE_DIR || path.resolve(here, '../..');
export const SERVER = process.env.ORBLAT_SERVER || path.join(SOURCE, 'build/src/orblat-server');
export const ARTIFACTS = process.env.ORBLAT_ARTIFACTS || path.resolve('browser-artifacts');
export const CHROMIUM = '/usr/bin/chromium';
// Debian's Python carries the test helpers' modules (aiosmtpd); a python3 earlier on PATH may not.
export const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
export const SKIP = 77;

export function skip(why) { console.log('SKIPPED: ' + why); process.exit(SKIP); }

export async function loadChromium() {
  if (!fs.existsSync(CHROMIUM)) skip('no ' + CHROMIUM);
  try {
    return (await import(path.join(here, 'node_modules/playwright-core/index.mjs'))).chromium;
  } catch (e) {
    return skip('playwright-core is not installed (npm ci in tests/browser)');
  }
}

const children = new Set();
const cleanups = [];
export function onExit(fn) { cleanups.push(fn); }
process.on('exit', () => {
  for (const child of children) { try { child.kill('SIGKILL'); } catch (e) { /* gone */ } }
  for (const fn of cleanups.reverse()) { try { fn(); } catch (e) { /* best effort */ } }
});

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  onExit(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
  console.log('ok   ' + what);
}

export async function waitFor(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Starts a program and resolves once a line of its output matches.
export function start(cmd, args, opts, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, Object.assign({ stdio: ['ignore', 'pipe', 'pipe'] }, opts));
    children.add(child);
    let log = '';
    const timer = setTimeout(() => reject(new Error(`${cmd} did not start:\n${log}`)), 20000);
    const onData = (d) => {
      log += d;
      const m = ready.exec(log);
      if (m) { clearTimeout(timer); resolve({ child, match: m, log: () => log }); }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => { children.delete(child); clearTimeout(timer); reject(new Error(`${cmd} exited ${code}:\n${log}`)); });
  });
}

export function stop(proc) {
  return new Promise((resolve) => {
    if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) { resolve(); return; }
    proc.child.removeAllListeners('exit');
    proc.child.on('exit', () => { children.delete(proc.child); resolve(); });
    proc.child.kill('SIGTERM');
  });
}

// One orblat-server with a data folder of its own on a free loopback port.
export async function startServer(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const port = await freePort();
  const run = () => start(SERVER, ['-addr', `127.0.0.1:${port}`], { cwd: dir }, /listening for HTTP/);
  const server = { port, base: `http://127.0.0.1:${port}`, dir, proc: await run() };
  server.restart = async () => { await stop(server.proc); server.proc = await run(); };
  server.stop = () => stop(server.proc);
  server.log = () => server.proc.log();
  server.sql = (script, ...args) => execFileSync(PYTHON, ['-c', `
import sqlite3, sys, json
db = sqlite3.connect(sys.argv[1], timeout=10)
${script}
db.commit()
`, path.join(dir, 'data', 'lattice.db'), ...args], { encoding: 'utf8' });
  return server;
}

export async function launch(chromium, opts) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext(Object.assign({
    locale: 'en-GB', viewport: { width: 1366, height: 860 }, colorScheme: 'dark', acceptDownloads: true,
  }, opts || {}));
  return { browser, context };
}

// Uncaught errors, console errors and failed requests of a page, except while
// the test itself provokes them.
export function watch(page) {
  const w = { problems: [], tolerate: false };
  page.on('pageerror', (e) => w.problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error' && !w.tolerate) w.problems.push('console error: ' + m.text()); });
  page.on('requestfailed', (r) => { if (!w.tolerate) w.problems.push('request failed: ' + r.url() + ' ' + (r.failure() || {}).errorText); });
  page.on('response', (r) => { if (r.status() >= 400 && !w.tolerate) w.problems.push(`HTTP ${r.status()}: ${r.request().method()} ${r.url()}`); });
  w.assertClean = () => { if (w.problems.length) throw new Error('browser problems:\n  ' + w.problems.join('\n  ')); };
  return w;
}

export function shooter(page, prefix) {
  return (name) => page.screenshot({ path: path.join(ARTIFACTS, prefix + '-' + name + '.png'), fullPage: false });
}
