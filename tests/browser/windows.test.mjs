// The Windows program under Wine, driven from the page (tests/windows/browser_check.sh
// runs this file with the stand-in capture driver in the prefix's System32\Npcap):
//   - START captures a simulated session live through the driver while the stand-in game
//     (Ostvald.exe) runs, STOP finalises it, and the store holds the same rows as the Linux
//     program's replay of the same session file;
//   - the update notice offers the release's Windows installer;
//   - without the driver the setup guide stops at its Npcap step in the driver's words, and
//     goes on once the driver is installed and the officer presses Check again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, renameSync, rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import {
  launchBrowser, watchedPage, unexpectedConsoleErrors, walkSetup, startCompanion, runProgram, accountDir, tempDir,
  OFFICER, SHOT_DIR,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const skip = ['OSTVALD_WINDOWS_GAME', 'OSTVALD_WINE_RUN', 'OSTVALD_LINUX_OBSERVER', 'OSTVALD_NPCAP_DLL'].find((name) => !process.env[name])
  ? 'run by tests/windows/browser_check.sh, which names the Windows programs' : false;

let browser;
before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A Linux path as the program under Wine reads it: the Linux root is drive Z:.
const windowsPath = (p) => 'Z:' + p.replaceAll('/', '\\');

// The stand-in game runs until its standard input closes.
function startGame() {
  const child = spawn('bash', [process.env.OSTVALD_WINE_RUN, process.env.OSTVALD_WINDOWS_GAME], { stdio: ['pipe', 'ignore', 'inherit'] });
  return {
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      child.once('exit', () => { clearTimeout(timer); resolve(); });
      child.stdin.end();
    }),
  };
}

async function until(what, check, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen in ${timeoutMs / 1000} s`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

test('START captures a live session through the capture driver, STOP keeps it: the rows of the Linux replay', { skip }, async (t) => {
  const work = tempDir('ostvald-windows-capture-');
  t.after(() => rmSync(work, { recursive: true, force: true }));
  const runDay = new Date().toISOString().slice(0, 10);
  const simulated = path.join(work, 'simulated.pcap');
  const capture = path.join(work, 'session.pcap');
  await runProgram(process.env.OSTVALD_SIMULATE, ['-out', simulated, '-seed', '11', '-players', '12', '-minutes', '6',
    '-uid', OFFICER.uid, '-name', 'Officer', '-tag', OFFICER.tag, '-server', OFFICER.server, '-alliance', OFFICER.alliance]);
  // A live capture sees packets of the present, and what the companion decodes while it
  // listens is dated by the clock: the session is moved to end now, so that the replay of
  // the same file dates its boards on the same days.
  const fields = await runProgram('tshark', ['-r', simulated, '-c', '1', '-T', 'fields', '-e', 'frame.time_epoch']);
  const first = Number(fields.match(/^\d+(\.\d+)?$/m)?.[0]);
  assert.ok(first > 0, `the session's first packet time: ${fields}`);
  const shift = Math.floor(Date.now() / 1000 - 360 - first);
  await runProgram('editcap', ['-F', 'pcap', '-t', String(shift), simulated, capture]);
  await runProgram(process.env.OSTVALD_LINUX_OBSERVER, ['replay', '-in', capture,
    '-out', path.join(work, 'linux', 'sessions', 'latest.jsonl'), '-uid', OFFICER.uid]);

  // The driver serves the session from the moment START opens the adapter, thirty times
  // faster than it was recorded.
  const companion = await startCompanion(['-enrolled-uid', OFFICER.uid], null,
    { OSTVALD_STANDIN_PCAP: windowsPath(capture), OSTVALD_STANDIN_PACE: '30' });
  t.after(() => companion.stop());
  const { page, log } = await watchedPage(browser.context);
  await page.goto(companion.url);
  const setup = await walkSetup(page);
  assert.ok(setup.done, setup.error);
  const shot = (name) => page.screenshot({ path: path.join(SHOT_DIR, `windows-capture-${name}.png`) });

  // The driver is found where its installer puts it, with the default-route adapter.
  await page.locator('#npcap-value').filter({ hasText: /^Installed$/ }).waitFor({ timeout: 15000 });
  await page.locator('#game-value').filter({ hasText: /^Not Running$/ }).waitFor();
  assert.match(await page.locator('#adapter-value').textContent(), /\\Device\\NPF_\{/);
  assert.equal(await page.locator('#npcap-download').isVisible(), false);
  // The driver's long device name wraps in its own column; the label beside it keeps its line.
  const labelLines = await page.locator('#adapter-value').evaluate((value) => {
    const range = document.createRange();
    range.selectNodeContents(value.previousElementSibling);
    return range.getClientRects().length;
  });
  assert.equal(labelLines, 1, 'the Adapter label is one line');

  await page.locator('#start-button').click();
  await page.locator('#notices').filter({ hasText: 'Ready — Open Ostvald now. Passive capture is listening for the login packet.' }).waitFor({ timeout: 70000 });
  await shot('ready');
  const game = startGame();
  t.after(() => game.stop());
  await page.locator('#game-value').filter({ hasText: /^Running$/ }).waitFor({ timeout: 30000 });
  await until('the driver serving the whole session', () => existsSync(`${capture}.served`), 120000);
  await page.locator('#capture-status.good').filter({ hasText: /^Live decoding — [\d,]+ observations saved$/ }).waitFor({ timeout: 30000 });
  await shot('live');

  await page.locator('#stop-button').click();
  await page.locator('#notices').filter({ hasText: 'Capture complete. Decoded records remain stored locally.' }).waitFor({ timeout: 90000 });
  await page.locator('#capture-status').filter({ hasText: /^Stopped$/ }).waitFor({ timeout: 15000 });
  await shot('stopped');
  await game.stop();

  const store = path.join(accountDir(companion.dataDir, OFFICER.alliance), 'observer.db');
  copyFileSync(store, path.join(work, 'windows.db'));
  const compared = await runProgram('bash', ['-c', 'source "$0"; status=0; compare capture "$1" "$2"; cat "$work/capture.diff" 2>/dev/null; exit $status',
    path.join(here, '..', 'windows', 'rows.sh'), path.join(work, 'linux', 'observer.db'), path.join(work, 'windows.db')],
  // The store's maintenance generation counts passes, as status_changes counts writes: how
  // many depends on how often the companion committed while it listened. The week rows and
  // each member's values of them are built from the stored week documents when the page first
  // reads them, which the Linux replay never does; the documents they come from are compared.
  { work, run_day: runDay, EXCLUDED_TABLES: "'status_changes', 'maintenance_generation', 'week_list_rows', 'week_list_sources', 'week_member_values'" }).catch((e) => e.message);
  assert.match(compared, /^PASS capture: the same \d+ rows/, compared);

  assert.deepEqual(log.outside, []);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});

