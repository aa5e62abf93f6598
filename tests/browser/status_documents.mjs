// Status documents in the shape the companion's "/api/status" answers, filled with a small
// alliance's boards. Names chosen by other players carry markup, so that every view shows
// whether it sets data as text.
export const HOSTILE = '<img src=x onerror="window.__pwned=1">';
export const HOSTILE_SCRIPT = '<script>window.__pwned=2</script>';

const now = Date.now();
const iso = (ms) => new Date(ms).toISOString();
export function gameMonday(ms = now) {
  const d = new Date(ms - 2 * 3600e3);
  d.setUTCDate(d.getUTCDate() - ((d.getUTCDay() + 6) % 7));
  return d.toISOString().slice(0, 10);
}
export function gameWeekday(ms = now) { return ((new Date(ms - 2 * 3600e3).getUTCDay() + 6) % 7) + 1; }
const MONDAY = gameMonday();
const PREVIOUS_MONDAY = gameMonday(now - 7 * 86400e3);

export function baseStatus(extra = {}) {
  return {
    appName: 'QUORVAN Companion', mode: 'Local Testing', version: '0.2.0-beta.29', channel: 'beta',
    update: { current: '0.2.0-beta.29', channel: 'beta' },
    npcap: 'Installed', game: 'Not Running', gameCheckError: '', companionInstances: 1,
    capture: 'Stopped', captureReady: false, capturePhase: '', live: {}, active: false, stopping: false,
    message: 'Signed in as verified R4. Capture and export are unlocked.', error: '', rawPath: '',
    startedAt: '0001-01-01T00:00:00Z', packetTransmit: 'Absent',
    auth: { loggedIn: true, user: { id: 'officer-1', rank: 'R4', admin: false, allianceId: 'al-7',
      observer: { uid: '7001', server: '12', allianceId: 'al-7', allianceTag: 'ABC' } },
    expiresAt: iso(now + 86400e3), autoSync: false, lastSync: '' },
    setup: { complete: true, step: '', steps: [], done: ['welcome', 'login', 'disclaimer', 'npcap', 'enroll'] },
    ...extra,
  };
}

function hero(heroId, position, tier, level, stars, starProgress = 0) {
  return { heroId, level, tier, position, stars, starProgress };
}

function observation(i, o) {
  return {
    timestamp: iso(now - i * 600e3), command: 'world.march.push', relationship: 'own', allianceConfirmed: true,
    allianceId: 'al-7', allianceName: 'Ashen Covenant', allianceAbbr: 'ABC', allianceIcon: '3', playerServer: 12,
    ownerIcon: 'player_head_3', ownerIconVer: 2, uuid: 'm' + i, ...o,
  };
}

export function observations() {
  const lineup = [hero(40010, 1, 5, 120, 4, 3), hero(30002, 2, 4, 110, 3), hero(40013, 3, 5, 118, 5), hero(50017, 4, 3, 90, 2), hero(30004, 5, 4, 100, 1)];
  return [
    observation(1, { ownerUid: '7001', ownerName: 'Officer', ownerHqLevel: 30, squadSlot: 1, power: 2450000, marchTarget: 7, marchKind: 'rally_lead',
      heroes: lineup, droneLevel: 205, droneType: 2, dominatorPresent: true, dominatorLevel: 12, confirmedPower: 2450000, confirmedVerified: true }),
    observation(5, { ownerUid: '7001', ownerName: 'Officer', ownerHqLevel: 30, squadSlot: 1, power: 2300000, marchTarget: 1, marchKind: 'attack', heroes: lineup }),
    observation(9, { ownerUid: '7001', ownerName: 'Officer', squadSlot: 2, power: 1800000, marchTarget: 6, marchKind: 'rally_join',
      heroes: lineup.slice(0, 3), confirmedPower: 2100000, confirmedVerified: false, formationPreset: 2 }),
    observation(2, { ownerUid: '7002', ownerName: HOSTILE, ownerHqLevel: 28, squadSlot: 1, power: 50000, marchTarget: 1, heroes: lineup.slice(0, 2),
      allianceName: HOSTILE_SCRIPT, ownerIcon: '../../etc/passwd' }),
    observation(3, { ownerUid: '7003', ownerName: 'Marrow', ownerHqLevel: 27, squadSlot: 3, power: 1500000, marchTarget: 17, heroes: lineup.slice(1, 4) }),
  ];
}

