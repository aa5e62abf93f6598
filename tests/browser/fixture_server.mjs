// A real HTTP server on 127.0.0.1 that serves the real page file with the companion's
// security headers and answers the local API with documents a test sets. It stands in for
// the companion where the companion does not serve an endpoint yet (the full status
// document with boards, capture control, logs, images).
import http from 'node:http';
import { readFileSync } from 'node:fs';

export const CSP = "default-src 'self'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'";

// A 1×1 PNG, served for avatars and drones (the browser only needs a valid image).
const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d49444154789c6360f8cf00000301010018dd8db00000000049454e44ae426082', 'hex');

const ACCOUNT_KEYS = ['snapshot', 'canyon', 'desert', 'vsDays', 'members', 'league', 'trains',
  'trucks', 'power', 'skyshark', 'virus', 'initiatorVirus'];

// A test sets the whole of a season's data in one document, as the companion once sent it;
// the fixture answers as the companion does now: the lists that grow with the season leave
// the status document (which keeps their counts) and come a page at a time from "/api/list".
const SOURCES = ['march', 'rally', 'truck', 'home', 'gather', 'scout'];
function rallyRows(snap, season) {
  const start = Date.parse(snap.seasonStartedAt || '');
  if (season && (snap.seasonObservations || []).length) return snap.seasonObservations;
  const rows = snap.observations || [];
  if (!season || Number.isNaN(start)) return rows;
  return rows.filter((o) => Date.parse(o.timestamp) >= start);
}
function rallySummary(rows) {
  const slots = [1, 2, 3, 4].map((slot) => {
    const c = Object.fromEntries(SOURCES.map((k) => [k, 0]));
    for (const o of rows.filter((r) => Number(r.squadSlot) === slot)) {
      const src = String(o.formationSource || '').toLowerCase();
      c[SOURCES.includes(src) ? src : 'march']++;
    }
    return c;
  });
  return { squads: rows.length, players: new Set(rows.map((o) => o.ownerUid || o.ownerName || '')).size, slots };
}
function statusWithoutLists(full) {
  const doc = { ...full };
  if (doc.snapshot && !doc.snapshot.rally) {
    const snap = { ...doc.snapshot };
    snap.rally = { all: rallySummary(snap.observations || []), season: rallySummary(rallyRows(snap, true)) };
    snap.trustedPeaks = (snap.observations || []).filter((o) => o.confirmedVerified === true && Number(o.confirmedPower) > 0).length;
    delete snap.observations;
    delete snap.seasonObservations;
    doc.snapshot = snap;
  }
  if (doc.bookkeeping && doc.vsWeeks && doc.bookkeeping.vsWeeks == null) doc.bookkeeping = { ...doc.bookkeeping, vsWeeks: Object.keys(doc.vsWeeks).length };
  delete doc.vsWeeks;
  delete doc.donations;
  delete doc.events;
  return doc;
}
// One page of a list of the full document, or null for a request the companion refuses.
export function listPage(full, request) {
  const { list, offset = 0, limit = 20, season = false } = request;
  let items, keys;
  if (list === 'vsWeeks' || list === 'donations') {
    const weeks = full[list] || {};
    keys = Object.keys(weeks).sort().reverse();
    items = keys.map((k) => weeks[k]);
  } else if (list === 'events') {
    items = (full.events || {}).results || [];
  } else if (list === 'formations') {
    const rows = rallyRows(full.snapshot || {}, season);
    const groups = new Map();
    for (const o of rows) {
      const k = o.ownerUid || o.ownerName || '';
      if (!groups.has(k)) groups.set(k, []);
      groups.get(k).push(o);
    }
    const newest = (g) => Math.max(...g.map((o) => Date.parse(o.timestamp) || 0));
    items = [...groups.values()].sort((a, b) => newest(b) - newest(a));
    if (offset > items.length || limit < 1 || limit > 100) return null;
    return { list, season, offset, limit, total: items.length, rows: rows.length, items: items.slice(offset, offset + limit).flat() };
  } else {
    return null;
  }
  if (offset > items.length || limit < 1 || limit > 100) return null;
  return { list, offset, limit, total: items.length, ...(keys ? { keys } : {}), items: items.slice(offset, offset + limit) };
}

export async function startFixture(pageFile, token = 'f'.repeat(48)) {
  const page = readFileSync(pageFile, 'utf8').replaceAll('__TOKEN__', token);
  const state = {
    status: {},
    answers: {},  // path → { status, body } or a function(body) returning one
    received: [], // every request: { method, path, headers, body }
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      state.received.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body });
      res.setHeader('Content-Security-Policy', CSP);
      res.setHeader('X-Content-Type-Options', 'nosniff');
      res.setHeader('Referrer-Policy', 'no-referrer');
      res.setHeader('Cache-Control', 'no-store');
      const text = (status, t) => { res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' }); res.end(t + '\n'); };
      if (url.pathname === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        return res.end(page);
      }
      if (url.pathname === '/api/status') {
        const doc = statusWithoutLists(state.status);
        if (url.searchParams.get('light') === '1') {
          delete doc.heroCatalog;
          // As the companion answers a light poll that names the account data it holds.
          if (doc.accountDataVersion && url.searchParams.get('have') === String(doc.accountDataVersion)) {
            for (const k of ACCOUNT_KEYS) delete doc[k];
            doc.accountDataUnchanged = true;
          }
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify(doc) + '\n');
      }
      if (url.pathname.startsWith('/hero/')) {
        res.writeHead(200, { 'Content-Type': 'image/svg+xml' });
        return res.end('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 160 160"><rect width="160" height="160" fill="#657082"/></svg>');
      }
      if (url.pathname.startsWith('/avatar/') || url.pathname.startsWith('/drone/')) {
        res.writeHead(200, { 'Content-Type': url.pathname.endsWith('.jpg') ? 'image/jpeg' : 'image/png' });
        return res.end(PNG);
      }
      if (url.pathname.startsWith('/api/')) {
        if (req.method !== 'POST' || req.headers['x-quorvan-token'] !== token) return text(403, 'forbidden');
        let answer = state.answers[url.pathname];
        if (!answer && url.pathname === '/api/list') {
          let request = {};
          try { request = JSON.parse(body); } catch { /* refused below */ }
          const page = listPage(state.status, request);
          answer = page ? { body: page } : { status: 400, body: 'bad list request' };
        }
        if (typeof answer === 'function') answer = answer(body);
        if (!answer) return text(501, 'not available in this build yet');
        if (answer.delayMs) {
          return setTimeout(() => { res.writeHead(answer.status || 200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(answer.body) + '\n'); }, answer.delayMs);
        }
        if ((answer.status || 200) >= 300) return text(answer.status, answer.body);
        res.writeHead(answer.status || 200, { 'Content-Type': answer.contentType || 'application/json' });
        return res.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body) + '\n');
      }
      text(404, '404 page not found');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    token,
    state,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
