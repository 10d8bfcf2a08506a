'use strict';
// Changing the install folder under an installed client: the page asks
// whether the client moves there, stays where it is, or nothing changes,
// and follows a move in the transfer panel.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');

const MIB = 1048576;
const NEW_DIR = 'D:\\Games\\Kestrova-HighFive';
const OTHER_DIR = 'E:\\Kestrova\\HighFive';
const INSTALLED = { value: { configured: true, installed: true, required: false, totalBytes: 64 * MIB, version: '2026.11' } };

const MOVING = h.idle_record({
  stage: 'moving', operation: 'moving', file: 'System/Interface.u', destination: OTHER_DIR + '\\System\\Interface.u',
  fileTotalBytes: 40 * MIB, fileCompletedBytes: 10 * MIB, totalFiles: 12, checkedFiles: 12,
  totalBytes: 64 * MIB, completedBytes: 22 * MIB, pendingFiles: 12, completedFiles: 3,
  recentActions: [{ operation: 'moved', file: 'System/L2.exe', destination: OTHER_DIR + '\\System\\L2.exe' }]
});

describe('moving the client when the install folder changes', () => {
  const env = h.page_environment();
  const finish = env.finish;
  const open = (answers, options = {}) => h.open_page(env.browser, env.server.url, Object.assign({ answers }, options));

  async function browse(page) {
    await page.click('.install-button');
    await page.locator('.settings-dialog').waitFor({ state: 'visible' });
    await page.click('.browse-button');
  }

  async function focused_class(page) {
    return page.evaluate(() => document.activeElement && document.activeElement.className);
  }

  it('asks move, leave or cancel; each answer does what it says', async () => {
    const opened = await open({ get_client_release_status: INSTALLED, pick_install_dir: { value: NEW_DIR } });
    const { page } = opened;
    await h.expect_text(page, '.folder-text', h.INSTALL_DIR);

    // Cancel, from the keyboard: nothing is stored, the settings come back.
    await browse(page);
    await page.locator('.move-dialog').waitFor({ state: 'visible' });
    assert.deepEqual((await h.calls(page, 'pick_install_dir'))[0].args, { noStore: true });
    await h.expect_text(page, '.move-dialog .dialog-title', 'Move the client too?');
    await h.expect_text(page, '.move-from', h.INSTALL_DIR);
    await h.expect_text(page, '.move-to', NEW_DIR);
    assert.match(await focused_class(page), /move-button/);
    await page.keyboard.press('Shift+Tab');
    assert.match(await focused_class(page), /leave-button/);
    await page.keyboard.press('Shift+Tab');
    assert.match(await focused_class(page), /move-cancel-button/);
    await page.keyboard.press('Escape');
    await page.locator('.settings-dialog').waitFor({ state: 'visible' });
    await h.expect_hidden(page, '.move-dialog');
    assert.match(await focused_class(page), /browse-button/);
    await page.click('.browse-button');
    await page.locator('.move-dialog').waitFor({ state: 'visible' });
    await page.click('.move-cancel-button');
    await page.locator('.settings-dialog').waitFor({ state: 'visible' });
    assert.equal((await h.calls(page, 'set_install_dir')).length, 0);
    assert.equal((await h.calls(page, 'move_install_dir')).length, 0);
    assert.equal(await page.inputValue('#install-folder'), h.INSTALL_DIR);

    // Leave: only the folder is stored; the client stays.
    await h.set_answer(page, 'set_install_dir', { value: NEW_DIR });
    await page.click('.browse-button');
    await page.click('.leave-button');
    await h.expect_calls(page, 'set_install_dir', 1);
    assert.deepEqual((await h.calls(page, 'set_install_dir'))[0].args, { path: NEW_DIR });
    await h.expect_text(page, '.notice-text', `The install folder is now ${NEW_DIR}. The client stays in the old folder until you remove it.`);
    await page.locator('.settings-dialog').waitFor({ state: 'visible' });
    assert.equal(await page.inputValue('#install-folder'), NEW_DIR);
    assert.equal((await h.calls(page, 'move_install_dir')).length, 0);

    // Move, with Enter on the focused answer: progress in the panel, then the new folder.
    await h.set_answer(page, 'pick_install_dir', { value: OTHER_DIR });
    await h.set_answer(page, 'move_install_dir', { hold: true });
    await page.click('.browse-button');
    await page.locator('.move-dialog').waitFor({ state: 'visible' });
    await h.expect_text(page, '.move-from', NEW_DIR);
    await page.keyboard.press('Enter');
    await h.expect_calls(page, 'move_install_dir', 1);
    assert.deepEqual((await h.calls(page, 'move_install_dir'))[0].args, { path: OTHER_DIR });
    await h.expect_hidden(page, '.modal');
    await h.set_answer(page, 'get_update_status', { value: MOVING });
    await page.clock.runFor(400);
    await h.expect_text(page, '.transfer-label', 'Moving the client');
    await h.expect_text(page, '.status-line', 'Moving the client to its new folder…');
    assert.equal(await page.locator('.cancel-button').isVisible(), true);
    await h.set_answer(page, 'get_update_status', {
      value: Object.assign({}, MOVING, { stage: 'moved', operation: 'complete', completedBytes: 64 * MIB, completedFiles: 12 })
    });
    await h.settle(page, 'move_install_dir', { value: OTHER_DIR });
    await h.expect_text(page, '.notice-text', `The client was moved to ${OTHER_DIR}.`);
    await h.expect_text(page, '.folder-text', OTHER_DIR);
    await h.expect_text(page, '.transfer-label', 'Client moved');
    assert.equal(await page.isDisabled('.check-button'), false);
    await finish(opened);
  });

  it('asks nothing when the old folder holds no client or the same folder is chosen', async () => {
    const opened = await open({
      get_client_release_status: { value: { configured: true, installed: false, required: true, totalBytes: MIB } },
      pick_install_dir: { value: NEW_DIR }
    });
    const { page } = opened;
    await browse(page);
    await h.expect_calls(page, 'pick_install_dir', 1);
    assert.deepEqual((await h.calls(page, 'pick_install_dir'))[0].args, {});
    assert.equal(await page.inputValue('#install-folder'), NEW_DIR);
    await h.expect_hidden(page, '.move-dialog');
    await finish(opened);

    const same = await open({ get_client_release_status: INSTALLED, pick_install_dir: { value: h.INSTALL_DIR } });
    await browse(same.page);
    await h.expect_calls(same.page, 'pick_install_dir', 1);
    await same.page.locator('.settings-dialog').waitFor({ state: 'visible' });
    await h.expect_hidden(same.page, '.move-dialog');
    assert.equal((await h.calls(same.page, 'set_install_dir')).length, 0);
    await finish(same);
  });

  it('tells a cancelled move as the player\'s choice and explains a refused one in the page\'s language', async () => {
    const opened = await open({ get_client_release_status: INSTALLED, pick_install_dir: { value: NEW_DIR },
      move_install_dir: { error: 'A frissítés megszakítva.' } });
    const { page } = opened;
    await browse(page);
    await page.click('.move-button');
    await h.expect_text(page, '.notice-text',
      'Moving was cancelled. The files not moved yet are still in the old folder; the install folder did not change.');
    assert.equal(await page.getAttribute('.notice', 'data-kind'), 'info');
    await h.expect_text(page, '.folder-text', h.INSTALL_DIR);

    const nested = 'Az új telepítési mappa nem lehet a régin belül, és a régi sem az újon belül.';
    await h.set_answer(page, 'move_install_dir', { error: nested });
    await page.click('.lang-button[lang="hu"]');
    await browse(page);
    await h.expect_text(page, '.move-dialog .dialog-title', 'A klienst is áthelyezzük?');
    await page.click('.move-button');
    await h.expect_text(page, '.notice-text', 'A művelet nem fejezhető be.');
    await h.expect_text(page, '.notice-explain', 'Az új mappa nem lehet a régin belül, és a régi sem az újon belül. Válassz mellette lévő mappát.');
    await h.expect_text(page, '.notice-detail-text', nested);
    await h.expect_text(page, '.folder-text', h.INSTALL_DIR);
    await finish(opened);
  });

  it('writes screenshots of the question and of a move in both languages at 900x740', async () => {
    for (const language of ['en', 'hu']) {
      const opened = await h.open_page(env.browser, env.server.url, {
        viewport: { width: 900, height: 740 },
        storage: { 'kestrova.launcher.language': language },
        answers: { get_client_release_status: INSTALLED, pick_install_dir: { value: NEW_DIR }, move_install_dir: { hold: true } }
      });
      const { page } = opened;
      await browse(page);
      await page.locator('.move-dialog').waitFor({ state: 'visible' });
      const box = await page.locator('.move-dialog').boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= 740 && box.x >= 0 && box.x + box.width <= 900, JSON.stringify(box));
      await h.screenshot(page, `launcher-move-question-900x740-${language}.png`);

      await page.click('.move-button');
      await h.set_answer(page, 'get_update_status', { value: MOVING });
      await page.clock.runFor(400);
      await page.waitForSelector('.transfer[data-state="moving"]');
      await h.screenshot(page, `launcher-moving-900x740-${language}.png`);
      await h.settle(page, 'move_install_dir', { value: NEW_DIR });
      await page.locator('.notice').waitFor({ state: 'visible' });
      await finish(opened);
    }
  });
});
