// What every part of the page shares: the API address, requests, and the
// status line of an action.

export const $ = (id) => document.getElementById(id);

export function apiBase() {
  const raw = $('api').value.trim().replace(/\/+$/, '');
  if (!/^https?:\/\/[^/]+$/.test(raw)) throw new Error(`API address must look like http://host:port, not ${JSON.stringify(raw)}`);
  return raw;
}

// Thrown when no answer came at all; the message says what to check.
export class NoAnswer extends Error {}

export async function request(method, path, body) {
  const url = apiBase() + path;
  const init = { method };
  if (body !== undefined) {
    init.body = body;
    init.headers = { 'Content-Type': 'application/json' };
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    throw new NoAnswer(`${method} ${url}: no answer (service down, or blocked by the browser: ${e.message}). ` +
      'Check the API address and that pm-server runs, then try again.');
  }
  return { res, text: await res.text() };
}

// Runs one action for a status line. The status element carries data-state
// (busy, ok, error) and data-runs (finished runs), for people and for tests.
export async function action(statusEl, fn) {
  statusEl.dataset.state = 'busy';
  statusEl.textContent = 'working…';
  try {
    const msg = await fn();
    statusEl.dataset.state = 'ok';
    statusEl.textContent = msg || 'done';
  } catch (e) {
    statusEl.dataset.state = 'error';
    statusEl.textContent = e.message;
  } finally {
    statusEl.dataset.runs = String(Number(statusEl.dataset.runs || 0) + 1);
  }
}

export function seqText(v) {
  return typeof v === 'bigint' || typeof v === 'number' ? String(v) : '';
}
