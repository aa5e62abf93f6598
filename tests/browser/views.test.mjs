// The dashboard and its thirteen views, drawn from status documents in the companion's
// shape served by a fixture server on 127.0.0.1 (the real page file, the real security
// policy): rows, counts and one filter per view, hostile names shown as text, the capture
// controls, and a screenshot of every view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, watchedPage, unexpectedConsoleErrors, SHOT_DIR } from './harness.mjs';
import { startFixture } from './fixture_server.mjs';
import { fullStatus, baseStatus, HOSTILE, HOSTILE_SCRIPT, LOGS } from './status_documents.mjs';

const PAGE = process.env.PAGE_HTML || path.join(path.dirname(fileURLToPath(import.meta.url)), '../../src/web/page.html');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function open(status, answers = {}, ready = '#dashboard') {
  const fixture = await startFixture(PAGE);
  fixture.state.status = status;
  fixture.state.answers = answers;
  const { page, log } = await watchedPage(browser.context);
  await page.goto(fixture.url);
  await page.locator(ready).waitFor();
  return { fixture, page, log };
}
async function view(page, id) {
  await page.locator(`#nav button[data-view="${id}"]`).click();
  await page.locator(`#nav button[data-view="${id}"].active`).waitFor();
}
const rowsOf = (page) => page.locator('#view-body table').first().locator('tbody tr');
const cellTexts = (page, col) => page.locator('#view-body table').first().locator(`tbody tr td:nth-child(${col})`).allTextContents();

