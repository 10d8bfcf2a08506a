'use strict';
// The page inside the launcher window: a scripted native handler answers every
// command, and the page's timers run on a fake clock that the tests move.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');

const MIB = 1048576;

const CHECKING = h.idle_record({
  stage: 'checking', operation: 'hashing', file: 'System/Interface.u', destination: '',
  fileTotalBytes: 4 * MIB, fileCompletedBytes: MIB, totalFiles: 40, checkedFiles: 12,
  totalBytes: 900 * MIB, completedBytes: 310 * MIB
});

const DOWNLOADING = h.idle_record({
  stage: 'downloading', operation: 'downloading', file: 'System/L2.exe',
  destination: 'C:\\Games\\Kestrova\\HighFive\\System\\L2.exe',
  fileTotalBytes: 8 * MIB, fileCompletedBytes: 2 * MIB, totalFiles: 40, checkedFiles: 40,
  totalBytes: 64 * MIB, completedBytes: 16 * MIB, pendingFiles: 6, completedFiles: 2,
  recentActions: [
    { operation: 'copied', file: 'System/a.u', destination: 'C:\\Games\\Kestrova\\HighFive\\System\\a.u' },
    { operation: 'replaced', file: 'System/b.u', destination: 'C:\\Games\\Kestrova\\HighFive\\System\\b.u' }
  ]
});

const READY = h.idle_record({
  stage: 'ready', operation: 'complete', file: 'System/L2.exe', totalFiles: 40, checkedFiles: 40,
  totalBytes: 64 * MIB, completedBytes: 64 * MIB, pendingFiles: 6, completedFiles: 6,
  fileTotalBytes: 8 * MIB, fileCompletedBytes: 8 * MIB
});

