// The companion page in Chromium on a season store: navigation to a drawn dashboard (for the
// first page of a freshly started companion and again once it is warm), each view drawn
// after its navigation button is clicked, the status document's size and the page's
// JavaScript heap. Prints one figure a line; bench/season_page_bench.sh runs it.
//
//   node season_page_bench.mjs SERVE_PROGRAM DB
// PLAYWRIGHT_DIR names the folder holding playwright-core (as for tests/browser).
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.PLAYWRIGHT_DIR || process.cwd(), 'package.json'));
const { chromium } = require('playwright-core');
const [serveProgram, db] = process.argv.slice(2);
const GOALS = { dashboard: 1000, view: 500, heapMb: 100 };

function startCompanion() {
  const child = spawn(serveProgram, [db], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.on('exit', (code) => reject(new Error(`${serveProgram} ended with ${code} before listening`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^url (\S+)$/m);
      if (m) resolve({ url: m[1], stop: () => new Promise((r) => { child.removeAllListeners('exit'); child.on('exit', r); child.stdin.end(); }) });
    });
  });
}

// The dashboard is drawn once the rally view shows its first player (a season store has
// players: an empty panel shown while the companion still reads the store does not count).

function line(name, ms, goal) {
  const verdict = goal == null ? '' : ms <= goal ? `  (goal < ${goal} ms: met)` : `  (goal < ${goal} ms: MISSED)`;
  console.log(`${name.padEnd(34)} ${ms.toFixed(0).padStart(7)} ms${verdict}`);
}

// The time is taken in the page, in the first animation frame that finds the dashboard drawn:
// asking for it afterwards added the round trip of one more evaluation, which waits behind
// the images the drawn dashboard loads (0.4-0.8 s on a loaded machine).
async function dashboardAfterNavigation(page, url) {
  await page.goto(url, { waitUntil: 'commit' });
  const at = await page.waitForFunction(() => !!document.querySelector('#dashboard:not(.hidden) #view-body .group') && performance.now(),
    null, { polling: 'raf', timeout: 120000 });
  return at.jsonValue();
}

async function viewDrawn(page, id) {
  return page.evaluate(async (id) => {
    const t0 = performance.now();
    document.querySelector(`#nav button[data-view="${id}"]`).click();
    const drawn = () => {
      const body = document.querySelector('#view-body');
      const active = document.querySelector(`#nav button[data-view="${id}"].active`);
      return active && body.children.length > 0 && !/Loading|capture is writing/.test(body.textContent || '');
    };
    for (;;) {
      if (drawn()) return performance.now() - t0;
      if (performance.now() - t0 > 120000) return Infinity;
      await new Promise((r) => requestAnimationFrame(r));
    }
  }, id);
}

const profile = mkdtempSync(path.join(tmpdir(), 'ostvald-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1400, height: 900 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--enable-precise-memory-info'],
});
let companion;
try {
  companion = await startCompanion();
  const page = await context.newPage();
  line('dashboard, freshly started companion', await dashboardAfterNavigation(page, companion.url), GOALS.dashboard);
  line('dashboard, warm companion', await dashboardAfterNavigation(page, companion.url), GOALS.dashboard);
  const sizes = await page.evaluate(async () => {
    const token = document.querySelector('meta[name="quorvan-token"]').content;
    const size = async (q) => (await (await fetch('/api/status' + q, { headers: { 'X-QUORVAN-Token': token } })).text()).length;
    return { full: await size(''), light: await size('?light=1') };
  });
  if (process.env.SHOT) await page.screenshot({ path: process.env.SHOT, fullPage: false });
  console.log(`status document: ${sizes.full} bytes full, ${sizes.light} bytes light`);
  const views = await page.$$eval('#nav button[data-view]', (bs) => bs.map((b) => b.dataset.view));
  for (const id of views.filter((v) => v !== 'rally').concat(['rally'])) line(`view ${id}`, await viewDrawn(page, id), GOALS.view);
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const memory = await page.evaluate(() => performance.memory ? performance.memory.usedJSHeapSize : 0);
  const mb = heap.usedSize / 1048576;
  console.log(`JavaScript heap after every view: ${mb.toFixed(1)} MB used of ${(heap.totalSize / 1048576).toFixed(1)} MB` +
    ` (performance.memory ${(memory / 1048576).toFixed(1)} MB)  (goal < ${GOALS.heapMb} MB: ${mb < GOALS.heapMb ? 'met' : 'MISSED'})`);
} finally {
  await companion?.stop();
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