test('each view draws its rows, counts and a filter; hostile names stay text', async (t) => {
  const { fixture, page, log } = await open(fullStatus(), { '/api/logs': { body: LOGS } });
  t.after(() => fixture.close());

  // Navigation: thirteen entries in order, with their counts.
  const nav = await page.locator('#nav button').allTextContents();
  assert.equal(nav.length, 13);
  assert.match(nav[0], /^Rally & March5 formations$/);
  assert.match(nav[5], /^Donation Weeks2 weeks · 4 days$/);
  assert.match(nav[12], /^LOGS and debugging42 observations$/);

  // Rally: groups newest first, trust dots, drone and special unit, squad cards.
  await page.locator('#view-body .group').first().waitFor();
  assert.equal(await page.locator('#view-body .group').count(), 3);
  assert.equal(await page.locator('#view-body .group').first().locator('b').first().textContent(), 'Officer');
  assert.ok((await page.locator('#view-body').textContent()).includes('TD-5 Destroyer'));
  assert.ok((await page.locator('#view-body').textContent()).includes('Source: Rally lead · 7: RALLY_FOR_BOSS'));
  const hostileGroup = page.locator('#view-body .group').nth(1);
  assert.equal(await hostileGroup.locator('.group-head b').first().textContent(), HOSTILE);
  assert.equal(await hostileGroup.locator('.power .dot.weak').count(), 1, 'power 50000 from a target-1 march is weak');
  assert.ok((await hostileGroup.textContent()).includes(HOSTILE_SCRIPT), 'alliance name shown literally');
  assert.ok((await page.locator('#view-body').textContent()).includes('Peak 2,100,000 · legacy'));
  await page.screenshot({ path: path.join(SHOT_DIR, 'view-rally.png'), fullPage: true });

  // Power history of the officer: one line per squad seen.
  await page.locator('#view-body .group').first().getByRole('button', { name: 'Power history' }).click();
  await page.locator('#view-body svg.plot').waitFor();
  assert.equal(await page.locator('#view-body svg.plot polyline').count(), 2);
  await page.screenshot({ path: path.join(SHOT_DIR, 'view-rally-power-history.png'), fullPage: true });

  // Canyon: apply 2 counts as requested; Desert: apply 2 does not.
  await view(page, 'canyon');
  assert.match(await page.locator('#view-body .tabs').first().textContent(), /Requested \(2\)Participant \(2\)/);
  await page.screenshot({ path: path.join(SHOT_DIR, 'view-canyon.png'), fullPage: true });
  await view(page, 'desert');
  assert.match(await page.locator('#view-body .tabs').first().textContent(), /Requested \(1\)/);
  await page.getByRole('button', { name: /^Participant/ }).click();
  await page.getByRole('button', { name: /^B \(1\)/ }).click();
  assert.deepEqual(await cellTexts(page, 1), [HOSTILE]);
  assert.ok((await page.locator('#view-body').textContent()).includes('Team B event time'));
  await page.screenshot({ path: path.join(SHOT_DIR, 'view-desert.png'), fullPage: true });

  // VS: own alliance only keeps [abc]; the KRTO row is KRT0; the weekly tab sums days 1-6.
  await view(page, 'vs');
  await page.getByRole('button', { name: 'Weekly', exact: true }).click();
  assert.deepEqual(await cellTexts(page, 2), ['Officer', HOSTILE]);
  assert.deepEqual(await cellTexts(page, 6), ['3', '3']);
  assert.deepEqual(await cellTexts(page, 5), [(5400000).toLocaleString('en-US'), (4200000).toLocaleString('en-US')]);
  await page.getByLabel('Show your alliance only').uncheck();
  assert.equal(await rowsOf(page).count(), 3);
  // ABC and [abc] are one alliance, which leads the board and is highlighted as the own one.
  assert.ok((await page.locator('#view-body .cards').textContent()).includes('2 alliances'));
  assert.equal(await page.locator('#view-body .card.lead').count(), 1);
  await page.screenshot({ path: path.join(SHOT_DIR, 'view-vs.png'), fullPage: true });

  await view(page, 'members');
  assert.deepEqual(await cellTexts(page, 1), ['Officer', HOSTILE, 'Marrow']);
  assert.ok((await page.locator('#view-body').textContent()).includes('T2 Lv 5'));
  await page.screenshot({ path: path.join(SHOT_DIR, 'view-members.png'), fullPage: true });

  await view(page, 'donations');
  assert.equal(await rowsOf(page).count(), 2);
  await page.getByRole('button', { name: 'Overall' }).click();
  assert.deepEqual(await page.locator('#view-body table th').allTextContents(), ['Player', 'Daily total', 'Weekly (max)', 'Days']);
  assert.deepEqual(await cellTexts(page, 4), ['4', '4']);
  await page.screenshot({ path: path.join(SHOT_DIR, 'view-donations.png'), fullPage: true });

  for (const [id, rows] of [['league', 2], ['trains', 1], ['power', 2], ['skyshark', 2]]) {
    await view(page, id);
    assert.equal(await rowsOf(page).count(), rows, id);
    await page.screenshot({ path: path.join(SHOT_DIR, `view-${id}.png`), fullPage: true });
  }
  await view(page, 'trucks');
  assert.ok((await page.locator('#view-body').textContent()).includes('Your truck slots (1)'));
  assert.ok((await page.locator('#view-body').textContent()).includes('Truck board (2)'));
  await page.screenshot({ path: path.join(SHOT_DIR, 'view-trucks.png'), fullPage: true });

  // Events: newest first across seconds and milliseconds; the kind tab filters; a row picks a battle.
  await view(page, 'events');
  assert.deepEqual(await cellTexts(page, 1), ['Desert Storm', 'Canyon Storm']);
  await page.screenshot({ path: path.join(SHOT_DIR, 'view-events.png'), fullPage: true });
  await page.locator('#view-body .tabs button', { hasText: 'Canyon Storm' }).click();
  assert.deepEqual(await cellTexts(page, 1), ['Canyon Storm']);
  await page.locator('#view-body').getByRole('button', { name: 'All', exact: true }).click();
  await rowsOf(page).first().click();
  assert.equal(await page.locator('#view-body .panel').count(), 1);
  assert.ok((await page.locator('#view-body .panel').textContent()).includes('Officer · MVP'));

  // Logs: the request carries the filters; rows and tiers show.
  await view(page, 'logs');
  await page.locator('#view-body table tbody tr').first().waitFor();
  assert.equal(await rowsOf(page).count(), 2);
  assert.ok((await page.locator('#view-body').textContent()).includes('tier A'));
  await page.getByLabel('Filter by').selectOption('name');
  await page.waitForTimeout(200);
  const logBodies = fixture.state.received.filter((r) => r.path === '/api/logs').map((r) => JSON.parse(r.body));
  assert.deepEqual(logBodies.at(-1), { eventType: 'march', field: 'name', query: '', date: '', limit: 250 });
  await page.screenshot({ path: path.join(SHOT_DIR, 'view-logs.png'), fullPage: true });

  // Nothing ran, nothing left 127.0.0.1, nothing asked for the "x" the hostile image names.
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(log.dialogs, []);
  assert.deepEqual(log.outside, []);
  assert.equal(fixture.state.received.filter((r) => r.path === '/x').length, 0);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
  // Every status request carried the token.
  for (const r of fixture.state.received.filter((q) => q.path === '/api/status')) assert.equal(r.headers['x-quorvan-token'], fixture.token);
});

test('signed out, every view shows its sign-in text and the header asks to sign in', async (t) => {
  const status = baseStatus({ auth: { loggedIn: false, user: {}, autoSync: false, lastSync: '' } });
  const { fixture, page, log } = await open(status);
  t.after(() => fixture.close());
  assert.equal(await page.locator('#account-line').textContent(), 'Passive observer · Sign in required');
  assert.equal(await page.locator('#signin-button').isVisible(), true);
  assert.equal(await page.locator('#signout-button').isVisible(), false);
  assert.equal(await page.locator('#start-button').isDisabled(), true);
  const expected = {
    rally: 'Sign in with a verified R4/R5 QUORVAN account to unlock captured data.', canyon: 'Sign in to view Canyon data.',
    vs: 'Sign in to view VS data.', events: 'Sign in to view event mail.',
    logs: 'Sign in with a verified R4/R5 QUORVAN account to view capture logs.',
  };
  for (const [id, text] of Object.entries(expected)) {
    await view(page, id);
    assert.equal(await page.locator('#view-body .empty').textContent(), text, id);
  }
  assert.equal(fixture.state.received.filter((r) => r.path === '/api/logs').length, 0, 'no log request while signed out');
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});

