// START and STOP in the browser against the stand-in game of the live capture tests
// (tests/live/standin_game.h, run by ostvald-live-game): its server listens in a network
// namespace behind a veth pair, on which the real companion captures; its client is a
// process named Ostvald.exe. The officer signs in at the stand-in web service, presses
// START, opens the game, sees the marches the game pushes appear while it runs, presses
// STOP and keeps them. Needs root (run.sh skips the ctest entry without it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { launchBrowser, watchedPage, unexpectedConsoleErrors, walkSetup, startCompanion, tempDir, OFFICER, SHOT_DIR } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// ostvald-live-game, driven line by line: each command resolves to the line it answers.
async function startGame(dir) {
  const child = spawn(process.env.OSTVALD_LIVE_GAME, ['-dir', dir, '-uid', OFFICER.uid, '-zone', 'S1234',
    '-alliance', OFFICER.alliance, '-tag', OFFICER.tag], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d;
    for (let at; (at = rest.indexOf('\n')) >= 0; rest = rest.slice(at + 1)) {
      const line = rest.slice(0, at);
      if (waiting.length) waiting.shift()(line); else lines.push(line);
    }
  });
  const next = () => new Promise((resolve, reject) => {
    if (lines.length) return resolve(lines.shift());
    const timer = setTimeout(() => reject(new Error('ostvald-live-game did not answer')), 30000);
    waiting.push((line) => { clearTimeout(timer); resolve(line); });
  });
  const device = await next();
  assert.match(device, /^device \S+$/);
  assert.equal(await next(), 'ready');
  return {
    device: device.slice('device '.length),
    async command(text) {
      child.stdin.write(text + '\n');
      const answer = await next();
      assert.doesNotMatch(answer, /^error/, `${text}: ${answer}`);
      return answer;
    },
    stop() {
      return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
        child.once('exit', () => { clearTimeout(timer); resolve(); });
        child.stdin.end();
      });
    },
  };
}

// ctest runs this file alone, as root and with the helper built (run.sh skips otherwise).
const skip = !process.env.OSTVALD_LIVE_GAME ? 'OSTVALD_LIVE_GAME must name ostvald-live-game (ctest sets it)'
  : process.getuid?.() !== 0 ? 'live capture needs root' : false;

test('START, the game plays and its marches appear while it runs, STOP keeps them', { skip }, async (t) => {
  const dir = tempDir('ostvald-live-game-');
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const game = await startGame(dir);
  t.after(() => game.stop());
  const companion = await startCompanion(['-enrolled-uid', OFFICER.uid], null, { QUORVAN_CAPTURE_DEVICE: game.device });
  t.after(() => companion.stop());
  const { page, log } = await watchedPage(browser.context);
  await page.goto(companion.url);
  const setup = await walkSetup(page);
  assert.ok(setup.done, setup.error);
  const shot = (name) => page.screenshot({ path: path.join(SHOT_DIR, `capture-${name}.png`) });
  const count = (id) => page.locator(`#nav button[data-view="${id}"] .count`);

  // Before: the game is closed, the adapter is the veth device, nothing is stored.
  await page.locator('#game-value').filter({ hasText: /^Not Running$/ }).waitFor();
  assert.equal(await page.locator('#adapter-value').textContent(), `${game.device} (QUORVAN_CAPTURE_DEVICE)`);
  assert.equal(await count('logs').textContent(), '0 observations');
  assert.equal(await page.locator('#start-button').isEnabled(), true);

  // START: the companion answers once the capture listens.
  await page.locator('#start-button').click();
  await page.locator('#notices').filter({ hasText: 'Ready — Open Ostvald now. Passive capture is listening for the login packet.' }).waitFor({ timeout: 70000 });
  await page.locator('#stop-button').waitFor();
  assert.equal(await page.locator('#start-button').isVisible(), false);
  await page.locator('#capture-status.good').filter({ hasText: /^Ready — Open Ostvald now/ }).waitFor({ timeout: 15000 });
  await shot('ready');

  // The game opens, logs in and shows the officer's march; the members' marches it pushes
  // show up while it runs.
  await game.command('start');
  await game.command('march 3');
  await page.locator('#game-value').filter({ hasText: /^Running$/ }).waitFor({ timeout: 20000 });
  await count('logs').filter({ hasText: /^4 observations$/ }).waitFor({ timeout: 30000 });
  await page.locator('#capture-status.good').filter({ hasText: /^(Login verified — live observation decoding enabled|Live decoding — 4 observations saved)$/ }).waitFor({ timeout: 15000 });
  await page.locator('#live-diag').filter({ hasText: /Imported 4 this session/ }).waitFor({ timeout: 15000 });
  await page.locator('#view-body .group').first().waitFor();
  assert.deepEqual((await page.locator('#view-body .group-head b').allTextContents()).sort(), ['Member 8001', 'Member 8002', 'Member 8003', 'Officer']);
  await shot('live');
  await game.command('march 2');
  await count('logs').filter({ hasText: /^6 observations$/ }).waitFor({ timeout: 30000 });
  await page.locator('#live-diag').filter({ hasText: /Imported 6 this session/ }).waitFor({ timeout: 15000 });
  await page.locator('#capture-status').filter({ hasText: /^Live decoding — 6 observations saved$/ }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#game-value').textContent(), 'Running', 'the game still runs');

  // STOP while the game runs: the capture finalises, the marches stay stored.
  await page.locator('#stop-button').click();
  await page.locator('#notices').filter({ hasText: 'Stopping capture — finalizing local data' }).waitFor();
  await page.locator('#notices').filter({ hasText: 'Capture complete. Decoded records remain stored locally.' }).waitFor({ timeout: 60000 });
  await page.locator('#capture-status').filter({ hasText: /^Stopped$/ }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#stop-button').isVisible(), false);
  // START waits until the game is closed.
  await page.locator('#start-warning').filter({ hasText: 'Ostvald is currently running.' }).waitFor();
  assert.equal(await page.locator('#start-button').isDisabled(), true);
  await shot('stopped');
  await game.command('quit');
  await page.locator('#game-value').filter({ hasText: /^Not Running$/ }).waitFor({ timeout: 20000 });
  assert.equal(await page.locator('#start-button').isEnabled(), true);
  assert.equal(await count('logs').textContent(), '6 observations');
  await page.locator('#nav button[data-view="logs"]').click();
  await page.locator('#view-body table tbody tr').nth(5).waitFor({ timeout: 15000 });
  assert.deepEqual((await page.locator('#view-body table tbody tr td:nth-child(6)').allTextContents()), Array(6).fill('push.world.march.new'));

  assert.deepEqual(log.outside, []);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});
