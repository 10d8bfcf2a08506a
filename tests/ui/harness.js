'use strict';
// Shared pieces of the page's browser tests: a server for the page as the
// window serves it (src/ui with the joined script) with the launcher's
// Content-Security-Policy, Debian's Chromium driven by playwright-core, and a
// scripted stand-in for the native command handler.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { before, after } = require('node:test');
const http = require('node:http');
const path = require('node:path');
const { join } = require('./page_script.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const PAGE_ROOT = path.join(REPO_ROOT, 'src', 'ui');
const ARTIFACTS = path.resolve(REPO_ROOT, process.env.KESTROVA_UI_ARTIFACTS || path.join('build', 'ui-artifacts'));
const CHROMIUM = process.env.KESTROVA_CHROMIUM || '/usr/bin/chromium';

// The policy the window host serves the page with; images only from the page's
// own origin here.
const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self'",
  "connect-src 'none'",
  "object-src 'none'",
  "base-uri 'self'",
  "form-action 'none'"
].join('; ');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml'
};

// What the window serves besides the files of src/ui: the joined script in
// place of its modules and their list.
const SOURCE_ONLY = /^(modules\/|modules\.txt$)/;

/** Serves the page on 127.0.0.1 as the window does; resolves with { url, requests, close }. */
function start_server() {
  const requests = [];
  const script = Buffer.from(join(), 'utf8');
  const server = http.createServer((req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    requests.push(pathname);
    const relative = pathname === '/' ? 'index.html' : pathname.replace(/^\/+/, '');
    const file = path.resolve(PAGE_ROOT, relative);
    const inside = file.startsWith(PAGE_ROOT + path.sep) && !SOURCE_ONLY.test(relative);
    const joined = req.method === 'GET' && relative === 'app.js';
    if (!joined && (req.method !== 'GET' || !inside || !fs.existsSync(file) || !fs.statSync(file).isFile())) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store'
    });
    res.end(joined ? script : fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        requests,
        close: () => new Promise((done) => server.close(done))
      });
    });
  });
}

async function launch_browser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`No Chromium at ${CHROMIUM}: install Debian's chromium package (scripts/setup.sh) or set KESTROVA_CHROMIUM`);
  }
  const { chromium } = require('playwright-core');
  // playwright-core runs the browser with a fresh profile folder of its own
  // (it refuses --user-data-dir in args for that reason).
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync'
    ]
  });
}

const SERVER_UP = {
  checkedAt: 1760000000000,
  game: { latencyMs: 21, port: 7777, reachable: true },
  host: '127.0.0.1',
  kind: 'tcp-reachability',
  login: { latencyMs: 18, port: 2106, reachable: true },
  projectId: 'h5'
};

const INSTALL_DIR = 'C:\\Games\\Kestrova\\HighFive';

function idle_record(extra) {
  return Object.assign({
    stage: '', file: '', destination: '', operation: '', fileTotalBytes: 0, fileCompletedBytes: 0,
    totalFiles: 0, checkedFiles: 0, recentActions: [], totalBytes: 0, completedBytes: 0,
    pendingFiles: 0, completedFiles: 0, version: '', message: ''
  }, extra);
}

function launch_status(running) {
  return {
    canLaunch: running < 3, hudState: 'prepared', instances: [], localTest: false,
    maxClients: 3, runningClients: running, serverLimitEnforced: false
  };
}

/** Answers of a healthy launcher with an installed client and nothing to do. */
function default_answers() {
  return {
    get_ui_config: { value: { concurrency: 4, mode: 'native-local', project: 'h5', rateLimit: 0 } },
    get_install_dir: { value: INSTALL_DIR },
    launcher_ready: { value: true },
    get_launcher_update_status: { value: { stage: 'current', version: '0.4.5', message: 'native-only message' } },
    get_launch_status: { value: launch_status(0) },
    get_server_status: { value: SERVER_UP },
    get_client_release_status: { value: { configured: true, required: false, version: '2026.11' } },
    get_update_status: { value: idle_record() },
    get_game_options: { value: { language: 'en', lowDetail: false, windowed: true } },
    get_discord_presence: {
      value: { applicationName: 'Kestrova', configured: true, enabled: true, mode: 'local-ipc', reason: 'ready', shareCharacter: false }
    },
    set_project: { value: true },
    set_install_dir: { value: INSTALL_DIR },
    set_concurrency: { value: true },
    set_rate_limit: { value: true },
    set_game_options: { value: { language: 'en', lowDetail: false, windowed: true } },
    set_discord_presence: { value: { enabled: true, shareCharacter: false } },
    check_update: { value: { downloadedFiles: 0, installDir: INSTALL_DIR, stage: 'ready', version: '2026.11' } },
    launch_game: { value: { installDir: INSTALL_DIR, slot: 1, stage: 'launched' } },
    pause_update: { value: { paused: true } },
    cancel_update: { value: true },
    pick_install_dir: { value: null },
    open_master_account: { value: { mode: 'system-browser', opened: true, url: 'https://kestrova.example/#/account' } },
    apply_launcher_update: { hold: true }
  };
}