test('capture controls: START once on a double click, the ready notice, the warnings and STOP', async (t) => {
  const status = fullStatus({ companionInstances: 2, message: '' });
  const { fixture, page, log } = await open(status, {
    '/api/start': { delayMs: 400, body: { started: true, ready: true } },
    '/api/stop': { body: { stopping: true } },
    '/api/capture/device': { body: { captureDevices: {} } },
  });
  t.after(() => fixture.close());
  await page.locator('#start-warning').filter({ hasText: 'Multiple Companion windows are running (2).' }).waitFor();

  await page.locator('#start-button').dblclick();
  await page.locator('#notices').filter({ hasText: 'Ready — Open Ostvald now. Passive capture is listening for the login packet.' }).waitFor();
  assert.equal(fixture.state.received.filter((r) => r.path === '/api/start').length, 1);

  fixture.state.status = { ...status, active: true, captureReady: true, capture: 'Ready — Open Ostvald now',
    live: { packetsSeen: 120, importedTotal: 4, decodedFrames: 30 } };
  await page.locator('#refresh-button').click();
  await page.locator('#stop-button').waitFor();
  assert.equal(await page.locator('#start-button').isVisible(), false);
  assert.equal(await page.locator('#live-diag').textContent(), '120 packets · Imported 4 this session · Frames 30');
  await page.locator('#stop-button').click();
  await page.locator('#notices').filter({ hasText: 'Finalizing capture…' }).waitFor();

  // The adapter choice sits beside the driver state and posts the device chosen.
  assert.equal(await page.locator('#adapter-value').textContent(), 'eth0 (route)');
  await page.locator('#adapter-select').selectOption('wg0');
  await page.locator('#notices').filter({ hasText: 'Capture adapter set to wg0.' }).waitFor();
  const device = fixture.state.received.filter((r) => r.path === '/api/capture/device');
  assert.deepEqual(device.map((r) => JSON.parse(r.body)), [{ device: 'wg0' }]);

  // The game is running: START refuses and says why.
  fixture.state.status = { ...status, companionInstances: 1, game: 'Running' };
  await page.locator('#refresh-button').click();
  await page.locator('#start-warning').filter({ hasText: 'Ostvald is currently running.' }).waitFor();
  assert.equal(await page.locator('#start-button').isDisabled(), true);
  assert.equal(await page.locator('#start-button').getAttribute('title'), 'Close Ostvald completely before starting capture.');
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});

test('Close App posts once and tells the user the tab may close', async (t) => {
  const { fixture, page } = await open(fullStatus(), { '/api/close': { body: { closing: true } } });
  t.after(() => fixture.close());
  await page.locator('#close-button').click();
  await page.locator('#notices').filter({ hasText: 'Companion closed. You may close this browser tab.' }).waitFor();
  const close = fixture.state.received.filter((r) => r.path === '/api/close');
  assert.equal(close.length, 1);
  assert.equal(close[0].headers['x-quorvan-token'], fixture.token);
});

test('setup with nothing pending sends exactly one "complete", however many statuses arrive', async (t) => {
  const status = baseStatus({ setup: { complete: false, step: '', steps: [], done: ['welcome', 'login', 'disclaimer', 'npcap', 'enroll'] } });
  const { fixture, page } = await open(status, { '/api/guide': { delayMs: 1500, body: { ok: true } } }, '#setup');
  t.after(() => fixture.close());
  await page.waitForTimeout(100);
  for (let i = 0; i < 3; i++) await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await page.waitForTimeout(2500);
  const guide = fixture.state.received.filter((r) => r.path === '/api/guide');
  assert.equal(guide.length, 1);
  assert.deepEqual(JSON.parse(guide[0].body), { step: 'complete' });
});

test('polling slows down while the tab is hidden and catches up when it shows again', async (t) => {
  const { fixture, page } = await open(fullStatus());
  t.after(() => fixture.close());
  const statusCount = () => fixture.state.received.filter((r) => r.path === '/api/status').length;
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { value: h, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await setHidden(true);
  const hiddenFrom = statusCount();
  await page.waitForTimeout(8000);  // more than one visible poll period (6 s)
  assert.equal(statusCount(), hiddenFrom, 'no status request while hidden for 8 s');
  await setHidden(false);
  await page.waitForTimeout(500);
  assert.equal(statusCount(), hiddenFrom + 1, 'showing the tab loads the status at once');
});
