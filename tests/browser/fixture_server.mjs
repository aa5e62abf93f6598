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

const ACCOUNT_KEYS = ['snapshot', 'canyon', 'desert', 'vsDays', 'vsWeeks', 'members', 'donations', 'league', 'trains',
  'trucks', 'power', 'skyshark', 'events', 'virus', 'initiatorVirus'];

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
        const doc = { ...state.status };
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
