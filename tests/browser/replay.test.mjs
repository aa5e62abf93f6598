// The thirteen views of the page served by the real companion (ostvald-observer ui), drawn
// from simulated sessions (ostvald-simulate) replayed into the account folder of an officer
// whose sign-in the stand-in web service approves by itself. Rows, counts and a filter or
// tab of every view that has one are checked against what the simulator sent: its
// officer's screens (tests/support/boards_session.cpp) and its own account of what a replay
// must find (-expect). Then the logs view's 250-row limit, and hostile names in the data.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, watchedPage, unexpectedConsoleErrors, walkSetup, replayedCompanion, fullPageShot, OFFICER, SHOT_DIR } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const n = (v) => Number(v).toLocaleString('en-US');

async function signedIn(companion) {
  const { page, log } = await watchedPage(browser.context);
  await page.goto(companion.url);
  const setup = await walkSetup(page);
  assert.ok(setup.done, setup.error);
  return { page, log };
}
async function view(page, id) {
  await page.locator(`#nav button[data-view="${id}"]`).click();
  await page.locator(`#nav button[data-view="${id}"].active`).waitFor();
  // The lists that grow with the season come when the view opens.
  if (id !== 'logs') await page.waitForFunction(() => !/Loading/.test(document.querySelector('#view-body').textContent));
}
const body = (page) => page.locator('#view-body');
const tableRows = (table) => table.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
const firstTable = (page) => tableRows(page.locator('#view-body table').first());
const column = async (page, i) => (await firstTable(page)).map((r) => r[i]);
// The figures of the view once counted: a freshly started companion shows "…" for the figures
// over the whole season until its first full read is done.
async function stats(page) {
  await page.waitForFunction(() => !/…/.test(document.querySelector('#view-stats')?.textContent || '…'));
  return page.locator('#view-stats .stat').evaluateAll((els) => els.map((e) => [e.children[0].textContent, e.children[1].textContent]));
}
const tabTexts = (page, i = 0) => page.locator('#view-body .tabs').nth(i).locator('button').allTextContents();
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
const tab = (page, name) => page.locator('#view-body .tabs button', { hasText: typeof name === 'string' ? exactly(name) : name });
// One request at a time: each change waits for the answer it asked for to be drawn. The
// store answers "busy" while another unit of work holds it (the companion's own status
// refresh may, on a loaded machine): the page says so, and Reload asks again as an officer would.
async function logsAnswer(page, action) {
  for (;;) {
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/logs'));
    await action();
    const res = await (await answer).json();
    if (res.busy) {
      await body(page).locator('.warn').filter({ hasText: 'capture is writing; try Reload in a moment' }).waitFor();
      action = () => body(page).getByRole('button', { name: 'Reload' }).click();
      continue;
    }
    await page.waitForFunction((want) => document.querySelectorAll('#view-stats .stat b')[1]?.textContent === want, n(res.rows.length));
    return res;
  }
}
// The date and time the page shows for a time in milliseconds: its one clock, in the browser's locale and zone.
const shown = (page, ms) => page.evaluate((v) => new Date(v).toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' }), ms);

// The officer's screens of the simulator: tests/support/boards_session.cpp.
const START_MS = 1781596800 * 1000;
const M1 = 'Member 8001', M2 = 'Member 8002';

test('the fourteen views draw a replayed session: rows, counts and a filter or tab each', async (t) => {
  // 30 minutes of 20 players: more stored lines than the logs view shows at once.
  const companion = await replayedCompanion(['-seed', '11', '-players', '20', '-minutes', '30']);
  t.after(() => companion.stop());
  const e = companion.expect;
  assert.ok(e.storedObservations > 250, `the session must be longer than one logs page: ${e.storedObservations}`);
  const { page, log } = await signedIn(companion);
  const shot = (name) => fullPageShot(page, path.join(SHOT_DIR, `real-${name}.png`));
  assert.equal(await page.locator('#account-line').textContent(), `Verified R4 · UID ${OFFICER.uid}`);

  // Navigation: thirteen entries in order, counted from the replayed store.
  await page.locator('#nav button[data-view="rally"] .count').filter({ hasText: `${n(e.formations)} formations` }).waitFor({ timeout: 30000 });
  const nav = await page.locator('#nav button').evaluateAll((bs) => bs.map((b) => [b.dataset.view, b.childNodes[0].textContent, b.querySelector('.count').textContent]));
  assert.deepEqual(nav, [
    ['rally', 'Rally & March', `${n(e.formations)} formations seen`], ['canyon', 'Canyon Storm', '1 signups'],
    ['desert', 'Desert Storm', '2 signups'], ['vs', 'VS Days', '3 rows'], ['members', 'Member Stats', '3 members'],
    ['donations', 'Donation Weeks', '1 weeks · 1 days'], ['trends', 'Trends', '1 VS weeks'], ['league', 'VS Duel League', '2 standings'],
    ['trains', 'Alliance Trains', '2 trains'], ['trucks', 'Trade Trucks', '3 trucks'], ['power', 'Alliance Power', '2 rows'],
    ['skyshark', 'Skyshark', '2 rows'], ['events', 'Event Mail', '5 results'],
    ['logs', 'LOGS and debugging', `${n(e.storedObservations)} observations`]]);

  // Right rail: the login identity, the own virus resistance and the rally leaders' resistance.
  assert.equal(await page.locator('#player-name').textContent(), 'Officer');
  assert.match(await page.locator('#player-virus').textContent(), /^Virus Resistance 5,300 · Lab Lv 25 · Brightness L4$/);
  assert.match(await page.locator('#player-initiators').textContent(), new RegExp(`^Initiator VR \\(${e.initiatorVirus}\\): `));

  // Trends, before the rally view below marks a new season (they follow the season): the
  // officer's VS week (the Tuesday board; the Sunday board does not list the officer) and
  // donation week, member 8001's from the Sunday board, and every squad of the session at
  // the power of its newest march, summed on today's game day.
  const squadsAnswer = page.waitForResponse((r) => r.url().endsWith('/api/trends'));
  await view(page, 'trends');
  let trends = await (await squadsAnswer).json();
  while (trends.busy) {
    const again = page.waitForResponse((r) => r.url().endsWith('/api/trends'));
    await body(page).getByRole('button', { name: 'Reload' }).first().click();
    trends = await (await again).json();
  }
  await body(page).locator('svg[data-series="alliance"] circle').first().waitFor();
  await body(page).locator('svg[data-series="vs"] circle').first().waitFor();
  const plotted = (series) => body(page).locator(`svg[data-series="${series}"] circle`).evaluateAll((cs) => cs.map((c) => Number(c.dataset.value)));
  assert.equal(await body(page).getByLabel('Member').inputValue(), OFFICER.uid);
  assert.deepEqual(await plotted('vs'), [120000]);
  assert.deepEqual(await plotted('donations'), [700]);
  await body(page).getByLabel('Member').selectOption('8001');
  await body(page).locator('svg[data-series="vs"] circle').first().waitFor();
  assert.deepEqual(await plotted('vs'), [900000]);
  assert.deepEqual(await plotted('donations'), [400]);
  const latest = e.peakPower.map((p) => p.latestPower).sort((a, b) => b - a);
  const squadTable = await tableRows(body(page).locator('table').last());
  assert.deepEqual(squadTable.map((r) => r[2]), latest.map(n));
  assert.equal(squadTable.length, e.currentFormations);
  // A replay keeps the capture's own dates (the simulated session is months old): a week ago
  // every squad already stood at its newest power.
  assert.deepEqual([...new Set(squadTable.map((r) => r[3]))], ['0']);
  const totals = await plotted('alliance');
  assert.equal(totals.at(-1), latest.reduce((a, b) => a + b, 0), 'today the alliance counts every squad at its newest power');
  const gameDay = (ms) => new Date(ms - 2 * 3600e3).toISOString().slice(0, 10);
  const days = await body(page).locator('svg[data-series="alliance"] circle').evaluateAll((cs) => cs.map((c) => c.dataset.key));
  // One point a game day, from the capture's day (the simulator dates its sessions 2026-06-16)
  // to today's.
  assert.ok(['2026-06-15', '2026-06-16'].includes(days[0]), `first day ${days[0]}`);
  assert.equal(days.at(-1), gameDay(Date.now()));
  assert.equal(new Set(days).size, days.length);
  await shot('trends');

  // Rally & March: one group per player with own-alliance marches, one row per current squad.
  const owners = [...new Set(e.peakPower.map((p) => p.ownerUid))];
  const slots = (slot) => e.peakPower.filter((p) => p.squadSlot === slot).length;
  await view(page, 'rally');
  assert.deepEqual(await stats(page), [['Alliance observations', n(e.storedObservations)],
    ['Unique players (season)', n(owners.length)], ['Formations seen', n(e.formations)],
    ['Squads (season)', n(e.currentFormations)], ['Trusted squad peaks', n(e.peakPower.length)]]);
  assert.equal(await body(page).locator('.group').count(), owners.length);
  assert.equal(await body(page).locator('.formation').count(), e.currentFormations);
  const uids = (await body(page).locator('.group-head .small.muted').allTextContents()).map((s) => s.match(/^UID (\d+)/)[1]);
  assert.deepEqual(uids.sort(), owners.sort());
  const cards = await body(page).locator('.cards .card').evaluateAll((cs) => cs.map((c) => [c.querySelector('b').textContent, c.lastElementChild.textContent]));
  assert.deepEqual(cards, [1, 2, 3, 4].map((s) => [`Sq${s}`, `ALL ${slots(s)}`]));
  for (const s of [1, 2, 3, 4]) assert.equal(await body(page).locator('.formation .chip', { hasText: new RegExp(`^SQ${s}$`) }).count(), slots(s));
  // Five heroes a formation, named from the status document's hero catalogue.
  const heroes = await body(page).locator('.formation .hero > img + div').allTextContents();
  assert.equal(heroes.length, 5 * e.currentFormations);
  assert.deepEqual(heroes.filter((name) => /^Hero \d+$/.test(name)), [], 'every hero of the session is in the catalogue');
  await shot('rally');
  // The officer's power history, read from the store: one line per squad the officer marched
  // with, one point per march the simulator sent for that squad.
  const officer = body(page).locator('.group', { has: page.locator('.group-head .small.muted', { hasText: `UID ${OFFICER.uid} ` }) });
  const history = page.waitForResponse((r) => r.url().endsWith('/api/power-history'));
  await officer.getByRole('button', { name: 'Power history' }).click();
  assert.equal((await history).status(), 200);
  await officer.locator('svg.plot').waitFor();
  const mySquads = e.peakPower.filter((p) => p.ownerUid === OFFICER.uid);
  assert.equal(await officer.locator('svg.plot polyline').count(), mySquads.length);
  const drawn = await officer.locator('svg.plot circle').evaluateAll((cs) => cs.map((c) => c.dataset.squad));
  const perSquad = Object.fromEntries(mySquads.map((p) => [String(p.squadSlot), drawn.filter((s) => s === String(p.squadSlot)).length]));
  assert.deepEqual(perSquad, Object.fromEntries(mySquads.map((p) => [String(p.squadSlot), p.sightings])));
  assert.ok(mySquads.some((p) => p.sightings > 1), 'a squad with more than one march shows a history, not a point');
  assert.deepEqual(JSON.parse(log.requests.findLast((r) => r.url.endsWith('/api/power-history')).body), { uid: OFFICER.uid });
  await officer.locator('.power-history').screenshot({ path: path.join(SHOT_DIR, 'real-rally-power-history.png') });
  // The season filter: off, every stored formation counts.
  await body(page).getByLabel('Show data from only this season').uncheck();
  assert.deepEqual((await stats(page)).map((s) => s[0]), ['Alliance observations', 'Unique players', 'Formations seen', 'Squads', 'Trusted squad peaks']);
  assert.equal((await stats(page))[2][1], n(e.formations));
  // A new season hides the replayed rows while the filter is on, and keeps them stored.
  await body(page).getByLabel('Show data from only this season').check();
  log.acceptDialogs = true;
  await body(page).getByRole('button', { name: 'Mark new season' }).click();
  await page.locator('#notices').filter({ hasText: /New capture season started at / }).waitFor();
  log.acceptDialogs = false;
  assert.deepEqual(log.dialogs, ['Mark a new capture season now? Older rows stay saved; the Rally view can hide them when “this season” is checked.']);
  await body(page).locator('.empty').filter({ hasText: 'No formations in this capture season yet.' }).waitFor();
  await body(page).getByLabel('Show data from only this season').uncheck();
  assert.equal(await body(page).locator('.group').count(), owners.length);

  // Canyon Storm: the officer requested and starts in team A; team B is empty.
  await view(page, 'canyon');
  assert.deepEqual(await stats(page), [['Signups', '1'], ['Config', '21'], ['Season', '5']]);
  assert.deepEqual(await tabTexts(page, 0), ['Requested (1)', 'Participant (1)']);
  assert.deepEqual(await tabTexts(page, 1), ['ALL (1)', 'A (1)', 'B (0)', 'Not on Requested (0)']);
  assert.deepEqual(await firstTable(page), [['Officer', OFFICER.uid, OFFICER.server, 'A', 'Starter', '1,200,000', '30', 'Yes']]);
  await shot('canyon');
  await tab(page, 'B (0)').click();
  await body(page).locator('.empty').filter({ hasText: 'No requested players for this filter.' }).waitFor();
  assert.match(await body(page).textContent(), /Team B event time/);

  // Desert Storm: both requested; as participants the officer starts in A and member 8001 is B's substitute.
  await view(page, 'desert');
  assert.deepEqual(await stats(page), [['Signups', '2'], ['Config', '11'], ['Season', '4']]);
  assert.deepEqual(await tabTexts(page, 0), ['Requested (2)', 'Participant (2)']);
  assert.deepEqual(await column(page, 0), [M1, 'Officer']);
  await tab(page, 'Participant (2)').click();
  await tab(page, 'B (1)').click();
  assert.deepEqual(await firstTable(page), [[M1, '8001', OFFICER.server, 'B', 'Sub', '900,000', '28', 'Yes']]);
  const teamB = await shown(page, START_MS + 2 * 86400e3 + 7200e3);
  assert.ok((await body(page).textContent()).includes(`Team B event time Period 2 · ${teamB}`), 'team B opens two hours after team A');
  await tab(page, 'A (1)').click();
  assert.deepEqual(await column(page, 4), ['Starter']);
  await shot('desert');

  // VS Days: Tuesday's board, Sunday's weekly board, the week and all time.
  await view(page, 'vs');
  assert.deepEqual(await stats(page), [['Days captured', '2'], ['VS day rows', '3'], ['Weeks kept', '1']]);
  await tab(page, /^Tue/).click();
  assert.deepEqual((await firstTable(page)).map((r) => r.slice(1)), [[M1, '8001', '[OSV] Alliance', '150,000'], ['Officer', OFFICER.uid, '[OSV] Alliance', '120,000']]);
  await tab(page, /^Sun weekly/).click();
  assert.deepEqual(await column(page, 4), ['900,000']);
  await tab(page, 'Weekly').click();
  assert.deepEqual(await column(page, 5), ['1'], 'the weekly board counts the one day captured before it');
  await tab(page, 'Overall all time').click();
  assert.deepEqual((await firstTable(page)).map((r) => [r[1], r[4], r[5]]), [[M1, '1,050,000', '2'], ['Officer', '120,000', '1']]);
  assert.match(await body(page).textContent(), / · OSV only/);
  await body(page).getByLabel('Show your alliance only').uncheck();
  assert.match(await body(page).textContent(), / · all alliances/);
  assert.equal(await body(page).locator('.card.lead').count(), 1, 'the own alliance leads the board');
  await shot('vs');

  // Member Stats: by power, with the officer's virus resistance, ranks and professions.
  await view(page, 'members');
  assert.deepEqual(await stats(page), [['Member stats', '3']]);
  const members = await firstTable(page);
  assert.deepEqual(members.map((r) => [r[0], r[1], r[2], r[3], r[6], r[7], r[8]]), [
    ['Officer', '100', '700', '1,200,000', '30', 'R5', 'T1 Lv 3'], [M1, '80', '400', '900,000', '28', 'R3', 'T2 Lv 1'],
    [M2, '0', '0', '500,000', '22', 'R1', '—']]);
  assert.match(members[0][4], /^VR 5,300 · /);
  await shot('members');

  // Donation Weeks: the member list seen once makes one day of one week.
  await view(page, 'donations');
  assert.deepEqual(await stats(page), [['Weeks', '1'], ['Days', '1']]);
  assert.deepEqual(await tabTexts(page), ['Weekly', 'Monthly', 'Mon–Sun', 'Overall']);
  assert.deepEqual((await firstTable(page)).map((r) => [r[0], r[2]]), [['Officer', '700'], [M1, '400'], [M2, '0']]);
  await tab(page, 'Overall').click();
  assert.deepEqual(await page.locator('#view-body table th').allTextContents(), ['Player', 'Daily total', 'Weekly (max)', 'Days']);
  assert.deepEqual(await firstTable(page), [['Officer', '100', '700', '1'], [M1, '80', '400', '1'], [M2, '0', '0', '1']]);
  await tab(page, 'Mon–Sun').click();
  assert.equal(await body(page).locator('.tabs').nth(1).locator('button.active').count(), 1, 'the day of the capture is picked');
  assert.deepEqual(await column(page, 1), ['100', '80', '0']);
  await shot('donations');


  // VS Duel League, Alliance Trains, Trade Trucks, Alliance Power and Skyshark have no filter or tab.
  await view(page, 'league');
  assert.deepEqual(await stats(page), [['Weeks', '1'], ['Standings', '2']]);
  assert.deepEqual(await firstTable(page), [['1', 'OSV', 'Alliance', OFFICER.server, 'W W L'], ['2', 'DEF', 'Delta', '13', 'L W W']]);
  assert.match(await body(page).textContent(), /Opponent DEF.*Server 13.*Power 80,000,000/);
  assert.match(await body(page).textContent(), /Week 3OSV 700 vs DEF 500/);
  await shot('league');

  await view(page, 'trains');
  assert.deepEqual(await stats(page), [['Trains', '2']]);
  assert.deepEqual(await firstTable(page), [[M1, '8001', M2, '1', await shown(page, START_MS)],
    [M2, '8002', '—', '1', await shown(page, START_MS - 600e3)]]);
  await shot('trains');

  await view(page, 'trucks');
  assert.deepEqual(await stats(page), [['Board trucks', '1'], ['Your slots', '2']]);
  const [own, board] = [await tableRows(body(page).locator('table').nth(0)), await tableRows(body(page).locator('table').nth(1))];
  assert.deepEqual(own.map((r) => [r[0], r[1], r[7]]), [['Officer', 'OSV', await shown(page, START_MS)], ['Officer', 'OSV', await shown(page, START_MS + 600e3)]]);
  assert.deepEqual(board, [['Rival', 'DEF', '13', '4', '2', '1', '30', await shown(page, START_MS), await shown(page, START_MS + 3600e3)]]);
  assert.deepEqual(await body(page).locator('.panel > .label').allTextContents(), ['Your truck slots (2)', 'Truck board (1)']);
  assert.match(await body(page).textContent(), /Daily send 2.*Daily rob 1/);
  await shot('trucks');

  await view(page, 'power');
  assert.deepEqual(await stats(page), [['Rows', '2']]);
  assert.deepEqual(await firstTable(page), [['1', 'OSV', 'Alliance', '90,000,000', '95', OFFICER.server], ['2', 'DEF', 'Delta', '80,000,000', '90', '13']]);
  await shot('power');

  await view(page, 'skyshark');
  assert.deepEqual(await stats(page), [['Rows', '2']]);
  assert.deepEqual(await firstTable(page), [['1', M1, '8001', '5,000,000'], ['2', 'Officer', OFFICER.uid, '4,000,000']]);
  await shot('skyshark');

  // Event Mail: five results newest first (mails and battle histories merged); kind tab,
  // task-force filter and a row that opens one battle.
  await view(page, 'events');
  assert.deepEqual(await stats(page), [['Results', '5'], ['In filter', '5'], ['With players', '5']]);
  assert.deepEqual(await column(page, 0), ['Alliance Exercise', 'Zombie Siege', 'Canyon Storm', 'Canyon Storm', 'Desert Storm']);
  await shot('events');
  await tab(page, 'Canyon Storm').click();
  assert.deepEqual(await column(page, 1), ['A', 'B']);
  assert.ok((await body(page).locator('.panel').nth(1).textContent()).includes(`${M1} · MVP`), 'the canyon history names its MVP');
  await body(page).getByLabel('Task Force').selectOption('B');
  assert.deepEqual(await stats(page), [['Results', '5'], ['In filter', '1'], ['With players', '5']]);
  await body(page).getByLabel('Task Force').selectOption('all');
  await tab(page, 'All').click();
  await page.locator('#view-body table').first().locator('tbody tr').last().click();
  assert.equal(await body(page).locator('.panel').count(), 1);
  const desert = await body(page).locator('.panel').textContent();
  assert.ok(desert.startsWith('Desert Storm · TF A · WIN'), desert);
  assert.deepEqual(await tableRows(body(page).locator('.panel table').nth(0)), [['OSV', 'Alliance', OFFICER.server, '900', '—'], ['DEF', 'Delta', '13', '700', '—']]);
  assert.deepEqual(await tableRows(body(page).locator('.panel table').nth(1)), [['1', 'Officer', OFFICER.uid, '500'], ['2', M1, '8001', '400']]);

  // LOGS and debugging: the newest 250 of every stored march line, then filters that narrow them.
  // Each distinct request body once: a busy answer is asked again with the same body.
  const logsBodies = () => [...new Set(log.requests.filter((r) => r.url.endsWith('/api/logs')).map((r) => r.body))].map((b) => JSON.parse(b));
  await logsAnswer(page, () => view(page, 'logs'));
  const all = n(e.storedObservations);
  assert.deepEqual(await stats(page), [['Matched', all], ['Showing', '250'], ['Scanned', all], ['Stored', all]]);
  assert.equal((await firstTable(page)).length, 250);
  assert.deepEqual(logsBodies(), [{ eventType: 'march', field: 'q', query: '', date: '', limit: 250 }]);
  // Each line with its march kind, formation source and trust tier under the target.
  assert.ok((await column(page, 1)).every((c) => / · tier [XCBAR]$/.test(c)), 'every line shows its tier');
  await shot('logs');
  await logsAnswer(page, () => body(page).getByLabel('Filter by').selectOption('uid'));
  await body(page).locator('input[type=search]').fill(OFFICER.uid);
  await logsAnswer(page, () => body(page).locator('input[type=search]').press('Enter'));
  const mine = await firstTable(page);
  assert.ok(mine.length > 0 && mine.length < 250, `the officer's lines: ${mine.length}`);
  for (const r of mine) assert.match(r[0], new RegExp(`${OFFICER.uid}$`));
  assert.deepEqual((await stats(page)).slice(0, 2), [['Matched', String(mine.length)], ['Showing', String(mine.length)]]);
  assert.deepEqual(logsBodies().at(-1), { eventType: 'march', field: 'uid', query: OFFICER.uid, date: '', limit: 250 });
  // The day before the replay has no lines; "info" lines are not stored from this session.
  await logsAnswer(page, () => body(page).locator('input[type=date]').fill(new Date(Date.now() - 86400e3).toISOString().slice(0, 10)));
  await body(page).locator('.empty').filter({ hasText: 'No matching observations yet.' }).waitFor();
  await logsAnswer(page, () => body(page).locator('input[type=date]').fill(''));
  assert.equal((await firstTable(page)).length, mine.length);
  await logsAnswer(page, () => body(page).getByLabel('Event type').selectOption('info'));
  await body(page).locator('.empty').filter({ hasText: 'No matching observations yet.' }).waitFor();

  assert.deepEqual(log.outside, []);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});

// Names other players chose, as ostvald-simulate -hostile-names writes them (and the
// officer's own name): each would run script if the page put it in as markup.
const HOSTILE = {
  officer: '<img src=x onerror=alert(5)>',
  member: '<img src=x onerror=alert(1)>',
  rival: '<svg onload=alert(2)>',
  alliance: '<script>alert(3)</script>',
  other: '"><img src=x onerror=alert(4)>',
  tag: '<b>',
};

test('hostile names in a replayed session show as text in every view and run nothing', async (t) => {
  const companion = await replayedCompanion(['-seed', '5', '-players', '8', '-minutes', '8', '-hostile-names'], { name: HOSTILE.officer });
  t.after(() => companion.stop());
  const { page, log } = await signedIn(companion);
  await page.locator('#nav button[data-view="rally"] .count').filter({ hasText: `${n(companion.expect.formations)} formations` }).waitFor({ timeout: 30000 });

  assert.equal(await page.locator('#player-name').textContent(), HOSTILE.officer);
  assert.equal(await page.locator('#alliance-line').textContent(), `${HOSTILE.alliance} [OSV] 1234`);
  const member = (uid) => `${HOSTILE.member} ${uid}`;
  // Each view, with texts it must show literally.
  const expected = {
    rally: [HOSTILE.officer, member(8101), ` ${HOSTILE.alliance} [OSV]`],
    canyon: [HOSTILE.officer],
    desert: [HOSTILE.officer, member(8001)],
    vs: [member(8001), `[OSV] ${HOSTILE.alliance}`],
    members: [HOSTILE.officer, member(8001), member(8002)],
    donations: [member(8001), member(8002)],
    league: [HOSTILE.tag, HOSTILE.other, `${HOSTILE.tag} 500`],
    trains: [member(8001), member(8002)],
    trucks: [HOSTILE.rival, HOSTILE.tag],
    power: [HOSTILE.alliance, HOSTILE.other],
    skyshark: [member(8001), HOSTILE.officer],
    events: [`OSV 300 vs ${HOSTILE.tag} 200`, `${member(8001)} · MVP`, HOSTILE.officer],
    logs: [member(8101)],
  };
  for (const [id, texts] of Object.entries(expected)) {
    if (id === 'logs') await logsAnswer(page, () => view(page, id));
    else await view(page, id);
    if (id === 'vs') await tab(page, 'Overall all time').click();
    const text = await body(page).textContent();
    for (const s of texts) assert.ok(text.includes(s), `${id} shows ${s} as text`);
    // No element came from the data: no handler attributes, no second script, no frame, and
    // the only SVGs are the page's own: power plots and the alliance shields of the squad cards.
    const made = await page.evaluate(() => ({
      handlers: [...document.querySelectorAll('*')].filter((el) => [...el.attributes].some((a) => a.name.startsWith('on'))).length,
      scripts: document.scripts.length,
      frames: document.querySelectorAll('iframe, object, embed').length,
      svgs: document.querySelectorAll('svg:not(.plot):not(.shield)').length,
      bold: document.querySelectorAll('#view-body b b, td b, .tabs b').length,
      images: [...document.images].map((i) => i.getAttribute('src')).filter((src) => !/^\/(hero|avatar|drone)\//.test(src)),
    }));
    assert.deepEqual(made, { handlers: 0, scripts: 1, frames: 0, svgs: 0, bold: 0, images: [] }, id);
    await page.screenshot({ path: path.join(SHOT_DIR, `hostile-${id}.png`) });
  }

  // Nothing ran and nothing was asked for but the page's own routes.
  await page.waitForTimeout(500);
  assert.deepEqual(log.dialogs, []);
  assert.deepEqual(log.outside, []);
  const unexpected = log.requests.map((r) => new URL(r.url).pathname)
    .filter((p) => !/^\/(|api\/[a-z/]+|hero\/\d+\.svg|avatar\/[A-Za-z0-9_%.-]+\.png|drone\/\d\.jpg)$/.test(p));
  assert.deepEqual(unexpected, []);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});

test('the dashboard actions: Sync Now, Export CSV and SIGN OUT', async (t) => {
  const companion = await replayedCompanion(['-seed', '3', '-players', '6', '-minutes', '4']);
  t.after(() => companion.stop());
  const { page, log } = await signedIn(companion);
  const e = companion.expect;
  await page.locator('#nav button[data-view="rally"] .count').filter({ hasText: `${n(e.formations)} formations` }).waitFor({ timeout: 30000 });

  const synced = page.waitForResponse((r) => r.url().endsWith('/api/sync'));
  await page.locator('#sync-button').click();
  const answer = await (await synced).json();
  assert.ok(answer.uploaded > 0, JSON.stringify(answer));
  // The time of the sync reads in local time, as every time on the page.
  await page.locator('#notices').filter({ hasText: `Synced to QUORVAN at ${await shown(page, Date.parse(answer.syncedAt))}.` }).waitFor();

  // The file the browser saves: the byte order mark, the header and one row per current formation.
  const download = page.waitForEvent('download');
  await page.locator('#export-button').click();
  const file = await download;
  assert.equal(file.suggestedFilename(), 'quorvan-formations.csv');
  const csv = readFileSync(await file.path(), 'utf8');
  assert.ok(csv.startsWith('\uFEFFObserved At,Player,UID,Server,Alliance,Squad,Power,'), csv.slice(0, 80));
  assert.equal(csv.trimEnd().split('\n').length, 1 + e.currentFormations);
  await page.locator('#notices').filter({ hasText: 'CSV export downloaded.' }).waitFor();

  // Every figure about formations names what it counts, and figures of the same thing agree:
  // the formations the capture saw, the squads listed (and exported), the trusted squad
  // peaks (what a sync uploads).
  const syncNotice = page.locator('#notices .notice', { hasText: /^Synced \d+/ }).first();
  await syncNotice.waitFor();
  const syncLine = await syncNotice.textContent();
  const navCount = await page.locator('#nav button[data-view="rally"] .count').textContent();
  const shownStats = Object.fromEntries(await stats(page));
  const figures = [
    ['navigation', navCount, `${n(e.formations)} formations seen`],
    ['card: formations seen', shownStats['Formations seen'], n(e.formations)],
    ['card: squads', shownStats['Squads (season)'], n(e.currentFormations)],
    ['rows listed', n(await body(page).locator('.formation').count()), n(e.currentFormations)],
    ['CSV records', n(csv.trimEnd().split('\n').length - 1), n(e.currentFormations)],
    ['card: trusted squad peaks', shownStats['Trusted squad peaks'], n(answer.uploaded)],
    ['sync message', syncLine.match(/^Synced (\d+ [a-z ]+?)(,| to QUORVAN)/)?.[1], `${answer.uploaded} trusted squad peaks`],
  ];
  assert.deepEqual(figures.map(([what, got]) => [what, got]), figures.map(([what, , want]) => [what, want]));

  await page.locator('#signout-button').click();
  await page.locator('#notices').filter({ hasText: 'Signed out. R4/R5 login is required to use the companion.' }).waitFor();
  assert.equal(log.requests.filter((r) => r.url.endsWith('/api/logout')).length, 1);
  await page.locator('#account-line').filter({ hasText: 'Passive observer · Sign in required' }).waitFor();
  await body(page).locator('.empty').filter({ hasText: 'Sign in with a verified R4/R5 QUORVAN account to unlock captured data.' }).waitFor();
  await page.screenshot({ path: path.join(SHOT_DIR, 'real-signed-out.png') });

  assert.deepEqual(log.outside, []);
  assert.deepEqual(log.pageErrors, []);
  assert.deepEqual(unexpectedConsoleErrors(log), []);
});

// The rally view asks for its squads a page of players at a time (the newest sighting first)
// and for the next page when its end scrolls into view: a session with more players than a
// page shows, page after page, exactly the squads of the whole list.
test('rally squads come a page of players at a time, the next when scrolled to, the same rows as the whole list', async (t) => {
  const companion = await replayedCompanion(['-seed', '5', '-players', '60', '-minutes', '12']);
  t.after(() => companion.stop());
  const e = companion.expect;
  const owners = [...new Set(e.peakPower.map((p) => p.ownerUid))];
  assert.ok(owners.length > 25, `the session must have more players than a page: ${owners.length}`);
  const { page, log } = await signedIn(companion);
  const asked = () => log.requests.filter((r) => r.url.endsWith('/api/list')).map((r) => JSON.parse(r.body));
  await body(page).locator('.group').first().waitFor({ timeout: 30000 });
  assert.equal(await body(page).locator('.group').count(), 25, 'the first page holds 25 players');
  assert.deepEqual(asked()[0], { list: 'formations', offset: 0, limit: 25, season: true });
  const more = body(page).locator('button.more[data-list="formations"]');
  assert.equal(await more.textContent(), `Show more players (25 of ${n(owners.length)})`);
  // Newest sighting first: each group's newest time is at or before the one above it.
  // A status that arrives meanwhile draws the view again, with a new button in the old one's
  // place (seen with the slower companion under Wine): the scroll is tried on the new one.
  for (let attempt = 1; ; attempt++) {
    try {
      await more.scrollIntoViewIfNeeded();
      break;
    } catch (e) {
      if (attempt === 3 || !/not attached/.test(e.message)) throw e;
    }
  }
  await page.waitForFunction((want) => document.querySelectorAll('#view-body .group').length === want, owners.length, { timeout: 30000 });
  assert.ok(asked().some((r) => r.list === 'formations' && r.offset === 25), 'the next page is asked for from where the first ended');
  assert.equal(await more.count(), 0, 'no "more" once every player is shown');
  const uids = (await body(page).locator('.group-head .small.muted').allTextContents()).map((s) => s.match(/^UID (\d+)/)[1]);
  assert.deepEqual([...uids].sort(), [...owners].sort(), 'every player once');
  assert.equal(await body(page).locator('.formation').count(), e.currentFormations);
  assert.deepEqual(await stats(page), [['Alliance observations', n(e.storedObservations)],
    ['Unique players (season)', n(owners.length)], ['Formations seen', n(e.formations)],
    ['Squads (season)', n(e.currentFormations)], ['Trusted squad peaks', n(e.peakPower.length)]]);
  const latest = await body(page).locator('.group').evaluateAll((gs) => gs.map((g) => g.dataset.newest));
  assert.deepEqual(latest, [...latest].sort().reverse(), 'groups newest first across pages');
  await page.screenshot({ path: path.join(SHOT_DIR, 'real-rally-pages.png') });

  // A page past the end or an unknown list is refused with its reason, not answered with everything.
  const refused = await page.evaluate(async (token) => Promise.all([
    { list: 'formations', offset: 1000, limit: 25 }, { list: 'everything' }, { list: 'events', limit: 5000 }, { list: 'vsWeeks', page: 2 },
  ].map(async (b) => { const r = await fetch('/api/list', { method: 'POST', headers: { 'X-QUORVAN-Token': token, 'Content-Type': 'application/json' }, body: JSON.stringify(b) }); return [r.status, await r.text()]; })),
  await page.evaluate(() => document.querySelector('meta[name="quorvan-token"]').content));
  assert.deepEqual(refused.map((r) => r[0]), [400, 400, 400, 400]);
  assert.match(refused[0][1], /^bad list request: offset 1000 is outside the list of \d+/);
  assert.match(refused[1][1], /^bad list request: unknown list "everything"/);
  assert.match(refused[2][1], /^bad list request: limit must be from 1 to 100/);
  assert.match(refused[3][1], /^bad list request: unknown field "page"/);
  // One member's weeks: a member on no board has none; a request that names no member as
  // text, or names it with what no uid holds, is refused with its reason.
  const memberAnswers = await page.evaluate(async (token) => Promise.all([
    '{"uid":"999999"}', '{}', '{"uid":5}', '{"uid":"../8001"}', 'not json',
  ].map(async (b) => { const r = await fetch('/api/trends/member', { method: 'POST', headers: { 'X-QUORVAN-Token': token, 'Content-Type': 'application/json' }, body: b }); return [r.status, await r.text()]; })),
  await page.evaluate(() => document.querySelector('meta[name="quorvan-token"]').content));
  assert.deepEqual(memberAnswers.map((r) => r[0]), [200, 400, 400, 400, 400]);
  assert.deepEqual(JSON.parse(memberAnswers[0][1]), { uid: '999999', vs: [], donations: [] });
  assert.match(memberAnswers[1][1], /^member trend: the request body must name a player's uid as text/);
  assert.match(memberAnswers[2][1], /^member trend: the request body must name a player's uid as text/);
  assert.match(memberAnswers[3][1], /^member trend: the uid may hold only letters, digits, '-' and '_'/);
  assert.match(memberAnswers[4][1], /^member trend: the request body must be a JSON object/);
  assert.deepEqual(log.pageErrors, []);
});