export function fullStatus(extra = {}) {
  const day = (n, rows) => ({ day: n, rows, updatedAt: iso(now - (8 - n) * 3600e3) });
  const vsRows = (n) => [
    { uid: '7001', name: 'Officer', abbr: 'ABC', alName: 'Ashen Covenant', score: 900000 * n },
    { uid: '7002', name: HOSTILE, abbr: '[abc]', alName: 'Ashen Covenant', score: 700000 * n },
    { uid: '8001', name: 'Rival One', abbr: 'KRTO', alName: HOSTILE, score: 1200000 * n },
  ];
  const donationDay = (n) => ({ weekday: n, updatedAt: iso(now - 3600e3), rows: [
    { uid: '7001', name: 'Officer', dailyDonation: 100 * n, weeklyDonation: 300 * n },
    { uid: '7002', name: HOSTILE, dailyDonation: 50 * n, weeklyDonation: 900 },
  ] });
  const participants = [
    { uid: '7001', name: 'Officer', serverId: 12, apply: 1, group: 1, state: 1, power: 9000000, level: 30 },
    { uid: '7002', name: HOSTILE, serverId: 12, apply: 2, group: 2, state: 2, power: 7000000, level: 28 },
    { uid: '7003', name: 'Marrow', serverId: 12, apply: 0, group: 0, state: 0, power: 5000000, level: 27 },
  ];
  const obs = observations();
  return baseStatus({
    snapshot: {
      identity: { uid: '7001', name: 'Officer', server: 12, allianceId: 'al-7', allianceName: 'Ashen Covenant', allianceAbbr: 'ABC' },
      observationCount: 42, uniquePlayers: 3, formations: obs.length, observations: obs, seasonObservations: [],
      squadSources: {}, seasonStartedAt: '',
    },
    bookkeeping: { vsDays: 3, vsRows: 9, memberRows: 3, donationWeeks: 2, donationDays: 4, leagueWeeks: 1, leagueStandings: 2,
      trains: 1, truckBoard: 2, truckOwn: 1, powerRows: 2, skysharkRows: 2, eventResults: 2, canyonRows: 3, desertRows: 3,
      virusResistance: 5400, labLevel: 12, initiatorVirusCount: 1, gameWeekday: gameWeekday(), gameWeekdayName: '' },
    canyon: { configId: 501, battleDay: '2026-12-12', season: 4, teamAPeriod: 1, teamBPeriod: 2,
      slots: [{ period: 1, startAt: iso(now + 86400e3) }, { period: 2, startAt: iso(now + 90000e3) }], participants, updatedAt: iso(now - 60e3) },
    desert: { configId: 601, battleDay: '2026-12-13', season: 2, teamAPeriod: 1, teamBPeriod: 2, teamAOpenAt: iso(now + 86400e3),
      participants, updatedAt: iso(now - 60e3) },
    vsDays: { 1: day(1, vsRows(1)), 2: day(2, vsRows(2)) },
    vsWeeks: { [MONDAY]: { monday: MONDAY, days: { 1: day(1, vsRows(1)), 2: day(2, vsRows(2)), 3: day(3, vsRows(3)) } },
      [PREVIOUS_MONDAY]: { monday: PREVIOUS_MONDAY, days: { 1: day(1, vsRows(4)) } } },
    members: { allianceId: 'al-7', updatedAt: iso(now - 120e3), rows: [
      { uid: '7001', name: 'Officer', dailyDonation: 300, weeklyDonation: 900, power: 9000000, kills: 12000, hqLevel: 30, allianceRank: 4, professionCode: 2, professionLevel: 5 },
      { uid: '7002', name: HOSTILE, dailyDonation: 100, weeklyDonation: 400, power: 7000000, kills: 800, hqLevel: 28, allianceRank: 3 },
      { uid: '7003', name: 'Marrow', dailyDonation: 0, weeklyDonation: 0, power: 5000000, hqLevel: 27, allianceRank: 1 },
    ] },
    donations: { [MONDAY]: { monday: MONDAY, days: { 1: donationDay(1), 2: donationDay(2) } },
      [PREVIOUS_MONDAY]: { monday: PREVIOUS_MONDAY, days: { 1: donationDay(3), 5: donationDay(5) } } },
    league: { weeks: [{ week: 3, pairings: [[{ abbr: 'ABC', score: 3 }, { abbr: HOSTILE, score: 2 }]] }],
      standings: { rows: [{ abbr: 'ABC', name: 'Ashen Covenant', serverId: 12, position: 1, results: ['W', 'W', 'L'] },
        { abbr: 'KRT0', name: HOSTILE, serverId: 14, position: 2, results: ['L'] }] },
      opponent: { abbr: 'KRT0', name: HOSTILE, server: 14, power: 880000000 } },
    trains: { trains: [{ ownerUid: '7001', ownerName: 'Officer', vipName: HOSTILE, buyFlag: 1, sendTime: now - 3600e3 }], updatedAt: iso(now) },
    trucks: { board: [{ ownerUid: '8001', ownerName: HOSTILE, abbr: 'KRT0', serverId: 14, level: 5, type: 2, buyFlag: 0, completeness: 80, sendTime: now, arriveTime: now + 3600e3 },
      { ownerUid: '8002', ownerName: 'Carter', abbr: 'ZZZ', serverId: 15, level: 3, type: 1, sendTime: now }],
    own: [{ ownerUid: '7001', ownerName: 'Officer', abbr: 'ABC', serverId: 12, level: 6, type: 3, own: true, sendTime: now }],
    dailySendCount: 2, dailyRobCount: 1, updatedAt: iso(now) },
    power: { serverId: 12, source: 'al.search', updatedAt: iso(now), rows: [
      { position: 1, abbr: 'KRT0', name: HOSTILE, power: 990000000, members: 98, server: 14 },
      { position: 2, abbr: 'ABC', name: 'Ashen Covenant', power: 880000000, members: 95, server: 12 }] },
    skyshark: { updatedAt: iso(now), rows: [{ rank: 1, uid: '7001', name: 'Officer', damage: 120000000 }, { rank: 2, uid: '7002', name: HOSTILE, damage: 90000000 }] },
    events: { results: [
      { mailUid: 'mail-1', kind: 'desert_storm', sentAt: Math.floor((now - 86400e3) / 1000), taskForce: 'A', won: true, seasonId: 2,
        alliances: [{ abbr: 'ABC', name: 'Ashen Covenant', serverId: 12, score: 15000, role: 1 }, { abbr: 'KRT0', name: HOSTILE, serverId: 14, score: 9000, role: 2 }],
        mvps: [{ category: 'MVP', name: HOSTILE, score: 4000 }],
        rows: [{ rank: 1, uid: '7001', name: 'Officer', score: 4000, battle: 3000, assist: 500, strategy: 500, mvp: true }, { rank: 2, uid: '7002', name: HOSTILE, score: 2000 }] },
      { mailUid: 'mail-2', kind: 'canyon_storm', sentAt: now - 2 * 86400e3, taskForce: 'B', won: false,
        alliances: [{ abbr: 'ABC', score: 100 }, { abbr: 'XYZ', score: 200 }], rows: [] },
    ] },
    virus: { uid: '7001', virusResistance: 5400, labLevel: 12, brightnessLevel: 3, source: 'virus.info', updatedAt: iso(now - 60e3) },
    initiatorVirus: [{ uid: '7002', name: HOSTILE, virusResistance: 4800, updatedAt: iso(now - 3 * 86400e3) }],
    captureDevices: { devices: [{ name: 'eth0', description: '', addresses: ['10.0.0.2'] }, { name: 'wg0', description: HOSTILE, addresses: [] }],
      inUse: 'eth0', reason: 'route', saved: '' },
    heroCatalog: { 40010: { id: 40010, name: 'Valka Stormborn', class: 'tank' }, 30002: { id: 30002, name: HOSTILE, class: 'tank' },
      40013: { id: 40013, name: 'Oren Flint', class: 'missile' } },
    ...extra,
  });
}

export const LOGS = {
  rows: [
    { timestamp: iso(now - 60e3), name: 'Officer', uid: '7001', marchTarget: 7, marchTargetLabel: '7: RALLY_FOR_BOSS', status: 1, power: 2450000,
      squadSlot: 1, command: 'world.march.push', f9: 3, f10: 0, formationSource: 'rally', marchKind: 'rally_lead', trustTier: 3 },
    { timestamp: iso(now - 120e3), name: HOSTILE, uid: '7002', marchTarget: 1, status: 2, power: 50000, squadSlot: 0,
      command: HOSTILE_SCRIPT, formationSource: 'march', marchKind: 'attack', trustTier: 0 },
  ],
  totalMatch: 2, scanned: 40, limit: 250,
};
