'use strict';
// How the page looks: layout at the window sizes the launcher uses, motion,
// the image files, and screenshots for people to look at.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.js');

const MIB = 1048576;
const IMAGES = path.resolve(__dirname, '..', '..', 'src', 'ui', 'images');

const BUSY_DOWNLOAD = h.idle_record({
  stage: 'downloading', operation: 'downloading', file: 'System/Interface.u',
  destination: 'C:\\Games\\Kestrova\\HighFive\\System\\Interface.u',
  fileTotalBytes: 46 * MIB, fileCompletedBytes: 20 * MIB, totalFiles: 5120, checkedFiles: 5120,
  totalBytes: 700 * MIB, completedBytes: 270 * MIB, pendingFiles: 14, completedFiles: 5,
  recentActions: [
    { operation: 'copied', file: 'System/L2.exe', destination: 'C:\\Games\\Kestrova\\HighFive\\System\\L2.exe' },
    { operation: 'replaced', file: 'System/Interface.xdat', destination: 'C:\\Games\\Kestrova\\HighFive\\System\\Interface.xdat' }
  ]
});

describe('page look', () => {
  const env = h.page_environment();
  const finish = env.finish;


  // Everything the window must show fits in it, without sideways scrolling.
  async function check_layout(page, label) {
    const report = await page.evaluate(() => {
      const view = { width: window.innerWidth, height: window.innerHeight };
      const outside = [];
      for (const selector of ['.wordmark', '.lang-switch', '.account-button', '.play-button', '.check-button',
        '.folder-line', '.status-line', '.transfer', '.profile-button']) {
        const node = document.querySelector(selector);
        if (!node || node.closest('[hidden]')) continue;
        const r = node.getBoundingClientRect();
        if (r.left < 0 || r.top < 0 || r.right > view.width + 0.5 || r.bottom > view.height + 0.5 || r.width === 0) {
          outside.push(`${selector} ${Math.round(r.left)},${Math.round(r.top)},${Math.round(r.right)},${Math.round(r.bottom)}`);
        }
      }
      // The main controls are not covered by anything else.
      const covered = [];
      for (const selector of ['.check-button', '.install-button', '.play-button', '.account-button', '.lang-switch', '.bottom-settings']) {
        const node = document.querySelector(selector);
        const r = node.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!hit || !node.contains(hit)) covered.push(selector);
      }
      const play = document.querySelector('.play-button').getBoundingClientRect();
      const transfer = document.querySelector('.transfer').getBoundingClientRect();
      const overlap = !(play.right <= transfer.left || transfer.right <= play.left || play.bottom <= transfer.top || transfer.bottom <= play.top);
      return {
        sideways: document.documentElement.scrollWidth > view.width,
        outside,
        covered,
        overlap
      };
    });
    assert.equal(report.sideways, false, `${label}: sideways scrolling`);
    assert.deepEqual(report.outside, [], `${label}: controls outside the window`);
    assert.deepEqual(report.covered, [], `${label}: controls hidden under others`);
    assert.equal(report.overlap, false, `${label}: play button over the transfer panel`);
  }

  it('fits both window sizes in both languages, and writes the screenshots', async () => {
    const opened = await h.open_page(env.browser, env.server.url, {
      answers: {
        check_update: { hold: true },
        get_update_status: { value: BUSY_DOWNLOAD },
        get_launch_status: { value: h.launch_status(1) }
      }
    });
    const { page } = opened;
    await page.click('.check-button');
    await page.clock.runFor(400);
    await h.expect_text(page, '.transfer-label', 'Downloading the update');

    const written = [];
    // The page's own size, its minimum, and what is left of it where the window
    // is clamped to a small work area: 1366x768, and 1920x1080 at 150 %.
    for (const [width, height] of [[1320, 900], [900, 740], [1350, 689], [1264, 641]]) {
      await page.setViewportSize({ width, height });
      for (const language of ['en', 'hu']) {
        await page.click(`.lang-button[lang="${language}"]`);
        await h.expect_text(page, '.play-label', language === 'en' ? 'SECOND CLIENT' : 'MÁSODIK KLIENS');
        await check_layout(page, `${width}x${height} ${language}`);
        written.push(await h.screenshot(page, `launcher-${width}x${height}-${language}.png`));
      }
    }
    for (const file of written) {
      const head = fs.readFileSync(file).subarray(0, 8);
      assert.deepEqual([...head], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], file);
    }
    await finish(opened);
  });

  it('never covers or moves the main buttons and server lights; disabled controls look disabled', async () => {
    const MAIN = ['.check-button', '.install-button', '.play-button', '.bottom-settings', '.topbar .icon-button',
      '.account-button', '.lang-switch', '[data-server="login"] .server-light', '[data-server="game"] .server-light'];
    const places = (page) => page.evaluate((selectors) => selectors.map((selector) => {
      const node = document.querySelector(selector);
      const r = node.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { selector, box: [r.left, r.top, r.width, r.height].map(Math.round).join(','), covered: !hit || !(node === hit || node.contains(hit)) };
    }), MAIN);
    for (const [width, height] of [[900, 740], [1320, 900]]) {
      for (const language of ['en', 'hu']) {
        const label = `${width}x${height} ${language}`;
        const opened = await h.open_page(env.browser, env.server.url, {
          viewport: { width, height },
          storage: { 'kestrova.launcher.language': language },
          answers: {
            get_launch_status: { value: h.launch_status(1) },
            launch_game: { error: 'error sending request for url (https://updates.example/updater/h5/manifest.json): Connection refused' }
          }
        });
        const { page } = opened;
        await page.evaluate(() => document.fonts.ready);
        const before = await places(page);
        assert.deepEqual(before.filter((p) => p.covered), [], `${label}: covered with nothing shown`);

        // The release banner, the self-update banner and an error with its details open.
        await h.set_answer(page, 'get_client_release_status', { value: { configured: true, required: true } });
        await h.set_answer(page, 'get_launcher_update_status', { value: { stage: 'downloading', version: '0.5.0', message: '' } });
        await page.clock.runFor(120000);
        await page.locator('.release-banner').waitFor({ state: 'visible' });
        await page.locator('.self-update').waitFor({ state: 'visible' });
        await page.click('.play-button');
        await page.locator('.notice-explain').waitFor({ state: 'visible' });
        await page.click('.notice-details summary');
        const after = await places(page);
        assert.deepEqual(after.filter((p) => p.covered).map((p) => p.selector), [], `${label}: covered`);
        assert.deepEqual(after.map((p) => p.box), before.map((p) => p.box), `${label}: moved`);
        // Neither overlay lies over the other.
        const overlap = await page.evaluate(() => {
          const a = document.querySelector('.notice').getBoundingClientRect();
          const b = document.querySelector('.self-update').getBoundingClientRect();
          return !(a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top);
        });
        assert.equal(overlap, false, `${label}: notice over the self-update banner`);
        if (width === 900) await h.screenshot(page, `launcher-error-900x740-${language}.png`);
        await finish(opened);
      }
    }

    // While a job runs the held-back controls look disabled and say why.
    const opened = await h.open_page(env.browser, env.server.url, { answers: { check_update: { hold: true } } });
    const { page } = opened;
    await page.click('.check-button');
    await page.waitForSelector('.bottom-settings:disabled');
    const looks = await page.evaluate(() => ['.topbar .icon-button', '.bottom-settings', '.install-button', '.check-button'].map((selector) => {
      const node = document.querySelector(selector);
      return [selector, node.disabled, Number(getComputedStyle(node).opacity) <= 0.5, getComputedStyle(node).cursor, node.title];
    }));
    for (const [selector, disabled, faded, cursor, title] of looks) {
      assert.equal(disabled, true, selector);
      assert.equal(faded, true, `${selector} looks usable`);
      assert.equal(cursor, 'not-allowed', selector);
      assert.equal(title, 'Available when the current operation has finished.', selector);
    }
    await finish(opened);
  });

  it('writes screenshots of the job states and notices in both languages at 900x740', async () => {
    const READY = Object.assign({}, BUSY_DOWNLOAD, {
      stage: 'ready', operation: 'complete', completedBytes: 700 * MIB, completedFiles: 14, fileCompletedBytes: 46 * MIB
    });
    const failed = (message) => Object.assign({}, BUSY_DOWNLOAD, { stage: 'error', message });
    // Each state: what the job ends with, and how the page reaches it.
    const states = [
      ['paused', null],
      ['cancelled', { record: failed('A frissítés megszakítva.'), error: 'A frissítés megszakítva.' }],
      ['failed', { record: failed('A letöltés váratlanul leállt: No space left on device (os error 28)'),
        error: 'A letöltés váratlanul leállt: No space left on device (os error 28)' }],
      ['finished', { record: READY, value: { installDir: h.INSTALL_DIR, stage: 'ready' } }]
    ];
    for (const language of ['en', 'hu']) {
      for (const [name, end] of states) {
        const opened = await h.open_page(env.browser, env.server.url, {
          viewport: { width: 900, height: 740 },
          storage: { 'kestrova.launcher.language': language },
          answers: { check_update: { hold: true }, get_update_status: { value: BUSY_DOWNLOAD } }
        });
        const { page } = opened;
        await page.click('.check-button');
        await page.clock.runFor(400);
        await page.locator('.transfer').waitFor({ state: 'visible' });
        if (end === null) {
          await page.click('.pause-button');
          await page.waitForSelector('.transfer[data-state="paused"]');
        } else {
          await h.set_answer(page, 'get_update_status', { value: end.record });
          await page.clock.runFor(95000);
          await h.settle(page, 'check_update', end.error ? { error: end.error } : { value: end.value });
          await page.waitForSelector(`.transfer[data-state="${name === 'finished' ? 'ready' : name === 'failed' ? 'error' : name}"]`);
          await page.locator('.notice').waitFor({ state: 'visible' });
        }
        await h.screenshot(page, `launcher-${name}-900x740-${language}.png`);
        await finish(opened);
      }

      const rolled = await h.open_page(env.browser, env.server.url, {
        viewport: { width: 900, height: 740 },
        storage: { 'kestrova.launcher.language': language },
        answers: { get_launcher_update_status: { value: { stage: 'rollback', version: '0.5.0', message: '' } } }
      });
      await rolled.page.locator('.notice').waitFor({ state: 'visible' });
      await h.screenshot(rolled.page, `launcher-rejected-release-900x740-${language}.png`);
      await finish(rolled);
    }
  });

  it('keeps the settings dialog inside small windows', async () => {
    const opened = await h.open_page(env.browser, env.server.url, { answers: {}, viewport: { width: 900, height: 740 } });
    const { page } = opened;
    await page.click('.lang-button[lang="hu"]');
    await page.click('.install-button');
    await h.expect_text(page, '.settings-dialog .dialog-title', 'Launcher-beállítások');
    const box = await page.locator('.settings-dialog').boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 740 && box.x >= 0 && box.x + box.width <= 900, JSON.stringify(box));
    assert.equal(await page.locator('.save-button').isVisible(), true);
    await h.screenshot(page, 'launcher-settings-900x740-hu.png');

    // Narrow windows stack into one column.
    await page.keyboard.press('Escape');
    await page.setViewportSize({ width: 640, height: 800 });
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(sideways, false);
    await finish(opened);
  });

  it('lets the mist drift while someone is at the window, settles it when idle or hidden, and keeps it still for reduced motion', async () => {
    const moving = await h.open_page(env.browser, env.server.url, { reducedMotion: 'no-preference' });
    const mist = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.scene-mist')).map((node) => {
      const style = getComputedStyle(node);
      return [style.animationName, style.animationDuration, style.animationIterationCount, style.animationDirection, style.animationPlayState];
    }));
    assert.deepEqual(await mist(moving.page), [
      ['mist-drift-a', '22s', 'infinite', 'alternate', 'running'],
      ['mist-drift-b', '31s', 'infinite', 'alternate', 'running']
    ]);
    // Nobody at the window: once the page has settled nothing runs, so an idle
    // launcher costs no processor time. Any input brings the drift back.
    const running = (page) => page.evaluate(() => document.getAnimations()
      .filter((a) => a.playState === 'running').map((a) => a.animationName || a.constructor.name));
    await moving.page.clock.runFor(5000);
    await moving.page.mouse.move(200, 200);
    await moving.page.clock.runFor(12000);
    assert.deepEqual((await mist(moving.page)).map((m) => m[4]), ['running', 'running'], 'input keeps it drifting');
    await moving.page.clock.runFor(4000);
    assert.deepEqual((await mist(moving.page)).map((m) => m[4]), ['paused', 'paused'], 'settled');
    assert.deepEqual(await running(moving.page), []);
    await moving.page.keyboard.press('Shift');
    assert.deepEqual((await mist(moving.page)).map((m) => m[4]), ['running', 'running'], 'a key wakes it');

    await moving.page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.deepEqual((await mist(moving.page)).map((m) => m[4]), ['paused', 'paused']);
    await finish(moving);

    const still = await h.open_page(env.browser, env.server.url, { reducedMotion: 'reduce' });
    assert.deepEqual((await mist(still.page)).map((m) => m[0]), ['none', 'none']);
    await finish(still);
  });

  it('loads every image it ships, and the images fetch nothing themselves', async () => {
    const files = fs.readdirSync(IMAGES).sort();
    assert.equal(files.length, 10);
    for (const file of files) {
      assert.match(file, /^[a-z0-9-]+\.svg$/);
      const svg = fs.readFileSync(path.join(IMAGES, file), 'utf8');
      assert.match(svg, /^<svg [^>]*xmlns="http:\/\/www\.w3\.org\/2000\/svg"/, file);
      const references = svg.replace(/xmlns(:\w+)?="[^"]*"/g, '').match(/(?:href|src)\s*=\s*"(?!#)[^"]*"|url\((?!#)[^)]*\)|@import/g);
      assert.equal(references, null, `${file} refers outside itself`);
    }

    const opened = await h.open_page(env.browser, env.server.url, { answers: {} });
    const { page } = opened;
    // Open the dialogs so that every icon is in use.
    await page.click('.install-button');
    await h.expect_text(page, '.settings-dialog .dialog-title', 'Launcher settings');
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => Array.from(document.images).every((img) => img.complete));
    const broken = await page.evaluate(() => Array.from(document.images).filter((img) => img.naturalWidth === 0).map((img) => img.src));
    assert.deepEqual(broken, []);
    const fetched = new Set(env.server.requests.filter((p) => p.startsWith('/images/')).map((p) => p.slice('/images/'.length)));
    assert.deepEqual([...fetched].sort(), files);
    await finish(opened);
  });
});