// Runs in the page before its script: the native side as the window host
// provides it, WebKit's script message handler (host "webkit") or WebView2's
// message channel (host "webview2"). Each answer is { value }, { error } or
// { hold } (the call waits until the test settles it through
// window.__bridge.settle). Events sent with window.__bridge.send_event reach
// the page the way the host sends them.
function install_bridge([answers, host]) {
  const bridge = { answers, calls: [], held: [], events: [] };
  bridge.settle = (command, outcome) => {
    const waiting = bridge.held.filter((h) => h.command === command);
    bridge.held = bridge.held.filter((h) => h.command !== command);
    waiting.forEach((h) => (outcome && 'error' in outcome ? h.reject(outcome.error) : h.resolve(outcome ? outcome.value : null)));
    return waiting.length;
  };
  // One command's answer as a promise, whichever host carries it.
  const answer = (message) => {
    bridge.calls.push(JSON.parse(JSON.stringify({ command: message.command, args: message.args })));
    const scripted = bridge.answers[message.command];
    if (!scripted) return Promise.reject(`${message.command}: no scripted answer`);
    if (scripted.hold) return new Promise((resolve, reject) => bridge.held.push({ command: message.command, resolve, reject }));
    if ('error' in scripted) return Promise.reject(scripted.error);
    return Promise.resolve(JSON.parse(JSON.stringify(scripted.value)));
  };
  window.__bridge = bridge;
  if (host === 'webview2') {
    // WebView2: postMessage is one-way; the host answers with a message of
    // the call's id. Data arrives as a copy, after the sender's turn ends.
    const listeners = [];
    const deliver = (data) => {
      const copy = JSON.parse(JSON.stringify(data));
      queueMicrotask(() => listeners.forEach((listener) => listener({ data: copy })));
    };
    bridge.send_event = (name, payload) => deliver({ kind: 'event', name, payload });
    window.chrome = {
      webview: {
        postMessage(message) {
          const copy = JSON.parse(JSON.stringify(message));
          if (typeof copy.id !== 'number') throw new Error('a call without an id');
          answer(copy).then(
            (value) => deliver({ kind: 'reply', id: copy.id, value }),
            (error) => deliver({ kind: 'reply', id: copy.id, error: String(error) })
          );
        },
        addEventListener(type, listener) {
          if (type === 'message') listeners.push(listener);
        },
        removeEventListener(type, listener) {
          const at = listeners.indexOf(listener);
          if (at >= 0) listeners.splice(at, 1);
        }
      }
    };
    return;
  }
  bridge.send_event = (name, payload) => window.__kestrovaEvent(name, payload);
  window.webkit = { messageHandlers: { launcher_command: { postMessage: answer } } };
}

const START = Date.UTC(2026, 10, 20, 18, 0, 0);

/**
 * Opens the page in a fresh context. `answers` (merged over the defaults)
 * installs the scripted native handler (`host`: "webkit", the default, or
 * "webview2"); without it the page runs on its preview stub. The page's
 * timers run on a paused fake clock: tests move time with page.clock.runFor.
 */
async function open_page(browser, baseUrl, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1320, height: 900 },
    reducedMotion: options.reducedMotion || 'reduce'
  });
  const page = await context.newPage();
  const problems = [];
  const outside = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(baseUrl + '/')) return route.continue();
    outside.push(url);
    return route.abort();
  });
  if (options.storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      Object.entries(items).forEach(([k, v]) => localStorage.setItem(k, v));
    }, options.storage);
  }
  if (options.answers) {
    await page.addInitScript(install_bridge, [Object.assign(default_answers(), options.answers), options.host || 'webkit']);
  }
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 60000);
  await page.goto(baseUrl + '/', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('#app[data-ready="true"]', { state: 'attached' });
  return { context, page, problems, outside };
}

async function calls(page, command) {
  const all = await page.evaluate(() => window.__bridge.calls);
  return command ? all.filter((c) => c.command === command) : all;
}

async function set_answer(page, command, answer) {
  await page.evaluate(([name, value]) => { window.__bridge.answers[name] = value; }, [command, answer]);
}

async function settle(page, command, outcome) {
  return page.evaluate(([name, value]) => window.__bridge.settle(name, value), [command, outcome]);
}

async function text(page, selector) {
  return page.locator(selector).evaluate((node) => node.textContent);
}

/** Waits until the element (first match) is not hidden and its whole text is `expected`. */
async function expect_text(page, selector, expected) {
  try {
    await page.waitForFunction(([sel, want]) => {
      const node = document.querySelector(sel);
      return node !== null && node.closest('[hidden]') === null && node.textContent.trim() === want;
    }, [selector, expected], { timeout: 10000 });
  } catch (error) {
    const shown = await page.evaluate((sel) => {
      const node = document.querySelector(sel);
      return node ? `"${node.textContent}"${node.closest('[hidden]') ? ' (hidden)' : ''}` : 'no such element';
    }, selector);
    throw new Error(`${selector}: expected "${expected}", the page shows ${shown}`);
  }
}

async function expect_hidden(page, selector) {
  await page.locator(selector).first().waitFor({ state: 'hidden', timeout: 10000 });
}

/** Waits until `command` was sent `count` times in all. */
async function expect_calls(page, command, count) {
  try {
    await page.waitForFunction(([name, n]) => window.__bridge.calls.filter((c) => c.command === name).length >= n, [command, count], { timeout: 10000 });
  } catch (error) {
    throw new Error(`${command}: expected ${count} calls, got ${(await calls(page, command)).length}`);
  }
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file, animations: 'disabled' });
  return file;
}

// Starts the static server and the browser once for the enclosing describe
// block and closes both after it. `finish` checks an opened page for console
// errors and requests outside the served origin, then closes it.
function page_environment() {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await start_server();
    env.browser = await launch_browser();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) await env.server.close();
  });
  env.finish = async (opened) => {
    assert.deepEqual(opened.problems, [], 'console errors');
    assert.deepEqual(opened.outside, [], 'requests outside the page origin');
    await opened.context.close();
  };
  return env;
}

module.exports = {
  ARTIFACTS,
  expect_calls,
  expect_hidden,
  expect_text,
  INSTALL_DIR,
  calls,
  default_answers,
  idle_record,
  launch_browser,
  launch_status,
  open_page,
  page_environment,
  screenshot,
  set_answer,
  settle,
  start_server,
  text
};