test('a newer release: the header offers it and opens the Windows installer', { skip }, async (t) => {
  const companion = await startCompanion(['-latest-version', '9.9.9', '-enrolled-uid', OFFICER.uid]);
  t.after(() => companion.stop());
  const { page, log } = await watchedPage(browser.context);
  await page.goto(companion.url);
  const setup = await walkSetup(page);
  assert.ok(setup.done, setup.error);
  const update = page.locator('#update-button');
  await update.filter({ hasText: 'Update to v9.9.9' }).waitFor({ timeout: 30000 });
  const opened = page.waitForResponse((r) => r.url().endsWith('/api/update/open'));
  await update.click();
  const answer = await (await opened).json();
  assert.equal(answer.latest, '9.9.9');
  assert.equal(answer.downloadUrl, `${companion.origin}/download/QUORVAN-Companion-9.9.9-win64-setup.exe`);
  await page.locator('#notices').filter({ hasText: 'Opening download for Companion v9.9.9…' }).waitFor();
  assert.deepEqual(log.outside, []);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});

test('no capture driver: the guide stops at its Npcap step, and Check again goes on once it is installed', { skip }, async (t) => {
  const dll = process.env.OSTVALD_NPCAP_DLL;
  const away = `${dll}.away`;
  renameSync(dll, away);
  t.after(() => { if (existsSync(away)) renameSync(away, dll); });
  const companion = await startCompanion(['-enrolled-uid', OFFICER.uid]);
  t.after(() => companion.stop());
  const { page, log } = await watchedPage(browser.context);
  await page.goto(companion.url);

  // Welcome, sign-in and disclaimer, each forward button once, up to the driver's step.
  const counter = page.locator('#setup-counter');
  const deadline = Date.now() + 60000;
  let clicked = '';
  while (!/· Npcap$/.test(await counter.textContent())) {
    assert.ok(Date.now() < deadline, `the guide did not reach its Npcap step: ${await counter.textContent()}`);
    const text = await counter.textContent();
    if (/^Step \d+ of \d+/.test(text) && text !== clicked && await page.locator('#setup-forward').isEnabled()) {
      clicked = text;
      await page.locator('#setup-forward').click();
    }
    await page.waitForTimeout(300);
  }
  const panel = page.locator('[data-step="npcap"]');
  await panel.locator('h2').filter({ hasText: /^Npcap$/ }).waitFor();
  assert.match(await panel.textContent(), /needs the Npcap capture driver\. The companion does not include it\./);
  assert.equal(await page.locator('#setup-forward').textContent(), 'Check again');
  await page.screenshot({ path: path.join(SHOT_DIR, 'windows-setup-npcap.png') });
  await page.locator('#setup-forward').click();
  await page.locator('#setup-notice').filter({ hasText: 'Npcap is still not installed. Finish the official installer, then check again.' }).waitFor();

  // The officer runs the driver's installer while the companion stays open.
  renameSync(away, dll);
  await page.locator('#setup-forward').click();
  await page.locator('#dashboard').waitFor({ timeout: 30000 });
  await page.locator('#npcap-value').filter({ hasText: /^Installed$/ }).waitFor({ timeout: 15000 });
  assert.deepEqual(log.outside, []);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});
