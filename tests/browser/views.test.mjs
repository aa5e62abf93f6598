// The page on status documents in the companion's shape served by a fixture server on
// 127.0.0.1 (the real page file, the real security policy), for what the real companion with
// a replayed session (replay.test.mjs) cannot show: edge cases of the views on odd documents,
// markup in fields no simulated session fills, the signed-out texts, the capture controls'
// answers and warnings, Close App, the setup's last step and polling while hidden.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, watchedPage, unexpectedConsoleErrors, fullPageShot, SHOT_DIR } from './harness.mjs';
import { startFixture } from './fixture_server.mjs';
import { fullStatus, baseStatus, gameMonday, HOSTILE, HOSTILE_SCRIPT, LOGS } from './status_documents.mjs';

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

// What a replayed session cannot show (replay.test.mjs draws every view from one): the
// views' edge cases on documents no simulated session produces, and markup in fields the
// simulator never fills (catalogue hero names, adapter descriptions, commands, MVP lists).
test('odd documents: edge cases of the views, and markup in every field stays text', async (t) => {
  const { fixture, page, log } = await open(fullStatus(), { '/api/logs': { body: LOGS } });
  t.after(() => fixture.close());

  // Rally: groups newest first, trust dots, drone and special unit, squad cards.
  await page.locator('#view-body .group').first().waitFor();
  assert.equal(await page.locator('#view-body .group').first().locator('b').first().textContent(), 'Officer');
  assert.ok((await page.locator('#view-body').textContent()).includes('TD-5 Destroyer'));
  assert.ok((await page.locator('#view-body').textContent()).includes('Source: Rally lead · 7: RALLY_FOR_BOSS'));
  const hostileGroup = page.locator('#view-body .group').nth(1);
  assert.equal(await hostileGroup.locator('.group-head b').first().textContent(), HOSTILE);
  assert.equal(await hostileGroup.locator('.power .dot.weak').count(), 1, 'power 50000 from a target-1 march is weak');
  assert.ok((await hostileGroup.textContent()).includes(HOSTILE_SCRIPT), 'alliance name shown literally');
  assert.ok((await page.locator('#view-body').textContent()).includes('Peak 2,100,000 · legacy'));
  assert.ok((await page.locator('#view-body .hero').allTextContents()).some((c) => c.startsWith(HOSTILE)), 'catalogue hero name shown literally');
  await fullPageShot(page, path.join(SHOT_DIR, 'view-rally.png'));

  // Canyon: apply 2 counts as requested; Desert: apply 2 does not.
  await view(page, 'canyon');
  assert.match(await page.locator('#view-body .tabs').first().textContent(), /Requested \(2\)Participant \(2\)/);
  await view(page, 'desert');
  assert.match(await page.locator('#view-body .tabs').first().textContent(), /Requested \(1\)/);
  await page.getByRole('button', { name: /^Participant/ }).click();
  await page.getByRole('button', { name: /^B \(1\)/ }).click();
  assert.deepEqual(await cellTexts(page, 1), [HOSTILE]);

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
  await fullPageShot(page, path.join(SHOT_DIR, 'view-vs.png'));

  // Donations overall: a player's days across two weeks add up.
  await view(page, 'donations');
  await page.getByRole('button', { name: 'Overall' }).click();
  assert.deepEqual(await cellTexts(page, 4), ['4', '4']);

  // League: the opponent named in markup.
  await view(page, 'league');
  assert.ok((await page.locator('#view-body').textContent()).includes(`Power 880,000,000`));
  assert.deepEqual(await cellTexts(page, 3), ['Ashen Covenant', HOSTILE]);

  // Events: a row picks a battle; the MVP list and member names are text.
  await view(page, 'events');
  await rowsOf(page).first().click();
  assert.equal(await page.locator('#view-body .panel').count(), 1);
  assert.ok((await page.locator('#view-body .panel').textContent()).includes(`MVP: ${HOSTILE} 4,000`));
  assert.ok((await page.locator('#view-body .panel').textContent()).includes('Officer · MVP'));

  // Logs: a command in markup; a row without squad shows a dash.
  await view(page, 'logs');
  await page.locator('#view-body table tbody tr').first().waitFor();
  assert.deepEqual(await cellTexts(page, 6), ['world.march.push', HOSTILE_SCRIPT]);
  assert.deepEqual(await cellTexts(page, 5), ['SQ1', '—']);
  assert.ok((await page.locator('#view-body').textContent()).includes('tier X'));

  // The rails: adapter descriptions and initiator names.
  assert.ok((await page.locator('#adapter-select option').allTextContents()).includes(HOSTILE), 'a Windows adapter reads by its description');
  assert.equal(await page.locator('#adapter-select option[value="wg0"]').getAttribute('title'), `wg0 — ${HOSTILE}`);
  assert.ok((await page.locator('#player-initiators').textContent()).includes(`${HOSTILE} 4,800`));

  // Nothing ran, nothing left 127.0.0.1, nothing asked for the "x" the hostile image names.
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(log.dialogs, []);
  assert.deepEqual(log.outside, []);
  assert.equal(fixture.state.received.filter((r) => r.path === '/x').length, 0);
  assert.deepEqual([...new Set(fixture.state.received.filter((r) => r.path.includes('passwd')).map((r) => r.path))],
    ['/avatar/..%2F..%2Fetc%2Fpasswd.png'], 'an avatar name stays one path segment');
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
  // Every status request carried the token.
  for (const r of fixture.state.received.filter((q) => q.path === '/api/status')) assert.equal(r.headers['x-quorvan-token'], fixture.token);
});

