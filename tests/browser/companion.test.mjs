// The page served by the real companion (ostvald-observer ui) with the stand-in web
// service behind it: the first-run setup, the token on every request, the closed-session
// message, and that nothing leaves 127.0.0.1. The views with data: replay.test.mjs; START
// and STOP against a game: capture.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, watchedPage, startCompanion, unexpectedConsoleErrors, SHOT_DIR } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const CLOSED = 'This tab belongs to a closed session — open the newest Companion window';

test('first start shows the setup guide; Continue records the welcome step and SIGN IN reaches the service', async (t) => {
  const companion = await startCompanion();
  t.after(() => companion.stop());
  const { page, log } = await watchedPage(browser.context);
  await page.goto(companion.url);

  await assert.doesNotReject(page.locator('#setup-counter').filter({ hasText: /^Step 1 of \d · Welcome$/ }).waitFor());
  // The counter counts the same steps all the way, the sign-in included once it is done.
  const steps = (await page.locator('#setup-counter').textContent()).match(/of (\d)/)[1];
  assert.equal(await page.title(), 'QUORVAN Companion');
  assert.equal(await page.locator('#setup-back').isVisible(), false, 'no Back on the first step');
  assert.equal(await page.locator('[data-step="welcome"]').isVisible(), true);
  await page.screenshot({ path: path.join(SHOT_DIR, 'setup-welcome.png') });

  await page.locator('#setup-forward').click();
  await page.locator('#setup-counter').filter({ hasText: /^Step 2 of \d · Login$/ }).waitFor();
  assert.equal(await page.locator('#setup-forward').textContent(), 'SIGN IN');
  const guide = log.requests.filter((r) => r.url.endsWith('/api/guide'));
  assert.equal(guide.length, 1);
  assert.equal(guide[0].headers['x-quorvan-token']?.length, 48);

  // Back returns to the welcome step, which is done: Continue skips forward without a request.
  await page.locator('#setup-back').click();
  await page.locator('#setup-counter').filter({ hasText: /Welcome$/ }).waitFor();
  await page.locator('#setup-forward').click();
  await page.locator('#setup-counter').filter({ hasText: /Login$/ }).waitFor();
  assert.equal(log.requests.filter((r) => r.url.endsWith('/api/guide')).length, 1);

  const answer = page.waitForResponse((r) => r.url().endsWith('/api/login/start'));
  await page.locator('#setup-forward').click();
  const login = await answer;
  assert.equal(login.status(), 200);
  const { userCode } = await login.json();
  await page.locator('#setup-notice').filter({ hasText: `Approve this device in the browser. Code ${userCode}.` }).waitFor();
  // The stand-in approves at its first poll; the disclaimer comes next.
  await page.locator('#setup-counter').filter({ hasText: /Disclaimer$/ }).waitFor({ timeout: 20000 });
  assert.equal(await page.locator('#setup-counter').textContent(), `Step 3 of ${steps} · Disclaimer`);
  assert.equal(await page.locator('#setup-forward').textContent(), 'I agree');
  await page.locator('#setup-forward').click();
  await page.locator('#setup-counter').filter({ hasText: /Enroll ID$/ }).waitFor();
  assert.equal(await page.locator('#setup-counter').textContent(), `Step ${steps} of ${steps} · Enroll ID`);

  // The tab's icon is the companion's own.
  const icon = await page.request.get(new URL('/favicon.ico', companion.url).href);
  assert.equal(icon.status(), 200);
  assert.equal(icon.headers()['content-type'], 'image/x-icon');
  assert.deepEqual([...(await icon.body()).subarray(22, 26)], [0x89, 0x50, 0x4e, 0x47], 'an icon file that carries a PNG');

  const statusRequests = log.requests.filter((r) => r.url.includes('/api/status'));
  assert.ok(statusRequests.length >= 2, 'a light then a full status');
  assert.ok(statusRequests[0].url.endsWith('/api/status?light=1'));
  for (const r of statusRequests) assert.equal(r.headers['x-quorvan-token']?.length, 48, 'status carries the token');
  assert.deepEqual(log.outside, []);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});

test('a tab whose token the companion refuses says it belongs to a closed session', async (t) => {
  const companion = await startCompanion();
  t.after(() => companion.stop());
  const { page, log } = await watchedPage(browser.context);
  // The tab of an earlier companion run: the page carries a token this companion never issued.
  await page.route(companion.url, async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace(/content="[0-9a-f]{48}"/, `content="${'0'.repeat(48)}"`);
    await route.fulfill({ response, body });
  });
  await page.goto(companion.url);
  await page.locator('#setup-counter').filter({ hasText: /Welcome$/ }).waitFor();
  await page.locator('#setup-forward').click();

  await page.locator('#closed-banner').filter({ hasText: CLOSED }).waitFor();
  await page.locator('#setup-notice.error').filter({ hasText: CLOSED }).waitFor();
  assert.equal(await page.locator('#notices').textContent().then((s) => s.includes('forbidden')), false);
  // Later actions are refused locally instead of asking the server again.
  const before = log.requests.length;
  await page.locator('#setup-forward').click();
  await page.waitForTimeout(300);
  assert.equal(log.requests.slice(before).filter((r) => r.method === 'POST').length, 0);
  assert.deepEqual(unexpectedConsoleErrors(log, [403]), []);
});
