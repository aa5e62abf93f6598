// What every browser test shares: Chromium started by playwright-core with a fresh profile,
// a watch on each page (requests, console errors, dialogs, requests that would leave
// 127.0.0.1), and the real companion and stand-in programs as child processes.
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.PLAYWRIGHT_DIR || process.cwd(), 'package.json'));
const { chromium } = require('playwright-core');

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const SHOT_DIR = process.env.SHOT_DIR || path.join(tmpdir(), 'ostvald-browser-shots');
mkdirSync(SHOT_DIR, { recursive: true });

export function tempDir(prefix) { return mkdtempSync(path.join(tmpdir(), prefix)); }

export async function launchBrowser() {
  const profile = tempDir('ostvald-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const close = async () => { await context.close(); rmSync(profile, { recursive: true, force: true }); };
  return { context, close };
}

// Opens a page and records what it does. Requests to any host other than 127.0.0.1 are
// aborted and remembered, so a test can assert that none was attempted.
export async function watchedPage(context) {
  const page = await context.newPage();
  const log = { requests: [], outside: [], consoleErrors: [], pageErrors: [], dialogs: [] };
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.protocol !== 'blob:' && url.hostname !== '127.0.0.1') {
      log.outside.push(url.href);
      return route.abort();
    }
    return route.continue();
  });
  page.on('request', (r) => log.requests.push({ url: r.url(), method: r.method(), headers: r.headers(), body: r.postData() }));
  page.on('console', (m) => { if (m.type() === 'error') log.consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => log.pageErrors.push(String(e)));
  // Dialogs are remembered and dismissed; a test that means to answer one sets `acceptDialogs`.
  log.acceptDialogs = false;
  page.on('dialog', (d) => {
    log.dialogs.push(d.message());
    (log.acceptDialogs ? d.accept() : d.dismiss()).catch(() => {});
  });
  return { page, log };
}

// A picture of the whole page as an officer scrolling through it sees it: the pictures the page
// leaves until they are scrolled to (hero portraits, avatars) are loaded first.
export async function fullPageShot(page, file) {
  await page.evaluate(() => document.querySelectorAll('img[loading="lazy"]').forEach((i) => { i.loading = 'eager'; }));
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 15000 }).catch(() => {});
  await page.screenshot({ path: file, fullPage: true });
}

// Console errors other than the resource failures a test provoked on purpose.
export function unexpectedConsoleErrors(log, allowedStatuses = []) {
  return log.consoleErrors.filter((text) => !allowedStatuses.some((s) => text.includes(`status of ${s}`)));
}

// Starts a program and resolves once a line of its standard output matches `pattern`.
export function startProgram(file, args, env, pattern, timeoutMs = 30000) {
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${path.basename(file)} did not start: ${out}${err}`)), timeoutMs);
    child.on('exit', (code) => reject(new Error(`${path.basename(file)} exited with ${code}: ${out}${err}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) { clearTimeout(timer); resolve({ child, match: m, output: () => out + err }); }
    });
  });
}

export function stopProgram(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

// The stand-in web service and a companion pointed at it, with a fresh data root.
// `prepare(dataDir)` runs before the companion starts, to put data into its data root;
// `env` adds to the companion's environment.
export async function startCompanion(extraStandinArgs = [], prepare = null, env = {}) {
  for (const name of ['OSTVALD_STANDIN', 'OSTVALD_OBSERVER'])
    if (!process.env[name]) throw new Error(`${name} must name the built program (ctest sets it)`);
  const standin = await startProgram(process.env.OSTVALD_STANDIN, ['-approve-after', '0', ...extraStandinArgs], {},
    /listening on (\S+)/);
  const dataDir = tempDir('ostvald-companion-');
  let companion;
  try {
    if (prepare) await prepare(dataDir);
    companion = await startProgram(process.env.OSTVALD_OBSERVER, ['ui'], {
      QUORVAN_DATA_DIR: dataDir, QUORVAN_NO_BROWSER: '1', QUORVAN_API_ORIGIN: standin.match[1], ...env,
    }, /Open (http:\/\/127\.0\.0\.1:\d+\/)/);
  } catch (e) {
    await stopProgram(standin.child);
    throw e;
  }
  return {
    url: companion.match[1],
    origin: standin.match[1],
    dataDir,
    async stop() {
      await stopProgram(companion.child);
      await stopProgram(standin.child);
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Presses each first-run step's forward button once until the dashboard shows, the setup
// reports an error, or time runs out. The stand-in approves the sign-in by itself.
// Resolves to { done: true } or { done: false, error: text }.
export async function walkSetup(page, timeoutMs = 90000) {
  const deadline = Date.now() + timeoutMs;
  let clicked = '';
  while (Date.now() < deadline) {
    if (await page.locator('#dashboard').isVisible()) return { done: true };
    const error = page.locator('#setup-notice.error');
    if (await error.isVisible()) return { done: false, error: await error.textContent() };
    const counter = (await page.locator('#setup-counter').textContent()) || '';
    const forward = page.locator('#setup-forward');
    if (/^Step \d+ of \d+/.test(counter) && counter !== clicked && await forward.isEnabled()) {
      clicked = counter;
      await forward.click();
    }
    await page.waitForTimeout(300);
  }
  return { done: false, error: 'setup did not finish in time' };
}

// The companion keeps an alliance's data under accounts/<first 16 bytes of the SHA-256 of
// the upper-cased alliance id, in hex>.
export function accountDir(dataDir, allianceId) {
  const hash = createHash('sha256').update(allianceId.trim().toUpperCase()).digest('hex').slice(0, 32);
  return path.join(dataDir, 'accounts', hash);
}

// Runs a program to its end; rejects with its output when it fails. `env` adds to its
// environment.
export function runProgram(file, args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`${path.basename(file)} failed (${code}): ${out}`))));
  });
}

// The demo officer of the stand-in service: alliance al-7 on game server 1234 (the
// simulator numbers servers from 1000, so its -server is 234), tag OSV, UID 7001.
export const OFFICER = { uid: '7001', alliance: 'al-7', tag: 'OSV', server: '234' };

// A simulated session (ostvald-simulate with `simulateArgs` after the officer's flags)
// replayed into the account folder of a companion whose officer the stand-in signs in by
// itself. Resolves to the companion (see startCompanion) with `expect`, the simulator's
// account of what a replay must find.
export async function replayedCompanion(simulateArgs, { name = 'Officer', standinArgs = [] } = {}) {
  const work = tempDir('ostvald-session-');
  const capture = path.join(work, 'session.pcap');
  const expectFile = path.join(work, 'expect.json');
  try {
    await runProgram(process.env.OSTVALD_SIMULATE, ['-out', capture, '-expect', expectFile, '-uid', OFFICER.uid,
      '-name', name, '-tag', OFFICER.tag, '-server', OFFICER.server, '-alliance', OFFICER.alliance, ...simulateArgs]);
    const expect = JSON.parse(readFileSync(expectFile, 'utf8'));
    const companion = await startCompanion(['-enrolled-uid', OFFICER.uid, '-name', name, ...standinArgs], async (dataDir) => {
      await runProgram(process.env.OSTVALD_OBSERVER, ['replay', '-in', capture,
        '-out', path.join(accountDir(dataDir, OFFICER.alliance), 'sessions', 'latest.jsonl'), '-uid', OFFICER.uid]);
    });
    return { ...companion, expect };
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
