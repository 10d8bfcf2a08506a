'use strict';
// The page in a plain browser: no native handler, answers from the preview stub.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');

describe('page on the preview stub', () => {
  const env = h.page_environment();
  const finish = env.finish;


  it('shows the launcher in English, then in Hungarian, and keeps the choice', async () => {
    const opened = await h.open_page(env.browser, env.server.url);
    const { page } = opened;

    assert.equal(await page.title(), 'Kestrova Launcher');
    assert.equal(await page.locator('meta[name="theme-color"]').getAttribute('content'), '#101515');
    assert.equal(await page.locator('#app').count(), 1);
    assert.equal(await page.locator('script').count(), 1);
    assert.equal(await page.locator('link[rel="stylesheet"]').count(), 1);

    const english = {
      '.tagline': 'KESTROVA / HIGH FIVE',
      '.hero-title': 'High Five',
      '.check-button': 'Check client',
      '.install-button': 'Installation settings',
      '.play-label': 'PLAY',
      '.rail-label': 'Chronicles',
      '.account-label': 'My account',
      '.folder-text': 'Choose an installation folder',
      '.dualbox': '1+2 dualbox · client status in the desktop launcher',
      '.status-line': 'Updates are checked automatically before launch.',
      '[data-server="login"] .server-word': 'Unknown'
    };
    for (const [selector, value] of Object.entries(english)) await h.expect_text(page, selector, value);
    assert.equal(await page.getAttribute('[data-server="game"]', 'title'), 'Server status is shown in the desktop launcher.');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    // The stub's launcher stage is "preview": no self-update banner.
    assert.equal(await page.locator('.self-update').isHidden(), true);
    assert.equal(await page.getAttribute('.account-button', 'title'), 'Open your Kestrova account page in the browser');

    await page.click('.lang-button[lang="hu"]');
    const hungarian = {
      '.check-button': 'Kliens ellenőrzése',
      '.install-button': 'Telepítési beállítások',
      '.play-label': 'INDÍTÁS',
      '.rail-label': 'Krónikák',
      '.folder-text': 'Válassz telepítési mappát',
      '.status-line': 'Indítás előtt automatikusan ellenőrizzük a frissítéseket.',
      '[data-server="login"] .server-word': 'Ismeretlen'
    };
    for (const [selector, value] of Object.entries(hungarian)) await h.expect_text(page, selector, value);
    assert.equal(await page.getAttribute('html', 'lang'), 'hu');
    assert.equal(await page.getAttribute('.lang-button[lang="hu"]', 'aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => localStorage.getItem('kestrova.launcher.language')), 'hu');

    await page.reload();
    await page.waitForSelector('#app[data-ready="true"]', { state: 'attached' });
    await h.expect_text(page, '.play-label', 'INDÍTÁS');
    assert.equal(await page.getAttribute('html', 'lang'), 'hu');
    await finish(opened);
  });

  it('explains that play and the folder picker need the desktop launcher', async () => {
    const opened = await h.open_page(env.browser, env.server.url, { storage: { 'kestrova.launcher.language': 'hu' } });
    const { page } = opened;
    await page.click('.play-button');
    await h.expect_text(page, '.notice-text', 'A művelet nem fejezhető be.');
    await h.expect_text(page, '.notice-detail-text', 'A mappaválasztó az asztali launcherben érhető el.');
    assert.equal(await page.getAttribute('.notice', 'data-kind'), 'error');
    await page.click('.notice-details summary');
    assert.equal(await page.locator('.notice-detail-text').isVisible(), true);
    await page.click('.notice-close');
    await h.expect_hidden(page, '.notice');

    await page.click('.account-button');
    await h.expect_text(page, '.notice-detail-text',
      'open_master_account: ez az integráció még nincs bekötve. Böngészős előnézetben nem indult külső művelet.');
    await page.keyboard.press('Escape');
    await h.expect_hidden(page, '.notice');
    await finish(opened);
  });

  it('saves the settings into browser storage and shows them again', async () => {
    const opened = await h.open_page(env.browser, env.server.url);
    const { page } = opened;
    await page.click('.install-button');
    await h.expect_text(page, '.settings-dialog .dialog-title', 'Launcher settings');
    await h.expect_text(page, '.settings-dialog .dialog-eyebrow', 'HIGH FIVE');
    // Discord is not configured in the preview: no switch.
    assert.equal(await page.locator('.discord-field').isHidden(), true);
    assert.equal(await page.inputValue('#parallel-downloads'), '4');
    assert.equal(await page.inputValue('#speed-limit'), '0');

    await page.fill('#parallel-downloads', '6');
    await page.fill('#speed-limit', '2.5');
    await page.click('.save-button');
    await h.expect_text(page, '.notice-text', 'Settings saved in this browser preview.');
    await h.expect_hidden(page, '.modal');

    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('kestrova.launcher.preview.v1')));
    assert.equal(stored.concurrency, 6);
    assert.equal(stored.rateLimit, 2.5 * 1048576);

    await page.reload();
    await page.waitForSelector('#app[data-ready="true"]', { state: 'attached' });
    await page.click('.bottom-settings');
    await h.expect_text(page, '.settings-dialog .dialog-title', 'Launcher settings');
    assert.equal(await page.inputValue('#parallel-downloads'), '6');
    assert.equal(await page.inputValue('#speed-limit'), '2.5');

    // The folder field opens the picker, which only the desktop launcher has.
    await page.click('#install-folder');
    await h.expect_text(page, '.notice-detail-text', 'A mappaválasztó az asztali launcherben érhető el.');
    await finish(opened);
  });

  it('opens the about dialog and closes dialogs by button, backdrop and Escape', async () => {
    const opened = await h.open_page(env.browser, env.server.url);
    const { page } = opened;

    await page.click('.about-button');
    await h.expect_text(page, '.about-dialog .dialog-eyebrow', 'KESTROVA LAUNCHER');
    await h.expect_text(page, '.about-dialog .dialog-title', 'Kestrova Launcher');
    await h.expect_text(page, '.about-dialog .dialog-text',
      'Kestrova Launcher keeps your game client complete and verified, and starts it with one click.');
    // The rest of the page is out of reach while a dialog is open.
    assert.equal(await page.locator('.shell').getAttribute('inert'), '');
    await page.keyboard.press('Escape');
    await h.expect_hidden(page, '.modal');
    assert.equal(await page.locator('.shell').getAttribute('inert'), null);

    await page.click('.about-button');
    await page.mouse.click(10, 450);
    await h.expect_hidden(page, '.modal');

    await page.click('.about-button');
    await page.click('.about-dialog .dialog-close');
    await h.expect_hidden(page, '.modal');
    await finish(opened);
  });

  it('is usable from the keyboard: focus moves into a dialog, stays there, and returns', async () => {
    const opened = await h.open_page(env.browser, env.server.url);
    const { page } = opened;
    await page.focus('.install-button');
    await page.keyboard.press('Enter');
    await h.expect_text(page, '.settings-dialog .dialog-title', 'Launcher settings');
    const inside = () => page.evaluate(() => document.querySelector('.settings-dialog').contains(document.activeElement));
    assert.equal(await inside(), true);
    for (let i = 0; i < 8; i += 1) {
      await page.keyboard.press('Tab');
      assert.equal(await inside(), true, `after ${i + 1} tabs`);
    }
    await page.keyboard.press('Shift+Tab');
    assert.equal(await inside(), true);
    await page.keyboard.press('Escape');
    await h.expect_hidden(page, '.modal');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('install-button')), true);

    // Every control of the main view is a real button or field.
    const unreachable = await page.evaluate(() => Array.from(document.querySelectorAll('.shell [class*="button"]'))
      .filter((el) => el.tagName !== 'BUTTON').map((el) => el.className));
    assert.deepEqual(unreachable, []);
    await finish(opened);
  });
});