test('a light poll answered "unchanged" keeps the account data the page holds', async (t) => {
  const { fixture, page, log } = await open({ ...fullStatus(), accountDataVersion: 41 });
  t.after(() => fixture.close());
  await page.locator('#view-body .group').first().waitFor();
  const groups = await page.locator('#view-body .group').count();
  const stats = await page.locator('#view-stats').textContent();
  // The next poll is light and names version 41; the answer leaves the account fields out.
  await page.waitForResponse((r) => r.url().includes('/api/status?light=1&have=41'), { timeout: 15000 });
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#view-body .group').count(), groups);
  assert.equal(await page.locator('#view-stats').textContent(), stats);
  await view(page, 'members');
  assert.ok(await rowsOf(page).count() > 0, 'the boards stay as well');
  assert.deepEqual(log.pageErrors, []);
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

test('while a fresh companion counts the squads the page asks every second, then at its usual pace', async (t) => {
  const status = fullStatus();
  status.snapshot = { ...status.snapshot, pending: true };
  const { fixture, page } = await open(status);
  t.after(() => fixture.close());
  const statusCount = () => fixture.state.received.filter((r) => r.path === '/api/status').length;
  const counting = statusCount();
  await page.waitForTimeout(3500);
  assert.ok(statusCount() - counting >= 2, `asked ${statusCount() - counting} times in 3.5 s while counting`);
  // The companion has counted: once the page has that answer it polls every 6 s again.
  fixture.state.status = fullStatus();
  await page.waitForTimeout(2500);
  const settled = statusCount();
  await page.waitForTimeout(3500);
  assert.equal(statusCount(), settled, 'no poll within 3.5 s once counted');
});

// What an officer reads on a Linux companion: the capture library it really loads, the data
// folder it really uses, no Windows paths or DLL words, times in one local clock, tags
// bracketed once, and every box inside its column.
test('on Linux: the words of the system, one clock, tags bracketed once, and every box in its column', async (t) => {
  const dataDir = '/home/officer/.local/share/quorvan-companion';
  const status = fullStatus({ platform: 'linux', captureLibrary: 'libpcap', dataDir,
    captureDevices: { devices: [{ name: 'wlp0s20f3', description: '', addresses: ['192.168.100.200', 'fe80::1'] }, { name: 'eth0', description: '', addresses: ['10.0.0.2'] }],
      inUse: 'wlp0s20f3', reason: 'route', saved: '' } });
  const week = Object.keys(status.vsWeeks).sort().pop();
  status.vsWeeks[week].days[1].rows.push({ uid: '9001', name: 'Owl Rider', abbr: '[owl1]', alName: 'Night Owls', score: 10 });
  const { fixture, page, log } = await open(status, { '/api/logs': { body: LOGS } });
  t.after(() => fixture.close());

  // The rail and the footer name what this system uses.
  assert.equal(await page.locator('#capture-library').textContent(), 'libpcap');
  assert.equal(await page.locator('#npcap-value').textContent(), 'Installed');
  assert.equal(await page.locator('#data-line').textContent(), `Data: ${dataDir}`);
  const visible = await page.locator('#dashboard').innerText();
  for (const word of ['Npcap', 'DLL', 'C:\\', 'wpcap']) assert.ok(!visible.includes(word), `"${word}" on a Linux page`);
  assert.match(await page.locator('#footer-line').textContent(), /No code injection/);
  await page.locator('#dashboard details.linux-only summary').click();
  assert.match(await page.locator('#dashboard details.linux-only').innerText(), /libpcap\.so\.0\.8/);

  // The adapter choice reads whole in the rail: every label fits the box it is drawn in.
  const adapterFits = await page.locator('#adapter-select').evaluate((sel) => {
    const style = getComputedStyle(sel), ctx = document.createElement('canvas').getContext('2d');
    ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = sel.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 16;  // the arrow
    return [...sel.options].map((o) => [o.text, ctx.measureText(o.text).width <= room]);
  });
  assert.deepEqual(adapterFits, [['Automatic (route)', true], ['wlp0s20f3', true], ['eth0', true]]);

  // The VR chip: one line, the local time in the page's one format.
  const chip = page.locator('#view-body .group .chip', { hasText: /^VR / }).first();
  const local = await page.evaluate((iso) => new Date(iso).toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' }), status.virus.updatedAt);
  assert.equal(await chip.textContent(), `VR 5,400 · ${local}`);
  const chipBox = await chip.boundingBox();
  assert.ok(chipBox.height < 26, `the VR chip is one line high, not ${chipBox.height}px`);

  // A tag that carries its own brackets is not bracketed again.
  await view(page, 'vs');
  await page.getByRole('button', { name: /^Mon/ }).click();
  await page.getByLabel('Show your alliance only').uncheck();
  const alliances = await cellTexts(page, 4);
  assert.ok(alliances.includes('[owl1] Night Owls'), alliances.join(' | '));
  assert.ok(alliances.every((a) => !a.includes('[[')), alliances.join(' | '));

  // LOGS: every header is a word, and the table stays inside the main column, whose right
  // edge is left of the right rail.
  await view(page, 'logs');
  await page.locator('#view-body table tbody tr').first().waitFor();
  const heads = await page.locator('#view-body table th').allTextContents();
  assert.deepEqual(heads, ['Name', 'March ID', 'Status', 'Power', 'Squad', 'Command', 'From → To', 'When']);
  assert.deepEqual(await cellTexts(page, 7), ['3 → 0', '—']);
  for (const width of [1400, 1100]) {
    await page.setViewportSize({ width, height: 900 });
    const boxes = await page.evaluate(() => {
      const r = (el) => el.getBoundingClientRect();
      return { main: r(document.querySelector('main')), wrap: r(document.querySelector('#view-body .table-wrap')),
        rail: r(document.querySelectorAll('aside.rail')[1]) };
    });
    assert.ok(boxes.wrap.right <= boxes.main.right + 0.5, `${width}px: the logs table ends at ${boxes.wrap.right}, its column at ${boxes.main.right}`);
    assert.ok(boxes.main.right <= boxes.rail.left, `${width}px: the main column runs under the right rail`);
  }
  await page.setViewportSize({ width: 1400, height: 900 });
  await fullPageShot(page, path.join(SHOT_DIR, 'linux-logs.png'));
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});

test('notices that are no longer true disappear; UTC times in them read as local time', async (t) => {
  const signedOut = baseStatus({ auth: { loggedIn: false, user: {}, autoSync: false, lastSync: '' },
    message: 'Sign in with a verified R4/R5 QUORVAN account to continue.' });
  const { fixture, page } = await open(signedOut, { '/api/login/start': { body: { userCode: 'QXRT-7788' } },
    '/api/sync': { body: { uploaded: 3, syncedAt: '2026-12-17T20:26:27Z' } } });
  t.after(() => fixture.close());
  const notices = () => page.locator('#notices .notice').allTextContents();
  await page.locator('#notices', { hasText: 'Sign in with a verified R4/R5' }).waitFor();
  assert.ok(!(await notices()).includes('Loading local status…'), 'the first load has finished');

  await page.locator('#signin-button').click();
  await page.locator('#notices', { hasText: 'Authorize code QXRT-7788 in the browser window.' }).waitFor();
  fixture.state.status = fullStatus({ message: 'Signed in as verified R4. Capture and export are unlocked.' });
  await page.locator('#refresh-button').click();
  await page.locator('#notices', { hasText: 'Signed in as verified R4.' }).waitFor();
  assert.deepEqual(await notices(), ['Signed in as verified R4. Capture and export are unlocked.']);

  // An error lasts while the status carries it, once however many polls; then it goes.
  fixture.state.status = fullStatus({ error: 'Dashboard refresh failed: disk I/O error' });
  await page.locator('#refresh-button').click();
  await page.locator('#notices .notice.error').waitFor();
  await page.locator('#refresh-button').click();
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#notices .notice.error').count(), 1);
  fixture.state.status = fullStatus({ message: 'Synced 3 formations to QUORVAN at 2026-12-17T20:26:27Z.' });
  await page.locator('#refresh-button').click();
  const local = await page.evaluate(() => new Date('2026-12-17T20:26:27Z').toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' }));
  await page.locator('#notices', { hasText: `Synced 3 formations to QUORVAN at ${local}.` }).waitFor();
  assert.equal(await page.locator('#notices .notice.error').count(), 0);
  assert.ok((await notices()).every((n) => !n.includes('T20:26:27Z')));
  await page.locator('#sync-button').click();
  await page.locator('#notices', { hasText: `Synced to QUORVAN at ${local}.` }).waitFor();
});

test('the setup counter counts the same steps all the way; the enrol capture can be stopped, and Back stops it', async (t) => {
  const setup = (step, steps, done) => ({ complete: false, step, steps, done });
  const signedOut = { auth: { loggedIn: false, user: {}, autoSync: false, lastSync: '' } };
  const { fixture, page } = await open(baseStatus({ ...signedOut, setup: setup('welcome', ['welcome', 'login', 'disclaimer', 'enroll'], []) }),
    { '/api/stop': { delayMs: 300, body: { stopping: true } } }, '#setup');
  t.after(() => fixture.close());
  const counter = (text) => page.locator('#setup-counter', { hasText: new RegExp(`^${text}$`) }).waitFor();
  await counter('Step 1 of 4 · Welcome');
  // Signed in: the service no longer lists the login among the steps, the page still counts it.
  const enrolling = { auth: { ...baseStatus().auth, user: { ...baseStatus().auth.user, observer: {} } } };
  fixture.state.status = baseStatus({ ...enrolling, setup: setup('disclaimer', ['welcome', 'disclaimer', 'enroll'], ['welcome', 'login']) });
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await counter('Step 3 of 4 · Disclaimer');
  fixture.state.status = baseStatus({ ...enrolling, setup: setup('enroll', ['welcome', 'disclaimer', 'enroll'], ['welcome', 'login', 'disclaimer']),
    active: true, captureReady: true, capture: 'Ready — Open Ostvald now' });
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await counter('Step 4 of 4 · Enroll ID');
  assert.equal(await page.locator('#setup-forward').textContent(), 'Waiting for Ostvald…');
  assert.equal(await page.locator('#setup-forward').isDisabled(), true);

  // The capture that waits for the game can be stopped from the step.
  const stops = () => fixture.state.received.filter((r) => r.path === '/api/stop').length;
  await page.locator('#setup-stop', { hasText: 'Stop capture' }).click();
  await page.waitForFunction(() => document.querySelector('#setup-counter').textContent.startsWith('Step 4'));
  assert.equal(stops(), 1);

  // Back from the step while its capture runs stops the capture, then shows the step before.
  await page.locator('#setup-back').click();
  await counter('Step 3 of 4 · Disclaimer');
  assert.equal(stops(), 2);
  await page.screenshot({ path: path.join(SHOT_DIR, 'setup-back-from-enroll.png') });

  // Without a capture, the step offers no stop and Back sends nothing.
  fixture.state.status = { ...fixture.state.status, active: false, capture: 'Stopped' };
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await page.locator('#setup-forward', { hasText: 'Continue' }).waitFor();
  await page.locator('#setup-forward').click();
  await counter('Step 4 of 4 · Enroll ID');
  assert.equal(await page.locator('#setup-stop').isVisible(), false);
  await page.locator('#setup-back').click();
  await counter('Step 3 of 4 · Disclaimer');
  assert.equal(stops(), 2);
});

// Eight game weeks of boards and a season of squad power with known values: the trend plots
// put each value where it belongs, the squad table sorts by power and by its week's change,
// and names chosen by players stay text.
test('trends: a member week by week, the alliance squad power by game day, a sortable squad table', async (t) => {
  const mondays = Array.from({ length: 8 }, (_, i) => gameMonday(Date.now() - (7 - i) * 7 * 86400e3));
  const vsWeeks = {}, donations = {};
  mondays.forEach((monday, i) => {
    // Sunday's weekly board on even weeks; Monday and Tuesday boards only on odd ones.
    const days = i % 2 === 0
      ? { 7: { day: 7, rows: [{ uid: '7001', name: 'Officer', abbr: 'ABC', score: 1000000 * (i + 1) }, { uid: '7002', name: HOSTILE, abbr: 'ABC', score: 5 }] } }
      : { 1: { day: 1, rows: [{ uid: '7001', name: 'Officer', abbr: 'ABC', score: 400000 * i }] }, 2: { day: 2, rows: [{ uid: '7001', name: 'Officer', abbr: 'ABC', score: 100000 * i }] } };
    vsWeeks[monday] = { monday, days };
    donations[monday] = { monday, days: { 1: { rows: [{ uid: '7001', name: 'Officer', dailyDonation: 10, weeklyDonation: 100 * i }] },
      3: { rows: [{ uid: '7001', name: 'Officer', dailyDonation: 10, weeklyDonation: 100 * i + 50 }] } } };
  });
  const at = new Date().toISOString();
  const trends = {
    squads: [
      { uid: '7001', name: 'Officer', slot: 1, power: 2450000, at, weekAgoPower: 2300000 },
      { uid: '7002', name: HOSTILE, slot: 2, power: 2600000, at, weekAgoPower: 2650000 },
      { uid: '7003', name: 'Marrow', slot: 3, power: 1500000, at, weekAgoPower: 0 },
      { uid: '7001', name: 'Officer', slot: 2, power: 1800000, at, weekAgoPower: 1500000 },
    ],
    days: Array.from({ length: 30 }, (_, i) => ({ day: `2026-11-${String(i + 1).padStart(2, '0')}`, power: 6000000 + i * 100000, squads: 4 })),
  };
  const benign = { initiatorVirus: [{ uid: '7002', name: 'Ashen Rook', virusResistance: 4800, updatedAt: at }],
    dataDir: '/home/officer/.local/share/quorvan-companion' };
  // The companion answers one member's weeks (its rules are the store's, tested there): here
  // the weeks above as it sums them.
  const series = {
    7001: { vs: mondays.map((monday, i) => ({ monday, value: i % 2 === 0 ? 1000000 * (i + 1) : 500000 * i })),
      donations: mondays.map((monday, i) => ({ monday, value: 100 * i + 50 })) },
    7002: { vs: mondays.filter((_, i) => i % 2 === 0).map((monday) => ({ monday, value: 5 })), donations: [] },
  };
  const memberTrend = (body) => ({ body: { uid: JSON.parse(body).uid, ...(series[JSON.parse(body).uid] || { vs: [], donations: [] }) } });
  const { fixture, page, log } = await open(fullStatus({ platform: 'linux', captureLibrary: 'libpcap', vsWeeks, donations, ...benign }),
    { '/api/trends': { body: trends }, '/api/trends/member': memberTrend });
  t.after(() => fixture.close());
  await view(page, 'trends');
  await page.locator('svg[data-series="alliance"] circle').first().waitFor();
  await page.locator('svg[data-series="vs"] circle').first().waitFor();
  const values = (series) => page.locator(`svg[data-series="${series}"] circle`).evaluateAll((cs) => cs.map((c) => [c.dataset.key, Number(c.dataset.value)]));

  // The officer (the enrolled observer) is the member shown first.
  assert.equal(await page.getByLabel('Member').inputValue(), '7001');
  assert.deepEqual(await values('vs'), mondays.map((m, i) => [m, i % 2 === 0 ? 1000000 * (i + 1) : 500000 * i]));
  assert.deepEqual(await values('donations'), mondays.map((m, i) => [m, 100 * i + 50]));
  assert.deepEqual(await values('alliance'), trends.days.map((d) => [d.day, d.power]));
  // The dots sit higher for higher values: the plot's y grows downwards.
  const ys = await page.locator('svg[data-series="alliance"] circle').evaluateAll((cs) => cs.map((c) => Number(c.getAttribute('cy'))));
  assert.ok(ys.every((y, i) => i === 0 || y < ys[i - 1]), 'a rising total draws a rising line');
  assert.match(await page.locator('svg[data-series="alliance"]').textContent(), /Game day 2026-11-01.*Game day 2026-11-30/);

  // Another member: only the weeks it appears in.
  await page.getByLabel('Member').selectOption('7002');
  await page.locator('svg[data-series="vs"] circle').first().waitFor();
  assert.deepEqual(await values('vs'), mondays.filter((_, i) => i % 2 === 0).map((m) => [m, 5]));
  assert.equal(await page.locator('svg[data-series="donations"]').count(), 0);
  assert.match(await page.locator('#view-body').textContent(), /No donation boards with this member yet\./);

  // The squad table: strongest first; the week's change; sorting by change and by player.
  const squadRows = () => page.locator('#view-body table').last().locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].slice(0, 4).map((td) => td.textContent)));
  assert.deepEqual(await squadRows(), [[HOSTILE, 'SQ2', '2,600,000', '-50,000'], ['Officer', 'SQ1', '2,450,000', '+150,000'],
    ['Officer', 'SQ2', '1,800,000', '+300,000'], ['Marrow', 'SQ3', '1,500,000', 'not seen a week ago']]);
  await page.locator('th button[data-sort="change"]').click();
  assert.deepEqual((await squadRows()).map((r) => r[3]), ['+300,000', '+150,000', '-50,000', 'not seen a week ago']);
  await page.locator('th button[data-sort="power"]').click();
  await page.locator('th button[data-sort="power"]').click();
  assert.deepEqual((await squadRows()).map((r) => r[2]), ['1,500,000', '1,800,000', '2,450,000', '2,600,000'], 'a second click turns the order');
  await page.locator('th button[data-sort="player"]').click();
  assert.deepEqual((await squadRows()).map((r) => r[0]), [HOSTILE, 'Marrow', 'Officer', 'Officer']);

  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(fixture.state.received.filter((r) => r.path === '/api/trends').length, 1, 'the squads are asked for once');
  // One member's weeks are asked for, not the season's weeks.
  assert.deepEqual(fixture.state.received.filter((r) => r.path === '/api/trends/member').map((r) => JSON.parse(r.body).uid), ['7001', '7002']);
  assert.deepEqual(fixture.state.received.filter((r) => r.path === '/api/list' && JSON.parse(r.body).list !== 'formations'), []);

  // Reload asks again. The picture of the view (docs/companion-trends.png) with names of this
  // alliance's own choosing.
  trends.squads[1].name = 'Ashen Rook';
  await page.getByLabel('Member').selectOption('7001');
  await page.locator('th button[data-sort="power"]').click();
  await page.getByRole('button', { name: 'Reload' }).click();
  await page.locator('#view-body table').last().locator('tbody tr', { hasText: 'Ashen Rook' }).waitFor();
  assert.equal(fixture.state.received.filter((r) => r.path === '/api/trends').length, 2);
  await page.evaluate(() => window.scrollTo(0, 0));
  await fullPageShot(page, path.join(SHOT_DIR, 'view-trends.png'));
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});

// A season of boards: the views ask "/api/list" for the weeks and results they draw, a page
// at a time, and for more when the officer picks an older week, a tab that sums every week,
// or "Show more".
test('season lists: weeks and results come a page at a time, the rest when a view needs them', async (t) => {
  const mondays = Array.from({ length: 30 }, (_, i) => gameMonday(Date.now() - i * 7 * 86400e3));  // newest first
  const vsWeeks = {}, donations = {};
  mondays.forEach((monday, i) => {
    vsWeeks[monday] = { monday, days: { 1: { day: 1, rows: [{ uid: '7001', name: 'Officer', abbr: 'ABC', score: 1000 + i }] } } };
    donations[monday] = { monday, days: { 1: { weekday: 1, rows: [{ uid: '7001', name: 'Officer', dailyDonation: 1, weeklyDonation: 10 }] } } };
  });
  const results = Array.from({ length: 40 }, (_, i) => ({ mailUid: `mail-${i}`, kind: 'zombie_siege', sentAt: Date.now() - i * 3600e3,
    won: true, alliances: [{ abbr: 'ABC', score: i }], rows: [] }));
  const status = fullStatus({ vsWeeks, donations, events: { results } });
  status.bookkeeping = { ...status.bookkeeping, vsWeeks: 30, donationWeeks: 30, donationDays: 30, eventResults: 40 };
  const { fixture, page, log } = await open(status);
  t.after(() => fixture.close());
  const asked = (list) => fixture.state.received.filter((r) => r.path === '/api/list').map((r) => JSON.parse(r.body)).filter((b) => b.list === list);

  // VS: the first page of weeks draws the current one; every week is in the picker.
  await view(page, 'vs');
  await page.getByRole('button', { name: 'Mon', exact: false }).first().click();
  await rowsOf(page).first().waitFor();
  assert.deepEqual(asked('vsWeeks'), [{ list: 'vsWeeks', offset: 0, limit: 12 }]);
  assert.equal(await page.getByLabel('Date').locator('option').count(), 30);
  assert.deepEqual(await cellTexts(page, 5), ['1,000']);
  // The oldest week is asked for when picked.
  await page.getByLabel('Date').selectOption(mondays[29]);
  await page.locator('#view-body table tbody tr td:nth-child(5)', { hasText: '1,029' }).waitFor();
  assert.deepEqual(asked('vsWeeks').map((b) => b.offset), [0, 12]);
  // "Overall" sums every retained week.
  await page.getByRole('button', { name: 'Overall all time' }).click();
  await page.locator('#view-body table tbody tr td:nth-child(6)', { hasText: /^30$/ }).waitFor();

  // Donations: "Overall" loads every week; the figures count all thirty.
  await view(page, 'donations');
  await page.getByRole('button', { name: 'Overall' }).click();
  await page.locator('#view-body table tbody tr td:nth-child(4)', { hasText: /^30$/ }).waitFor();
  assert.deepEqual(await cellTexts(page, 2), ['30']);

  // Events: the newest 25 results, then the next page on "Show more results".
  await view(page, 'events');
  await rowsOf(page).first().waitFor();
  assert.equal(await rowsOf(page).count(), 25);
  const more = page.locator('#view-body button.more');
  assert.equal(await more.textContent(), 'Show more results (25 of 40)');
  assert.deepEqual(await page.locator('#view-stats .stat b').allTextContents(), ['40', '25', '0']);
  await more.click();
  await page.waitForFunction(() => document.querySelectorAll('#view-body table')[0]?.querySelectorAll('tbody tr').length === 40);
  assert.deepEqual(asked('events').map((b) => [b.offset, b.limit]), [[0, 25], [25, 25]]);
  assert.equal(await more.count(), 0);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});