describe('page inside the launcher', () => {
  const env = h.page_environment();
  const finish = env.finish;

  const open = (answers, options = {}) => h.open_page(env.browser, env.server.url, Object.assign({ answers }, options));
  // The main paths run in both window hosts: WebKit's message handler and WebView2's channel.
  const HOSTS = ['webkit', 'webview2'];


  async function bar(page, selector) {
    return Number(await page.getAttribute(selector, 'aria-valuenow'));
  }

  for (const host of HOSTS) it(`starts up: switches the profile to High Five, reads the folder, confirms the start, shows the servers (${host})`, async () => {
    const opened = await open({
      get_ui_config: { value: { concurrency: 8, mode: 'native-local', project: 'interlude', rateLimit: 3 * MIB } }
    }, { host });
    const { page } = opened;
    await h.expect_text(page, '.folder-text', h.INSTALL_DIR);
    await h.expect_calls(page, 'launcher_ready', 1);
    const names = (await h.calls(page)).map((c) => c.command);
    const order = ['get_ui_config', 'set_project', 'get_install_dir', 'launcher_ready'].map((n) => names.indexOf(n));
    assert.ok(order.every((index, i) => index >= 0 && (i === 0 || index > order[i - 1])), names.join(', '));
    assert.deepEqual((await h.calls(page, 'set_project'))[0].args, { id: 'h5' });
    assert.ok(names.includes('get_client_release_status'), 'the automatic update test runs at start');

    await h.expect_text(page, '[data-server="login"] .server-word', 'ONLINE');
    await h.expect_text(page, '[data-server="game"] .server-word', 'ONLINE');
    assert.equal(await page.getAttribute('[data-server="game"]', 'title'), 'Whether the server port accepts connections');
    await h.expect_text(page, '.dualbox', '1+2 dualbox · 0 / 3 clients');
    assert.equal(await page.getAttribute('.profile-button[data-profile="h5"]', 'aria-pressed'), 'true');

    // The settings show the configured download settings.
    await page.click('.topbar .icon-button');
    assert.equal(await page.inputValue('#parallel-downloads'), '8');
    assert.equal(await page.inputValue('#speed-limit'), '3');
    await finish(opened);
  });

  for (const host of HOSTS) it(`follows a client check through the transfer panel, with pause and resume, in both languages (${host})`, async () => {
    const opened = await open({ check_update: { hold: true } }, { host });
    const { page } = opened;
    await page.click('.check-button');
    await h.expect_calls(page, 'check_update', 1);
    assert.deepEqual((await h.calls(page, 'check_update'))[0].args, { force: true });
    for (const selector of ['.check-button', '.play-button', '.profile-button', '.bottom-settings']) {
      assert.equal(await page.isDisabled(selector), true, selector);
    }

    await h.set_answer(page, 'get_update_status', { value: CHECKING });
    await page.clock.runFor(400);
    await h.expect_text(page, '.transfer-label', 'Checking files');
    await h.expect_text(page, '.transfer-overall-detail', '12 / 40 files · 30.6%');
    await h.expect_text(page, '.transfer-op', 'Verifying file contents');
    await h.expect_text(page, '.transfer-file', 'System/Interface.u');
    await h.expect_text(page, '.transfer-destination', 'Destination: client folder');
    await h.expect_text(page, '.status-line', 'Checking client files…');
    assert.equal(await bar(page, '.bar-overall'), 30.6);
    assert.equal(await bar(page, '.bar-file'), 25);

    await h.set_answer(page, 'get_update_status', { value: DOWNLOADING });
    await page.clock.runFor(400);
    await h.expect_text(page, '.transfer-label', 'Downloading the update');
    await h.expect_text(page, '.transfer-overall-detail', '16.0 MiB / 64.0 MiB · 2 / 6 files · 25.0%');
    await h.expect_text(page, '.transfer-file-detail', '25.0% · 2.0 MiB / 8.0 MiB');
    await h.expect_text(page, '.transfer-recent-title', 'Recent changes (2)');
    await h.expect_text(page, '.recent-line', 'File replaced · System/b.u');
    assert.equal(await bar(page, '.bar-overall'), 25);

    await h.expect_text(page, '.pause-button', 'Pause');
    await page.click('.pause-button');
    await h.expect_text(page, '.pause-button', 'Resume');
    await h.expect_text(page, '.status-line', 'Update paused. Resume when you are ready.');

    await h.expect_text(page, '.transfer-label', 'Update paused');
    await page.click('.lang-button[lang="hu"]');
    await h.expect_text(page, '.pause-button', 'Folytatás');
    await h.expect_text(page, '.transfer-label', 'A frissítés szünetel');
    await h.expect_text(page, '.transfer-overall-detail', '16.0 MiB / 64.0 MiB · 2 / 6 fájl · 25.0%');
    await h.expect_text(page, '.status-line', 'A frissítés szünetel. Folytasd, amikor készen állsz.');

    await h.set_answer(page, 'pause_update', { value: { paused: false } });
    await page.click('.pause-button');
    await h.expect_text(page, '.pause-button', 'Szünet');
    await h.expect_text(page, '.status-line', 'Kliensfájlok letöltése…');
    await h.expect_text(page, '.transfer-label', 'A frissítés letöltése');

    // Speed and time left when the record carries them.
    await h.set_answer(page, 'get_update_status', { value: Object.assign({}, DOWNLOADING, { bytesPerSecond: 4 * MIB, secondsLeft: 12 }) });
    await page.clock.runFor(400);
    await h.expect_text(page, '.transfer-overall-detail', '16.0 MiB / 64.0 MiB · 2 / 6 fájl · 25.0% · 4.0 MiB/mp · még 12 mp');

    await h.set_answer(page, 'get_update_status', { value: READY });
    await page.clock.runFor(65000);
    await h.settle(page, 'check_update', { value: { downloadedFiles: 6, installDir: h.INSTALL_DIR, stage: 'ready', version: '2026.11' } });
    await h.expect_text(page, '.notice-text', 'A kliens naprakész.');
    await h.expect_text(page, '.transfer-label', 'A frissítés befejeződött');
    await h.expect_text(page, '.transfer-summary', '40 fájl ellenőrizve, 6 letöltve (64.0 MiB), 1 perc 6 mp alatt.');
    await page.click('.lang-button[lang="en"]');
    await h.expect_text(page, '.transfer-summary', 'Checked 40 files and downloaded 6 (64.0 MiB) in 1 min 6 s.');
    await page.click('.lang-button[lang="hu"]');
    await h.expect_text(page, '.status-line', 'A kliens naprakész. Indítható.');
    await h.expect_hidden(page, '.pause-button');
    await h.expect_hidden(page, '.cancel-button');
    assert.equal(await bar(page, '.bar-overall'), 100);
    assert.equal(await bar(page, '.bar-file'), 100);
    assert.equal(await page.isDisabled('.play-button'), false);
    await finish(opened);
  });

  it('shows a cancel as the player\'s choice, not as a failure', async () => {
    const opened = await open({ check_update: { hold: true } });
    const { page } = opened;
    await page.click('.check-button');
    await h.set_answer(page, 'get_update_status', { value: DOWNLOADING });
    await page.clock.runFor(400);
    await page.click('.pause-button');
    await h.expect_text(page, '.pause-button', 'Resume');
    await page.click('.cancel-button');
    await h.expect_calls(page, 'cancel_update', 1);
    await h.expect_text(page, '.pause-button', 'Pause');
    // Paused again when the job ends: an ended job is no longer paused.
    await page.click('.pause-button');
    await h.expect_text(page, '.status-line', 'Update paused. Resume when you are ready.');

    const releaseReads = (await h.calls(page, 'get_client_release_status')).length;
    await h.set_answer(page, 'get_update_status', { value: Object.assign({}, DOWNLOADING, { stage: 'error', message: 'A frissítés megszakítva.' }) });
    await h.settle(page, 'check_update', { error: 'A frissítés megszakítva.' });
    await h.expect_text(page, '.notice-text', 'Update cancelled.');
    assert.equal(await page.getAttribute('.notice', 'data-kind'), 'info');
    await h.expect_hidden(page, '.notice-details');
    await h.expect_text(page, '.status-line', 'Update cancelled.');
    await h.expect_text(page, '.transfer-label', 'Update cancelled');
    assert.equal(await page.getAttribute('.transfer', 'data-state'), 'cancelled');
    // The release status is read again after every job.
    await h.expect_calls(page, 'get_client_release_status', releaseReads + 1);
    await page.click('.lang-button[lang="hu"]');
    await h.expect_text(page, '.status-line', 'A frissítés megszakítva.');
    await h.expect_text(page, '.transfer-label', 'A frissítés megszakítva');
    assert.equal(await page.isDisabled('.check-button'), false);
    await finish(opened);
  });

  for (const host of HOSTS) it(`explains a failure in the page's language and keeps the exact text under Details, copyable (${host})`, async () => {
    const opened = await open({ check_update: { hold: true } }, { host });
    const { page } = opened;
    await page.click('.check-button');
    await h.set_answer(page, 'get_update_status', { value: DOWNLOADING });
    await page.clock.runFor(400);
    const cases = [
      ['error sending request for url (https://updates.example/updater/blobs/ab12): Connection refused',
        'The launcher could not reach the update server. Check your internet connection, then try again.',
        'A launcher nem éri el a frissítési szervert. Ellenőrizd az internetkapcsolatot, majd próbáld újra.'],
      ['A letöltés váratlanul leállt: No space left on device (os error 28)',
        'The drive of the installation folder is full. Free at least 48.0 MiB on it, then try again.',
        'Betelt a telepítési mappa meghajtója. Szabadíts fel rajta legalább 48.0 MiB helyet, majd próbáld újra.'],
      // Refused before the download: the amount comes from the native text,
      // not from the progress record of the check phase.
      ['Nincs elég szabad hely a kliensmappa meghajtóján: még 1,5 GiB kell (a letöltéshez 2,0 GiB szükséges, szabad 512,0 MiB).',
        'The drive of the installation folder has too little free space for this update. Free at least 1.5 GiB on it, then try again.',
        'A telepítési mappa meghajtóján nincs elég szabad hely ehhez a frissítéshez. Szabadíts fel rajta legalább 1.5 GiB helyet, majd próbáld újra.'],
      ['Nem cserélhető a kliensfájl; zárd be a játékot: System/L2.exe',
        'A game client is still using its files. Close every running game client, then try again.',
        'Egy játékkliens még használja a fájljait. Zárd be az összes futó játékklienst, majd próbáld újra.']
    ];
    for (const [native, en, hu] of cases) {
      await page.click('.lang-button[lang="en"]');
      await h.set_answer(page, 'get_update_status', { value: Object.assign({}, DOWNLOADING, { stage: 'error', message: native }) });
      await h.settle(page, 'check_update', { error: native });
      await h.expect_text(page, '.notice-text', 'The operation could not be completed.');
      await h.expect_text(page, '.notice-explain', en);
      await h.expect_text(page, '.notice-detail-text', native);
      assert.equal(await page.getAttribute('.notice', 'data-kind'), 'error');
      await h.expect_text(page, '.status-line', 'The update failed. Please try again.');
      await h.expect_text(page, '.transfer-label', 'Update failed');
      await page.click('.lang-button[lang="hu"]');
      await h.expect_text(page, '.notice-text', 'A művelet nem fejezhető be.');
      await h.expect_text(page, '.notice-explain', hu);
      await h.expect_text(page, '.notice-detail-text', native);
      await page.click('.check-button');
      await h.set_answer(page, 'get_update_status', { value: DOWNLOADING });
      await page.clock.runFor(400);
    }

    // The exact text goes to the clipboard.
    await opened.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const native = 'A célmappa nem hozható létre: Permission denied (os error 13)';
    await h.settle(page, 'check_update', { error: native });
    await h.expect_text(page, '.notice-explain',
      'A launcher nem írhat a telepítési mappába. Válassz másik mappát a telepítési beállításokban, vagy tedd írhatóvá ezt.');
    await page.click('.notice-details summary');
    await h.expect_text(page, '.notice-copy', 'Részletek másolása');
    await page.click('.notice-copy');
    await h.expect_text(page, '.notice-copy', 'Másolva');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), native);
    await finish(opened);
  });

  it('shows every text of its own in the page\'s language; only the fixed texts read the same in both', async () => {
    const opened = await open({
      check_update: { hold: true },
      get_client_release_status: { value: { configured: true, required: true } },
      get_launch_status: { value: h.launch_status(1) }
    });
    const { page } = opened;
    // Names, marks and the texts that stay as they stand in both languages.
    const FIXED = new Set(['PLAY · BUILD · CREATE', 'KESTROVA / HIGH FIVE', 'High Five', 'HIGH FIVE', 'H5', 'Kestrova',
      'EN', 'HU', 'ONLINE', 'OFFLINE', 'KESTROVA LAUNCHER', 'Kestrova Launcher', h.INSTALL_DIR]);
    // Every shown text and every title, label and placeholder, in page order.
    const texts = () => page.evaluate(() => {
      const found = [];
      const walk = (node) => {
        if (node.nodeType === Node.TEXT_NODE) {
          const value = node.textContent.trim();
          if (value) found.push(value);
          return;
        }
        if (node.nodeType !== Node.ELEMENT_NODE || node.hidden || node.tagName === 'SCRIPT') return;
        // The native text under Details stays exactly as it came.
        if (node.classList.contains('notice-detail-text')) return;
        for (const name of ['title', 'aria-label', 'placeholder']) {
          const value = (node.getAttribute(name) || '').trim();
          if (value) found.push(value);
        }
        node.childNodes.forEach(walk);
      };
      walk(document.body);
      return found;
    });
    // Figures, units, paths and file names read the same in any language.
    const neutral = (value) => FIXED.has(value) || !/\p{L}/u.test(value.replace(/\S*[\\/]\S*|\b(B|KiB|MiB|GiB|TiB)\b/g, ''));
    const same_in_both = async (label) => {
      // Behind an open dialog the switch is inert; press it from the script.
      const choose = (language) => page.evaluate((l) => document.querySelector(`.lang-button[lang="${l}"]`).click(), language);
      await choose('en');
      await h.expect_text(page, '.rail-label', 'Chronicles');
      const en = await texts();
      await choose('hu');
      await h.expect_text(page, '.rail-label', 'Krónikák');
      const hu = await texts();
      assert.equal(hu.length, en.length, `${label}: the same things are shown`);
      const untranslated = en.filter((value, i) => value === hu[i] && !neutral(value));
      assert.deepEqual(untranslated, [], `${label}: texts in one language only`);
    };

    await same_in_both('idle with a release banner');
    await page.click('.check-button');
    await h.set_answer(page, 'get_update_status', { value: DOWNLOADING });
    await page.clock.runFor(400);
    await page.click('.transfer-recent summary');
    await same_in_both('downloading');
    await page.click('.pause-button');
    await same_in_both('paused');
    await h.settle(page, 'check_update', { error: 'Sérült letöltés: System/L2.exe' });
    await page.click('.notice-details summary');
    await same_in_both('failed');
    await page.click('.install-button');
    await same_in_both('settings');
    await page.keyboard.press('Escape');
    await page.click('.about-button');
    await same_in_both('about');
    await finish(opened);
  });

  it('runs the Visual C++ step without pause or transfer panel, then names the started client', async () => {
    const opened = await open({ launch_game: { hold: true } });
    const { page } = opened;
    await page.click('.play-button');
    await h.expect_calls(page, 'launch_game', 1);
    assert.deepEqual((await h.calls(page, 'launch_game'))[0].args, { force: false });

    const cases = [
      ['vc_runtime_downloading', 'Downloading the Microsoft x86 Visual C++ Runtime…', 'A Microsoft x86 Visual C++ futtatókörnyezet letöltése…'],
      ['vc_runtime_installing', 'Installing the x86 Visual C++ Runtime. Approve the Windows prompt if shown.',
        'Az x86 Visual C++ futtatókörnyezet telepítése. Ha a Windows kéri, hagyd jóvá.']
    ];
    for (const [stage, en, hu] of cases) {
      await h.set_answer(page, 'get_update_status', { value: Object.assign({}, READY, { stage }) });
      await page.clock.runFor(400);
      await h.expect_text(page, '.status-line', en);
      await h.expect_hidden(page, '.transfer');
      await h.expect_hidden(page, '.pause-button');
      await h.expect_hidden(page, '.cancel-button');
      await page.click('.lang-button[lang="hu"]');
      await h.expect_text(page, '.status-line', hu);
      await page.click('.lang-button[lang="en"]');
    }

    await h.set_answer(page, 'get_update_status', { value: READY });
    await h.set_answer(page, 'get_launch_status', { value: h.launch_status(2) });
    await h.settle(page, 'launch_game', { value: { installDir: h.INSTALL_DIR, slot: 2, stage: 'launched' } });
    await h.expect_text(page, '.notice-text', 'Client 2 started.');
    await h.expect_text(page, '.play-label', 'THIRD CLIENT');
    await page.click('.lang-button[lang="hu"]');
    await h.expect_text(page, '.notice-text', '2. kliens elindult.');
    await finish(opened);
  });

  it('labels play after the running clients and disables it when the status cannot be read', async () => {
    const opened = await open({});
    const { page } = opened;
    const cases = [
      [0, 'PLAY', 'INDÍTÁS', '0 / 3 clients', false],
      [1, 'SECOND CLIENT', 'MÁSODIK KLIENS', '1 / 3 clients', false],
      [2, 'THIRD CLIENT', 'HARMADIK KLIENS', '2 / 3 clients', false],
      [3, '3 / 3 CLIENTS RUNNING', '3 / 3 KLIENS FUT', '3 / 3 clients', true]
    ];
    for (const [running, en, hu, line, disabled] of cases) {
      await h.set_answer(page, 'get_launch_status', { value: h.launch_status(running) });
      await page.clock.runFor(2500);
      await h.expect_text(page, '.play-label', en);
      await h.expect_text(page, '.dualbox', `1+2 dualbox · ${line}`);
      assert.equal(await page.isDisabled('.play-button'), disabled, `${running} running`);
      await page.click('.lang-button[lang="hu"]');
      await h.expect_text(page, '.play-label', hu);
      await page.click('.lang-button[lang="en"]');
    }

    await h.set_answer(page, 'get_launch_status', { value: h.launch_status(1) });
    await page.clock.runFor(2500);
    await h.expect_text(page, '.play-label', 'SECOND CLIENT');
    assert.equal(await page.isDisabled('.play-button'), false);
    await h.set_answer(page, 'get_launch_status', { error: 'Az indítási állapot nem kérdezhető le.' });
    await page.clock.runFor(2500);
    await page.waitForSelector('.play-button:disabled');
    // Poll errors stay quiet.
    assert.equal(await page.locator('.notice').isHidden(), true);
    await h.set_answer(page, 'get_launch_status', { value: h.launch_status(1) });
    await page.clock.runFor(2500);
    await page.waitForSelector('.play-button:enabled');
    await finish(opened);
  });

  it('offers Install without a folder: the picker opens, cancelling changes nothing, a chosen folder is installed', async () => {
    const opened = await open({ get_install_dir: { value: null } });
    const { page } = opened;
    await h.expect_text(page, '.folder-text', 'Choose an installation folder');
    await h.expect_text(page, '.play-label', 'INSTALL');
    await page.click('.play-button');
    await h.expect_calls(page, 'pick_install_dir', 1);
    await page.waitForSelector('.play-button:enabled');
    assert.equal((await h.calls(page, 'launch_game')).length, 0);
    assert.equal((await h.calls(page, 'check_update')).length, 0);
    assert.equal(await page.locator('.notice').isHidden(), true);
    await h.expect_text(page, '.folder-text', 'Choose an installation folder');

    await h.set_answer(page, 'pick_install_dir', { value: 'D:\\Kestrova\\HighFive' });
    await page.click('.play-button');
    await h.expect_text(page, '.notice-text', 'Your client is up to date.');
    await h.expect_text(page, '.folder-text', h.INSTALL_DIR);
    assert.equal((await h.calls(page, 'launch_game')).length, 0, 'an install starts no client');
    assert.equal((await h.calls(page, 'check_update')).length, 1);
    await h.expect_text(page, '.play-label', 'PLAY');
    await finish(opened);
  });

  it('says what to do when the client found at start lies in a folder the launcher cannot write', async () => {
    const found = 'C:\\Program Files\\Kestrova\\HighFive';
    const native = 'A launcher talált itt egy klienst, de nem írhat a mappájába, ezért nem ezt használja: ' + found +
      '. Válassz egy mappát, amelybe írhatsz, a telepítési beállításokban. (A telepítési mappa nem írható: Access is denied. (os error 5))';
    const refused = h.idle_record({ stage: 'folder-not-writable', destination: found, message: native });
    const opened = await open({ get_install_dir: { value: null }, get_update_status: { value: refused } });
    const { page } = opened;
    await h.expect_text(page, '.notice-text', 'A game client was found in ' + found +
      ', but the launcher cannot write to that folder, so it is not used. Choose a folder you can write to in the ' +
      'installation settings (for example one in your user folder), or move the client there.');
    await h.expect_text(page, '.notice-detail-text', native);
    await h.expect_text(page, '.folder-text', 'Choose an installation folder');
    await h.expect_text(page, '.play-label', 'INSTALL');
    assert.equal(await page.locator('.transfer').isHidden(), true, 'no job ran');
    await page.click('.lang-button[lang="hu"]');
    await h.expect_text(page, '.notice-text', 'A launcher talált egy játékklienst itt: ' + found +
      ', de nem írhat ebbe a mappába, ezért nem ezt használja. A telepítési beállításokban válassz egy mappát, ' +
      'amelybe írhatsz (például a felhasználói mappádban), vagy helyezd át oda a klienst.');
    await finish(opened);
  });

  it('offers Install with the size on first start instead of PLAY, and plays once the client is there', async () => {
    const GIB = 1024 * MIB;
    const missing = { configured: true, installed: false, required: true, totalBytes: 1.5 * GIB, version: '2026.11' };
    const opened = await open({ get_client_release_status: { value: missing }, check_update: { hold: true } }, { viewport: { width: 900, height: 740 } });
    const { page } = opened;
    await h.expect_text(page, '.play-label', 'INSTALL (1.5 GiB)');
    await h.expect_text(page, '.status-line',
      'The game client is not installed yet. Install downloads it into the folder shown above; choose another folder in the settings if you like.');
    await h.expect_text(page, '.folder-text', h.INSTALL_DIR);
    assert.equal(await page.locator('.release-banner').isHidden(), true, 'no "update detected" for a client never installed');
    await h.screenshot(page, 'first-start-en-900x740.png');
    await page.click('.lang-button[lang="hu"]');
    await h.expect_text(page, '.play-label', 'TELEPÍTÉS (1.5 GiB)');
    await h.expect_text(page, '.status-line',
      'A játékkliens még nincs telepítve. A Telepítés a fent látható mappába tölti le; ha szeretnéd, a beállításokban másik mappát választhatsz.');
    await h.screenshot(page, 'first-start-hu-900x740.png');
    await page.click('.lang-button[lang="en"]');

    // Nothing downloads before the player says so, however often the release is read.
    await page.clock.runFor(120000);
    assert.equal((await h.calls(page, 'check_update')).length, 0);

    await page.click('.play-button');
    await h.expect_calls(page, 'check_update', 1);
    assert.equal((await h.calls(page, 'launch_game')).length, 0, 'an install starts no client');
    await h.set_answer(page, 'get_client_release_status', { value: Object.assign({}, missing, { installed: true, required: false }) });
    await h.settle(page, 'check_update', { value: { downloadedFiles: 40, installDir: h.INSTALL_DIR, stage: 'ready', version: '2026.11' } });
    await h.expect_text(page, '.play-label', 'PLAY');
    await page.click('.play-button');
    await h.expect_calls(page, 'launch_game', 1);
    await finish(opened);
  });

  it('shows the launcher version and opens the log folder in About; opens the stored install folder from the settings', async () => {
    const opened = await open({
      launcher_version: { value: '0.4.5' },
      open_install_dir: { value: { opened: true, path: h.INSTALL_DIR } },
      open_logs_dir: { value: { opened: true, path: '/home/player/.local/share/Kestrova/Logs' } }
    });
    const { page } = opened;
    await page.click('.about-button');
    await h.expect_text(page, '.about-version', 'Version 0.4.5');
    await page.keyboard.press('Escape');
    await page.click('.lang-button[lang="hu"]');
    await page.click('.about-button');
    await h.expect_text(page, '.about-version', 'Verzió: 0.4.5');
    await h.expect_text(page, '.open-logs-button', 'Naplómappa megnyitása');
    await page.click('.open-logs-button');
    await h.expect_calls(page, 'open_logs_dir', 1);
    assert.deepEqual((await h.calls(page, 'open_logs_dir'))[0].args, {});
    await page.keyboard.press('Escape');
    await page.click('.lang-button[lang="en"]');

    await page.click('.install-button');
    await h.expect_text(page, '.open-folder-button', 'Open install folder');
    await page.click('.open-folder-button');
    await h.expect_calls(page, 'open_install_dir', 1);
    assert.deepEqual((await h.calls(page, 'open_install_dir'))[0].args, {}, 'the page never names the folder');
    assert.equal(await page.locator('.notice').isHidden(), true);

    await h.set_answer(page, 'open_install_dir', { error: 'A telepítési mappa még nem létezik: ' + h.INSTALL_DIR });
    await page.click('.open-folder-button');
    await h.expect_text(page, '.notice-explain', 'The client has no folder yet. Install it first, or choose a folder in the installation settings.');
    await finish(opened);
  });

  it('tells the end of a long job on the desktop only while the window is in the background', async () => {
    const opened = await open({ check_update: { hold: true } });
    const { page } = opened;
    await page.evaluate(() => {
      window.__shown = [];
      window.Notification = function (title, options) { window.__shown.push({ title, body: options && options.body }); };
      window.Notification.permission = 'granted';
      window.Notification.requestPermission = () => Promise.resolve('granted');
    });
    const set_background = (away) => page.evaluate((value) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
      document.hasFocus = () => !value;
    }, away);
    const job = async (seconds, away, outcome) => {
      await page.click('.check-button');
      await h.expect_calls(page, 'check_update', ++jobs);
      await page.clock.runFor(seconds * 1000);
      await set_background(away);
      await h.settle(page, 'check_update', outcome);
      await page.waitForSelector('.check-button:enabled');
      await set_background(false);
      return page.evaluate(() => window.__shown.splice(0));
    };
    let jobs = 0;
    const done = { value: { downloadedFiles: 3, installDir: h.INSTALL_DIR, stage: 'ready', version: '2026.11' } };
    assert.deepEqual(await job(31, true, done), [{ title: 'Client update finished', body: 'Your client is up to date. Ready to play.' }]);
    assert.deepEqual(await job(20, true, done), [], 'a short job tells nothing');
    assert.deepEqual(await job(31, false, done), [], 'the player is watching');
    assert.deepEqual(await job(31, true, { error: 'Sérült letöltés: System/L2.exe' }),
      [{ title: 'Client update failed', body: 'Open the launcher to see what happened.' }]);
    assert.deepEqual(await job(31, true, { error: 'A frissítés megszakítva.' }), [], 'a cancel is the player\'s own doing');
    await finish(opened);
  });

  it('saves the settings through the five commands in order, and refuses a bad speed before sending anything', async () => {
    const opened = await open({});
    const { page } = opened;
    await page.click('.install-button');
    await h.expect_text(page, '.settings-dialog .dialog-title', 'Launcher settings');
    assert.equal((await h.calls(page, 'get_game_options')).length, 1);
    assert.equal((await h.calls(page, 'get_discord_presence')).length, 1);
    assert.equal(await page.inputValue('#install-folder'), h.INSTALL_DIR);
    assert.equal(await page.isChecked('#discord-presence'), true);
    await h.expect_text(page, '.discord-field .field-help', 'Discord shows that you are playing. Character details are never shared.');

    const setters = ['set_install_dir', 'set_concurrency', 'set_rate_limit', 'set_game_options', 'set_discord_presence'];
    const sent = async () => (await h.calls(page)).filter((c) => setters.includes(c.command));

    await page.fill('#speed-limit', '0.1');
    await page.click('.save-button');
    await h.expect_text(page, '.notice-detail-text', 'Érvénytelen sebességkorlát.');
    assert.deepEqual(await sent(), []);
    assert.equal(await page.locator('.settings-dialog').isVisible(), true);

    await page.fill('#parallel-downloads', '6');
    await page.fill('#speed-limit', '2.5');
    await page.locator('.check-label').click();
    await page.click('.save-button');
    await h.expect_text(page, '.notice-text', 'Settings saved.');
    await h.expect_hidden(page, '.modal');
    assert.deepEqual(await sent(), [
      { command: 'set_install_dir', args: { path: h.INSTALL_DIR } },
      { command: 'set_concurrency', args: { value: 6 } },
      { command: 'set_rate_limit', args: { bytesPerSec: 2.5 * MIB } },
      { command: 'set_game_options', args: { patches: { language: 'en', windowed: true, lowDetail: false } } },
      { command: 'set_discord_presence', args: { enabled: false } }
    ]);

    // Escape closes without saving.
    await page.click('.bottom-settings');
    await page.fill('#parallel-downloads', '12');
    await page.keyboard.press('Escape');
    await h.expect_hidden(page, '.modal');
    assert.equal((await sent()).length, 5);

    // A native refusal keeps the dialog open and stops the sequence there.
    await h.set_answer(page, 'set_concurrency', { error: 'A párhuzamosság 1–16 lehet.' });
    await page.click('.bottom-settings');
    await page.click('.save-button');
    await h.expect_text(page, '.notice-detail-text', 'A párhuzamosság 1–16 lehet.');
    assert.deepEqual((await sent()).slice(5).map((c) => c.command), ['set_install_dir', 'set_concurrency']);
    assert.equal(await page.locator('.settings-dialog').isVisible(), true);
    await finish(opened);
  });

  it('shows the launcher update stages with its own texts and applies a ready update at the right moment', async () => {
    const opened = await open({ check_update: { hold: true } });
    const { page } = opened;
    const stages = [
      ['checking', 'Checking for launcher updates…', 'Launcherfrissítés ellenőrzése…'],
      ['downloading', 'Downloading the launcher update…', 'A launcher új verziója letöltődik…'],
      ['restarting', 'Restarting the launcher…', 'A launcher újraindul…'],
      ['unavailable', null, null],
      ['current', null, null],
      ['', null, null]
    ];
    for (const [stage, en, hu] of stages) {
      await h.set_answer(page, 'get_launcher_update_status', { value: { stage, version: '0.4.6', message: 'NATIVE MESSAGE' } });
      await page.clock.runFor(1000);
      if (en === null) {
        await h.expect_hidden(page, '.self-update');
        continue;
      }
      await h.expect_text(page, '.self-update-text', en);
      await page.click('.lang-button[lang="hu"]');
      await h.expect_text(page, '.self-update-text', hu);
      await page.click('.lang-button[lang="en"]');
    }
    assert.equal(await page.evaluate(() => document.body.textContent.includes('NATIVE MESSAGE')), false);

    // Ready while a client check runs: wait for the check to end.
    await page.click('.check-button');
    await h.set_answer(page, 'get_launcher_update_status', { value: { stage: 'ready', version: '0.4.6', message: '' } });
    await page.clock.runFor(2000);
    await h.expect_text(page, '.self-update-text', 'Launcher update ready. Restarting automatically…');
    assert.equal((await h.calls(page, 'apply_launcher_update')).length, 0);
    await h.settle(page, 'check_update', { value: { installDir: h.INSTALL_DIR, stage: 'ready' } });
    await h.expect_text(page, '.notice-text', 'Your client is up to date.');

    // ...and while a dialog is open: wait for it to close.
    await page.click('.about-button');
    await page.clock.runFor(2000);
    assert.equal((await h.calls(page, 'apply_launcher_update')).length, 0);

    // A refused apply shows its text and is tried again on the next poll.
    await h.set_answer(page, 'apply_launcher_update', { error: 'A kliensfrissítés befejezéséig várakozik a launcherfrissítés.' });
    await page.keyboard.press('Escape');
    await page.clock.runFor(1000);
    await h.expect_calls(page, 'apply_launcher_update', 1);
    await h.expect_text(page, '.notice-detail-text', 'A kliensfrissítés befejezéséig várakozik a launcherfrissítés.');
    await h.set_answer(page, 'apply_launcher_update', { hold: true });
    await page.clock.runFor(1000);
    await h.expect_calls(page, 'apply_launcher_update', 2);
    // While that apply is pending no further one is made.
    await page.clock.runFor(3000);
    assert.equal((await h.calls(page, 'apply_launcher_update')).length, 2);
    await finish(opened);
  });

  it('ends each self-update banner with its status, and tells once that a rolled-back release was rejected', async () => {
    const opened = await open({
      get_launcher_update_status: { value: { stage: 'rollback', version: '0.5.0', message: 'A korábbi launcher visszaállt; ez a kiadás kihagyva.' } }
    });
    const { page } = opened;
    const rejected = 'The new launcher version 0.5.0 did not start properly, so it was rejected. You keep the previous version; nothing else changes.';
    await h.expect_text(page, '.notice-text', rejected);
    assert.equal(await page.getAttribute('.notice', 'data-kind'), 'warning');
    assert.equal(await page.locator('.self-update').isHidden(), true);
    await page.click('.lang-button[lang="hu"]');
    await h.expect_text(page, '.notice-text',
      'A launcher új verziója (0.5.0) nem indult el rendben, ezért elutasítottuk. A korábbi verzió marad használatban, más nem változik.');
    await page.click('.notice-close');
    // The status stays "rollback" for the life of the process: nothing comes back.
    await page.clock.runFor(10000);
    await h.expect_hidden(page, '.notice');
    await h.expect_hidden(page, '.self-update');

    // A banner lasts as long as its status, and no longer when the status cannot be read.
    await h.set_answer(page, 'get_launcher_update_status', { value: { stage: 'checking', version: '', message: '' } });
    await page.clock.runFor(1000);
    await h.expect_text(page, '.self-update-text', 'Launcherfrissítés ellenőrzése…');
    await h.set_answer(page, 'get_launcher_update_status', { value: { stage: 'rollback', version: '0.5.0', message: '' } });
    await page.clock.runFor(1000);
    await h.expect_hidden(page, '.self-update');
    await h.set_answer(page, 'get_launcher_update_status', { value: { stage: 'downloading', version: '0.5.1', message: '' } });
    await page.clock.runFor(1000);
    await h.expect_text(page, '.self-update-text', 'A launcher új verziója letöltődik…');
    await h.set_answer(page, 'get_launcher_update_status', { error: 'A launcherparancs váratlanul leállt.' });
    await page.clock.runFor(1000);
    await h.expect_hidden(page, '.self-update');
    assert.equal(await page.locator('.notice').isHidden(), true);

    // The next start of the launcher reports the same rollback: it was told already.
    await h.set_answer(page, 'get_launcher_update_status', { value: { stage: 'rollback', version: '0.5.0', message: '' } });
    await page.reload();
    await page.waitForSelector('#app[data-ready="true"]', { state: 'attached' });
    await h.expect_calls(page, 'get_launcher_update_status', 1);
    await page.clock.runFor(3000);
    assert.equal(await page.locator('.notice').isHidden(), true);
    // Another rejected release is told about again.
    await h.set_answer(page, 'get_launcher_update_status', { value: { stage: 'rollback', version: '0.5.2', message: '' } });
    await page.clock.runFor(1000);
    await h.expect_text(page, '.notice-text',
      'A launcher új verziója (0.5.2) nem indult el rendben, ezért elutasítottuk. A korábbi verzió marad használatban, más nem változik.');
    await finish(opened);
  });

  it('updates the client automatically when a release is required and no client runs', async () => {
    const opened = await open({
      get_client_release_status: { value: { configured: true, required: true, version: '2026.12' } },
      get_launch_status: { value: h.launch_status(1) }
    });
    const { page } = opened;
    await h.expect_text(page, '.release-banner',
      'A client update is available. It will be installed automatically after all game clients close.');
    assert.equal((await h.calls(page, 'check_update')).length, 0);
    await page.click('.lang-button[lang="hu"]');
    await h.expect_text(page, '.release-banner', 'Kliensfrissítés érhető el. Az összes játékkliens bezárása után automatikusan települ.');
    await page.click('.lang-button[lang="en"]');

    // The last client closes: the release is read again and the update starts.
    await h.set_answer(page, 'check_update', { hold: true });
    await h.set_answer(page, 'get_launch_status', { value: h.launch_status(0) });
    await page.clock.runFor(2500);
    await h.expect_calls(page, 'check_update', 1);
    assert.deepEqual((await h.calls(page, 'check_update'))[0].args, { force: false });
    await h.expect_hidden(page, '.release-banner');

    const releaseReads = (await h.calls(page, 'get_client_release_status')).length;
    await h.set_answer(page, 'get_client_release_status', { value: { configured: true, required: false, version: '2026.12' } });
    await h.settle(page, 'check_update', { value: { installDir: h.INSTALL_DIR, stage: 'ready' } });
    await h.expect_calls(page, 'get_client_release_status', releaseReads + 1);
    await h.expect_hidden(page, '.release-banner');

    // Nothing more to do: the 120 s poll only reads the status.
    await page.clock.runFor(120000);
    assert.equal((await h.calls(page, 'check_update')).length, 1);
    await finish(opened);
  });

  it('shows servers offline, unknown after a failed request, and polls them only while visible', async () => {
    const opened = await open({
      get_server_status: {
        value: {
          checkedAt: 1, host: '127.0.0.1', kind: 'tcp-reachability', projectId: 'h5',
          login: { latencyMs: 12, port: 2106, reachable: true }, game: { latencyMs: null, port: 7777, reachable: false }
        }
      }
    });
    const { page } = opened;
    await h.expect_text(page, '[data-server="login"] .server-word', 'ONLINE');
    await h.expect_text(page, '[data-server="game"] .server-word', 'OFFLINE');
    assert.equal(await page.getAttribute('[data-server="game"]', 'data-state'), 'offline');

    await h.set_answer(page, 'get_server_status', { error: 'A szerverállapot lekérdezése sikertelen.' });
    await page.clock.runFor(30000);
    await h.expect_text(page, '[data-server="login"] .server-word', 'Unknown');
    assert.equal(await page.getAttribute('[data-server="login"]', 'title'), 'The server status could not be read. It is tried again shortly.');
    assert.equal(await page.locator('.notice').isHidden(), true);

    const set_hidden = (hidden) => page.evaluate((value) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await h.set_answer(page, 'get_server_status', { value: h.default_answers().get_server_status.value });
    const before = (await h.calls(page, 'get_server_status')).length;
    await set_hidden(true);
    await page.clock.runFor(60000);
    assert.equal((await h.calls(page, 'get_server_status')).length, before);
    await set_hidden(false);
    await h.expect_calls(page, 'get_server_status', before + 1);
    await h.expect_text(page, '[data-server="login"] .server-word', 'ONLINE');
    await finish(opened);
  });
});
