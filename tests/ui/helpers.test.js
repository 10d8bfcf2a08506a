'use strict';
// The page's modules that need no window: texts, formatting, rules, the
// preview stub and the bridge, each loaded with only the modules before it
// in the list, by the build's own join step.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { load_modules } = require('./page_script.js');

const { texts } = load_modules(['texts']);
const { format } = load_modules(['texts', 'format']);
const { rules } = load_modules(['texts', 'format', 'rules']);
const { preview } = load_modules(['texts', 'format', 'rules', 'preview']);
const { bridge } = load_modules(['texts', 'format', 'rules', 'bridge']);

const MIB = 1048576;

// The full key set of the dictionary, as the page's labels and messages use it.
const DICTIONARY_KEYS = [
  'stage_vc_runtime_downloading', 'stage_vc_runtime_installing', 'updateAfterGame', 'updateDetected',
  'settings', 'account', 'accountHint', 'profiles', 'chronicles', 'profile', 'about', 'subtitle', 'intro',
  'checkClient', 'installationSettings', 'chooseDirectory', 'desktopStatus', 'clients', 'idle', 'paused',
  'pause', 'resume', 'cancel', 'launch', 'secondClient', 'thirdClient', 'limit', 'clientStarted',
  'upToDate', 'saved', 'savedPreview', 'error', 'details', 'closeNotice', 'launcherSettings',
  'closeWindow', 'directory', 'directoryHint', 'browse', 'directoryHelp', 'parallel', 'speed',
  'unlimited', 'discord', 'discordHelp', 'gameSettings', 'save', 'aboutText', 'aboutUpdates', 'language',
  'loginServer', 'gameServer', 'checking', 'unknown', 'desktopOnly', 'statusFailed', 'connectionCheck',
  'tcpStatus', 'transfer', 'overallCheck', 'overallDownload', 'files', 'currentFile', 'fileProgress',
  'destination', 'clientFolder', 'recent', 'stage_manifest', 'stage_checking', 'stage_downloading',
  'stage_ready', 'stage_cancelled', 'stage_error', 'stage_failed', 'stage_paused', 'launcher_checking',
  'launcher_downloading', 'launcher_ready', 'launcher_restarting', 'launcher_rollback', 'op_checking',
  'op_hashing', 'op_cached', 'op_preserving', 'op_missing', 'op_size-mismatch', 'op_checked',
  'op_update-required', 'op_downloading', 'op_verified', 'op_copying', 'op_replacing', 'op_copied',
  'op_replaced', 'op_complete'
];

test('dictionary', async (t) => {
  await t.test('both languages hold the 95 keys and the same further keys, each a non-empty text', () => {
    assert.equal(DICTIONARY_KEYS.length, 95);
    const en = Object.keys(texts.TEXTS.en).sort();
    const hu = Object.keys(texts.TEXTS.hu).sort();
    // A text in one language only would show the English one on the Hungarian page.
    assert.deepEqual(en.filter((key) => !hu.includes(key)), [], 'English only');
    assert.deepEqual(hu.filter((key) => !en.includes(key)), [], 'Hungarian only');
    for (const key of DICTIONARY_KEYS) assert.ok(en.includes(key), key);
    for (const language of ['en', 'hu']) {
      for (const key of en) {
        const value = texts.TEXTS[language][key];
        assert.ok(typeof value === 'string' && value.trim() !== '', `${language}.${key}`);
      }
    }
  });

  await t.test('every Hungarian text is Hungarian', () => {
    // Words of the English page that have no place in the Hungarian one.
    const english = /\b(login|server|update|client|download|settings?|file|folder|close|check|error|failed|paused|cancel)\b/i;
    for (const key of Object.keys(texts.TEXTS.en)) {
      const hu = texts.TEXTS.hu[key];
      assert.notEqual(hu, texts.TEXTS.en[key], `${key} is not translated`);
      assert.doesNotMatch(hu, english, `hu.${key}: ${hu}`);
    }
  });

  await t.test('a translation keeps the placeholders of the English text', () => {
    const names = (text) => (text.match(/\{[a-z]+\}/gi) || []).sort();
    for (const key of Object.keys(texts.TEXTS.en)) {
      assert.deepEqual(names(texts.TEXTS.hu[key]), names(texts.TEXTS.en[key]), key);
    }
  });

  await t.test('the fixed texts are word for word', () => {
    const fixed = [
      ['launcher_checking', 'Checking for launcher updates…', 'Launcherfrissítés ellenőrzése…'],
      ['launcher_downloading', 'Downloading the launcher update…', 'A launcher új verziója letöltődik…'],
      ['launcher_ready', 'Launcher update ready. Restarting automatically…', 'Launcherfrissítés kész. Automatikus újraindítás…'],
      ['launcher_restarting', 'Restarting the launcher…', 'A launcher újraindul…'],
      ['launcher_rollback', 'Restoring the previous launcher version…', 'A korábbi launcher visszaállítása…'],
      ['stage_manifest', 'Loading update information…', 'Frissítési adatok betöltése…'],
      ['stage_checking', 'Checking client files…', 'Kliensfájlok ellenőrzése…'],
      ['stage_downloading', 'Downloading client files…', 'Kliensfájlok letöltése…'],
      ['stage_ready', 'Your client is up to date. Ready to play.', 'A kliens naprakész. Indítható.'],
      ['stage_cancelled', 'Update cancelled.', 'A frissítés megszakítva.'],
      ['stage_error', 'The update failed. Please try again.', 'A frissítés sikertelen. Próbáld újra.'],
      ['stage_failed', 'The update failed. Please try again.', 'A frissítés sikertelen. Próbáld újra.'],
      ['stage_paused', 'Update paused.', 'A frissítés szünetel.'],
      ['stage_vc_runtime_downloading', 'Downloading the Microsoft x86 Visual C++ Runtime…', 'A Microsoft x86 Visual C++ futtatókörnyezet letöltése…'],
      ['stage_vc_runtime_installing', 'Installing the x86 Visual C++ Runtime. Approve the Windows prompt if shown.', 'Az x86 Visual C++ futtatókörnyezet telepítése. Ha a Windows kéri, hagyd jóvá.'],
      ['idle', 'Updates are checked automatically before launch.', 'Indítás előtt automatikusan ellenőrizzük a frissítéseket.'],
      ['updateAfterGame', 'A client update is available. It will be installed automatically after all game clients close.', 'Kliensfrissítés érhető el. Az összes játékkliens bezárása után automatikusan települ.'],
      ['updateDetected', 'Client update detected. Preparing automatic verification…', 'Új kliensfrissítés észlelve. Automatikus ellenőrzés előkészítése…'],
      ['launch', 'PLAY', 'INDÍTÁS'],
      ['secondClient', 'SECOND CLIENT', 'MÁSODIK KLIENS'],
      ['thirdClient', 'THIRD CLIENT', 'HARMADIK KLIENS'],
      ['limit', '{count} / {max} CLIENTS RUNNING', '{count} / {max} KLIENS FUT'],
      ['clients', '{count} / {max} clients', '{count} / {max} kliens'],
      ['clientStarted', 'Client {slot} started.', '{slot}. kliens elindult.'],
      ['upToDate', 'Your client is up to date.', 'A kliens naprakész.'],
      ['error', 'The operation could not be completed.', 'A művelet nem fejezhető be.'],
      ['saved', 'Settings saved.', 'Beállítások elmentve.'],
      ['op_hashing', 'Verifying file contents', 'Fájltartalom ellenőrzése'],
      ['op_cached', 'Quick check · unchanged file', 'Gyors ellenőrzés · változatlan fájl'],
      ['op_preserving', 'Preserving your settings', 'Saját beállítás megőrzése'],
      ['op_update-required', 'Queued for download or replacement', 'Letöltésre vagy cserére jelölve']
    ];
    for (const [key, en, hu] of fixed) {
      assert.equal(texts.TEXTS.en[key], en, key);
      assert.equal(texts.TEXTS.hu[key], hu, key);
    }
  });
});

test('lookup_text', async (t) => {
  await t.test('placeholders, fallbacks and unknown keys', () => {
    const cases = [
      [['en', 'limit', { count: 3, max: 3 }], '3 / 3 CLIENTS RUNNING'],
      [['hu', 'clientStarted', { slot: 2 }], '2. kliens elindult.'],
      [['en', 'clients', { count: 0 }], '0 /  clients'],
      [['en', 'clientStarted', {}], 'Client  started.'],
      [['hu', 'launch'], 'INDÍTÁS'],
      [['de', 'launch'], 'PLAY'],
      [['hu', 'noSuchKey'], 'noSuchKey'],
      [['en', 'noSuchKey', { a: 1 }], 'noSuchKey']
    ];
    for (const [args, expected] of cases) {
      assert.equal(texts.lookup_text(...args), expected, JSON.stringify(args));
    }
  });

  await t.test('a key missing from Hungarian falls back to English', () => {
    const tables = { en: { only: 'English {name}', both: 'en' }, hu: { both: 'hu' } };
    assert.equal(texts.lookup_in(tables, 'hu', 'only', { name: 'x' }), 'English x');
    assert.equal(texts.lookup_in(tables, 'hu', 'both'), 'hu');
    assert.equal(texts.lookup_in(tables, 'hu', 'neither'), 'neither');
  });
});

test('format_bytes', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [MIB - 1, '1024.0 KiB'],
    [MIB, '1.0 MiB'],
    [5.5 * 1024 * MIB, '5.5 GiB'],
    [1024 ** 4, '1.0 TiB'],
    [2048 * 1024 ** 4, '2048.0 TiB'],
    [-1, '0 B'],
    [NaN, '0 B'],
    [Infinity, '0 B'],
    [undefined, '0 B'],
    ['2048', '0 B']
  ];
  for (const [value, expected] of cases) assert.equal(format.format_bytes(value), expected, String(value));
});

test('percent', () => {
  const cases = [
    [[5, 10], 50],
    [[15, 10], 100],
    [[-5, 10], 0],
    [[5, 0], 0],
    [[0, 0, true], 100],
    [[1, 3, false], 100 / 3]
  ];
  for (const [args, expected] of cases) assert.equal(format.percent(...args), expected, JSON.stringify(args));
});

test('transfer panel', async (t) => {
  await t.test('overall and file percents', () => {
    const cases = [
      // [record, overall, file]
      [{ stage: 'checking', operation: 'hashing', checkedFiles: 3, totalFiles: 8, fileCompletedBytes: 50, fileTotalBytes: 100 }, 100 * 3.5 / 8, 50],
      [{ stage: 'checking', operation: 'checked', checkedFiles: 4, totalFiles: 8, fileCompletedBytes: 50, fileTotalBytes: 100 }, 50, 100],
      [{ stage: 'checking', operation: 'update-required', checkedFiles: 4, totalFiles: 8, fileCompletedBytes: 100, fileTotalBytes: 100 }, 50, 100],
      [{ stage: 'checking', operation: 'hashing', checkedFiles: 1, totalFiles: 4, fileCompletedBytes: 900, fileTotalBytes: 100 }, 50, 100],
      [{ stage: 'checking', operation: 'checking', checkedFiles: 1, totalFiles: 4, fileCompletedBytes: 0, fileTotalBytes: 0 }, 25, 0],
      [{ stage: 'downloading', operation: 'downloading', completedBytes: 30, totalBytes: 120, fileCompletedBytes: 5, fileTotalBytes: 0 }, 25, 0],
      [{ stage: 'downloading', operation: 'verified', completedBytes: 0, totalBytes: 0, fileTotalBytes: 0 }, 0, 100],
      [{ stage: 'downloading', operation: 'copying', fileTotalBytes: 0 }, 0, 100],
      [{ stage: 'ready', operation: 'downloading', completedBytes: 1, totalBytes: 50, fileCompletedBytes: 1, fileTotalBytes: 50 }, 100, 100],
      [{ stage: 'error', operation: 'downloading', completedBytes: 60, totalBytes: 50 }, 100, 0],
      [{}, 0, 0],
      [{ stage: 'downloading', completedBytes: '10', totalBytes: 100 }, 0, 0]
    ];
    for (const [record, overall, file] of cases) {
      assert.equal(format.overall_percent(record), overall, 'overall ' + JSON.stringify(record));
      assert.equal(format.file_percent(record), file, 'file ' + JSON.stringify(record));
    }
  });

  await t.test('lines while checking and while downloading, in both languages', () => {
    const checking = {
      stage: 'checking', operation: 'hashing', file: 'System/Interface.u', destination: '',
      checkedFiles: 12, totalFiles: 40, fileCompletedBytes: 512, fileTotalBytes: 2048
    };
    const en = format.transfer_view(checking, 'en');
    assert.equal(en.overallLabel, 'Checking files');
    assert.equal(en.overallDetail, '12 / 40 files · 30.6%');
    assert.equal(en.operationLabel, 'Verifying file contents');
    assert.equal(en.fileName, 'System/Interface.u');
    assert.equal(en.fileDetail, '25.0% · 512 B / 2.0 KiB');
    assert.equal(en.destination, 'Destination: client folder');
    const hu = format.transfer_view(checking, 'hu');
    assert.equal(hu.overallLabel, 'Fájlok ellenőrzése');
    assert.equal(hu.overallDetail, '12 / 40 fájl · 30.6%');
    assert.equal(hu.destination, 'Cél: kliensmappa');

    const downloading = {
      stage: 'downloading', operation: 'verified', file: '', destination: 'D:\\HighFive\\System\\L2.exe',
      completedBytes: 3 * MIB, totalBytes: 12 * MIB, completedFiles: 2, pendingFiles: 7,
      fileCompletedBytes: 1024, fileTotalBytes: 1024
    };
    const d = format.transfer_view(downloading, 'en');
    assert.equal(d.overallLabel, 'Downloading the update');
    assert.equal(d.overallDetail, '3.0 MiB / 12.0 MiB · 2 / 7 files · 25.0%');
    assert.equal(d.operationLabel, 'Download verified');
    assert.equal(d.fileName, '—');
    assert.equal(d.fileDetail, '100.0%');
    assert.equal(d.destination, 'Destination: D:\\HighFive\\System\\L2.exe');

    // The origin of the file, and one passed over, while downloading only.
    const mirrored = Object.assign({}, downloading, {
      origin: 'https://mirror.example:8443', passedOverOrigin: 'https://releases.example'
    });
    assert.equal(format.transfer_view(mirrored, 'en').fileDetail,
      '100.0% · from mirror.example:8443 · passed over: releases.example');
    assert.equal(format.transfer_view(mirrored, 'hu').fileDetail,
      '100.0% · forrás: mirror.example:8443 · kihagyott forrás: releases.example');
    assert.equal(format.transfer_view(Object.assign({}, mirrored, { stage: 'ready' }), 'en').fileDetail, '100.0%');
  });

  await t.test('an unknown operation reads as the current file; recent actions newest first', () => {
    const view = format.transfer_view({
      stage: 'downloading', operation: 'teleporting',
      recentActions: [
        { operation: 'copied', file: 'a.dat', destination: '/games/a.dat' },
        { operation: 'replaced', file: 'b.dat', destination: '/games/b.dat' }
      ]
    }, 'en');
    assert.equal(view.operationLabel, 'Current file');
    assert.equal(view.recentTitle, 'Recent changes (2)');
    assert.deepEqual(view.recent, [
      { line: 'File replaced · b.dat', destination: '→ /games/b.dat' },
      { line: 'New file added · a.dat', destination: '→ /games/a.dat' }
    ]);
    assert.equal(format.transfer_view({ stage: 'downloading' }, 'hu').recentTitle, 'Legutóbbi módosítások (0)');
  });

  await t.test('the header names the state of the job', () => {
    const record = { completedBytes: 3 * MIB, totalBytes: 12 * MIB };
    const cases = [
      [{ stage: 'manifest' }, false, 'manifest', 'Loading update information', 'Frissítési adatok betöltése'],
      [{ stage: 'checking' }, false, 'checking', 'Checking files', 'Fájlok ellenőrzése'],
      [{ stage: 'downloading' }, false, 'downloading', 'Downloading the update', 'A frissítés letöltése'],
      [{ stage: 'downloading' }, true, 'paused', 'Update paused', 'A frissítés szünetel'],
      [{ stage: 'ready' }, false, 'ready', 'Update finished', 'A frissítés befejeződött'],
      [{ stage: 'error', message: 'A frissítés megszakítva.' }, false, 'cancelled', 'Update cancelled', 'A frissítés megszakítva'],
      [{ stage: 'error', message: 'Sérült letöltés: System/L2.exe' }, false, 'error', 'Update failed', 'A frissítés sikertelen'],
      [{ stage: 'failed' }, false, 'failed', 'Update failed', 'A frissítés sikertelen'],
      [{ stage: 'somethingNew' }, false, 'somethingNew', 'Client update', 'Kliensfrissítés']
    ];
    for (const [extra, paused, state, en, hu] of cases) {
      const progress = Object.assign({}, record, extra);
      assert.equal(format.transfer_view(progress, 'en', paused).state, state, state);
      assert.equal(format.transfer_view(progress, 'en', paused).overallLabel, en, state);
      assert.equal(format.transfer_view(progress, 'hu', paused).overallLabel, hu, state);
    }
  });

  await t.test('shown for job stages only', () => {
    const cases = [
      ['idle', false], ['preview', false], ['', false], [undefined, false],
      ['vc_runtime_downloading', false], ['vc_runtime_installing', false],
      ['manifest', true], ['checking', true], ['downloading', true], ['ready', true], ['error', true]
    ];
    for (const [stage, shown] of cases) assert.equal(rules.shows_transfer(stage), shown, String(stage));
  });
});

test('status line, play label, server indicators and launcher banner', async (t) => {
  await t.test('client status line', () => {
    const cases = [
      [['downloading', true], 'paused'],
      [['downloading', false], 'stage_downloading'],
      [['waiting-network', false], 'stage_waiting-network'],
      [['vc_runtime_installing', false], 'stage_vc_runtime_installing'],
      [['error', false], 'stage_error'],
      [['error', false, 'A frissítés megszakítva.'], 'stage_cancelled'],
      [['error', false, 'A letöltött fájl mérete eltér a manifesttől.'], 'stage_error'],
      [['idle', false], 'idle'],
      [['preview', false], 'idle'],
      [['launched', false], 'idle'],
      [['', false], 'idle']
    ];
    for (const [args, key] of cases) assert.equal(rules.status_line_key(...args), key, JSON.stringify(args));
    assert.equal(format.panel_header_key('waiting-network'), 'panelWaitingNetwork');
  });

  await t.test('play label follows the running clients', () => {
    const cases = [
      [{ runningClients: null, maxClients: 3 }, 'PLAY'],
      [{ runningClients: 0, maxClients: 3 }, 'PLAY'],
      [{ runningClients: 1, maxClients: 3 }, 'SECOND CLIENT'],
      [{ runningClients: 2, maxClients: 3 }, 'THIRD CLIENT'],
      [{ runningClients: 3, maxClients: 3 }, '3 / 3 CLIENTS RUNNING'],
      [{ runningClients: 4 }, '4 / 3 CLIENTS RUNNING'],
      [{ runningClients: 2, maxClients: 2 }, '2 / 2 CLIENTS RUNNING']
    ];
    for (const [status, label] of cases) {
      const { key, values } = rules.play_label(status);
      assert.equal(texts.lookup_text('en', key, values), label, JSON.stringify(status));
    }
  });

  await t.test('server indicator', () => {
    const status = { login: { reachable: true }, game: { reachable: false } };
    const cases = [
      [[status, 'login', false, true], ['online', 'ONLINE', 'Whether the server port accepts connections']],
      [[status, 'game', false, true], ['offline', 'OFFLINE', 'Whether the server port accepts connections']],
      [[{ login: {} }, 'login', false, true], ['checking', 'Checking…', 'Checking the connection…']],
      [[null, 'game', false, true], ['checking', 'Checking…', 'Checking the connection…']],
      [[status, 'login', true, true], ['unknown', 'Unknown', 'The server status could not be read. It is tried again shortly.']],
      [[status, 'login', false, false], ['unknown', 'Unknown', 'Server status is shown in the desktop launcher.']]
    ];
    for (const [args, [state, word, tooltip]] of cases) {
      assert.deepEqual(rules.server_indicator(...args, 'en'), { state, word, tooltip }, JSON.stringify(args));
    }
    assert.equal(rules.server_indicator(status, 'login', false, true, 'hu').word, 'ONLINE');
  });

  await t.test('launcher banner stages (a rollback that has happened is told once, not as a banner)', () => {
    const cases = [
      ['checking', 'launcher_checking'], ['downloading', 'launcher_downloading'], ['ready', 'launcher_ready'],
      ['restarting', 'launcher_restarting'], ['rollback', null],
      ['current', null], ['unavailable', null], ['', null], ['preview', null], ['idle', null]
    ];
    for (const [stage, key] of cases) assert.equal(rules.launcher_banner_key(stage), key, stage);
  });
});

test('speed, time left and the job summary', async (t) => {
  await t.test('durations', () => {
    const cases = [
      [0, '0 s', '0 mp'], [42.4, '42 s', '42 mp'], [185, '3 min 5 s', '3 perc 5 mp'],
      [4800, '1 h 20 min', '1 óra 20 perc'], [-3, '0 s', '0 mp'], [NaN, '0 s', '0 mp']
    ];
    for (const [seconds, en, hu] of cases) {
      assert.equal(format.format_duration('en', seconds), en, String(seconds));
      assert.equal(format.format_duration('hu', seconds), hu, String(seconds));
    }
  });

  await t.test('speed and time left only when the record has them', () => {
    const base = { stage: 'downloading', completedBytes: 3 * MIB, totalBytes: 12 * MIB, completedFiles: 2, pendingFiles: 7 };
    const cases = [
      [{}, ''],
      [{ bytesPerSecond: 5 * MIB }, '5.0 MiB/s'],
      [{ bytesPerSecond: 5 * MIB, secondsLeft: 95 }, '5.0 MiB/s · 1 min 35 s left'],
      [{ bytesPerSecond: 0, secondsLeft: 'soon' }, ''],
      [{ stage: 'checking', bytesPerSecond: MIB, secondsLeft: 4 }, '']
    ];
    for (const [extra, expected] of cases) {
      assert.equal(format.rate_detail(Object.assign({}, base, extra), 'en'), expected, JSON.stringify(extra));
    }
    const record = Object.assign({}, base, { bytesPerSecond: 5 * MIB, secondsLeft: 95 });
    assert.equal(format.rate_detail(record, 'hu'), '5.0 MiB/mp · még 1 perc 35 mp');
    assert.equal(format.transfer_view(record, 'en').overallDetail, '3.0 MiB / 12.0 MiB · 2 / 7 files · 25.0% · 5.0 MiB/s · 1 min 35 s left');
    // A paused transfer has no speed.
    assert.equal(format.transfer_view(record, 'en', true).overallDetail, '3.0 MiB / 12.0 MiB · 2 / 7 files · 25.0%');
  });

  await t.test('summary of a finished job', () => {
    const done = { stage: 'ready', checkedFiles: 5120, completedFiles: 14, completedBytes: 700 * MIB };
    assert.equal(format.job_summary(done, 125, 'en'), 'Checked 5120 files and downloaded 14 (700.0 MiB) in 2 min 5 s.');
    assert.equal(format.job_summary(done, 125, 'hu'), '5120 fájl ellenőrizve, 14 letöltve (700.0 MiB), 2 perc 5 mp alatt.');
    const nothing = { stage: 'ready', checkedFiles: 40, completedFiles: 0 };
    assert.equal(format.job_summary(nothing, 3, 'en'), 'Checked 40 files in 3 s; nothing needed downloading.');
    assert.equal(format.job_summary(nothing, 3, 'hu'), '40 fájl ellenőrizve 3 mp alatt; semmit sem kellett letölteni.');
    // A large file rebuilt from its old copy: what was fetched, and what was reused.
    const rebuilt = { stage: 'ready', checkedFiles: 40, completedFiles: 1, completedBytes: 12 * MIB, reusedBytes: 588 * MIB };
    assert.equal(format.job_summary(rebuilt, 9, 'en'),
      'Checked 40 files and updated 1: downloaded 12.0 MiB, reused 588.0 MiB from the files already here, in 9 s.');
    assert.equal(format.job_summary(rebuilt, 9, 'hu'),
      '40 fájl ellenőrizve, 1 frissítve: 12.0 MiB letöltve, 588.0 MiB a meglévő fájlokból újrahasznosítva, 9 mp alatt.');
  });
});

test('install offer', async (t) => {
  await t.test('replaces play only in the desktop launcher, without a client and with none running', () => {
    const GIB = 1024 ** 3;
    const missing = { configured: true, installed: false, required: true, totalBytes: 1.5 * GIB };
    const cases = [
      ['no folder yet', {}, 0, '', true, { key: 'install', values: {} }],
      ['folder without the client', missing, 0, 'D:\\HighFive', true, { key: 'installSize', values: { size: '1.5 GiB' } }],
      ['size unknown', Object.assign({}, missing, { totalBytes: null }), null, 'D:\\HighFive', true, { key: 'install', values: {} }],
      ['installed', Object.assign({}, missing, { installed: true }), 0, 'D:\\HighFive', true, null],
      ['not read yet', { required: false }, 0, 'D:\\HighFive', true, null],
      ['a client runs from elsewhere', missing, 1, 'D:\\HighFive', true, null],
      ['browser preview', missing, 0, '', false, null]
    ];
    for (const [name, release, running, folder, shell, expected] of cases) {
      assert.deepEqual(rules.install_offer(release, { runningClients: running }, folder, shell), expected, name);
    }
  });
});

test('error explanations', async (t) => {
  await t.test('read how much space a refused download misses from the native text', () => {
    const refusal = (missing) => `Nincs elég szabad hely a kliensmappa meghajtóján: még ${missing} kell (a letöltéshez 9 GiB szükséges, szabad 1 B).`;
    assert.equal(rules.missing_space(refusal('1,5 GiB')), 1.5 * 1024 ** 3);
    assert.equal(rules.missing_space(refusal('312,4 MiB')), 312.4 * 1024 ** 2);
    assert.equal(rules.missing_space(refusal('17 B')), 17);
    assert.equal(rules.missing_space('No space left on device (os error 28)'), null);
    assert.equal(rules.missing_space(undefined), null);
  });
  await t.test('say what happened and what to do, for native, system, network and page texts', () => {
    const cases = [
      ['error sending request for url (https://updates.example/updater/h5/manifest.json): Could not resolve host', 'explainNetwork'],
      ['error sending request for url (https://updates.example/updater/blobs/ab): Operation timed out after 30000 milliseconds', 'explainNetwork'],
      ['HTTP status server error (503 Service Unavailable) for url (https://updates.example/updater/h5/manifest.json)', 'explainServer'],
      ['A célmappa nem hozható létre: No space left on device (os error 28)', 'explainDiskFull'],
      ['There is not enough space on the disk. (os error 112)', 'explainDiskFull'],
      ['A célmappa nem hozható létre: Permission denied (os error 13)', 'explainAccess'],
      ['Read-only file system (os error 30)', 'explainAccess'],
      ['A telepítési mappa nem írható: Read-only file system (os error 30)', 'explainAccess'],
      ['Még nincs beállított telepítési mappa.', 'explainNoFolder'],
      ['A telepítési mappa még nem létezik: D:\\Games\\HighFive', 'explainNoFolder'],
      ['A telepítési mappa nem nyitható meg: xdg-open was not found', 'explainFileManager'],
      ['A naplómappa nem nyitható meg: xdg-open was not found', 'explainFileManager'],
      ['Nincs elég szabad hely a kliensmappa meghajtóján: még 1,5 GiB kell (a letöltéshez 2,0 GiB szükséges, szabad 512,0 MiB).', 'explainNoRoom'],
      ['Nem cserélhető a kliensfájl; zárd be a játékot: System/L2.exe', 'explainInUse'],
      ['Frissítés előtt zárd be a futó Kestrova klienseket.', 'explainInUse'],
      ['Egy másik launcher még indít vagy frissít. Próbáld újra később.', 'explainOtherLauncher'],
      ['Már fut kliensfrissítés.', 'explainOtherLauncher'],
      ['Az 1+2 limit elérve: már három Kestrova kliens fut.', 'explainLimit'],
      ['Válassz külön kliensmappát, ne a meghajtó gyökerét.', 'explainFolder'],
      ['Linkelt telepítési útvonal nem használható.', 'explainFolder'],
      ['Abszolút, szülőkönyvtár-hivatkozás nélküli útvonal szükséges.', 'explainFolder'],
      ['Sérült letöltés: System/L2.exe', 'explainDamaged'],
      ['A kiadási manifest aláírása érvénytelen.', 'explainDamaged'],
      ['Elavult kiadási manifest: sorszáma 4, a már elfogadotté 5.', 'explainStaleRelease'],
      ['Elavult kiadási manifest: lejárt 2027-01-10T00:00:00Z-kor; a számítógép órája szerint most 2027-03-01T00:00:00Z. A kiadási szerver régi kiadást szolgál ki.', 'explainStaleRelease'],
      ['Elavult kiadási manifest: lejárt 2027-01-10T00:00:00Z-kor; a számítógép órája szerint most 2027-03-01T00:00:00Z. A szerver órája szerint 2027-01-03T04:23:39Z: a számítógép órája rosszul jár.', 'explainWrongClock'],
      ['A kliens nem teljes; indítsd el a frissítést.', 'explainIncomplete'],
      ['Konfiguráció mentési hiba.', 'explainSettings'],
      ['Érvénytelen sebességkorlát.', 'explainSpeed'],
      ['A párhuzamosság 1–16 lehet.', 'explainParallel'],
      ['Nem nyitható meg az alapértelmezett böngésző.', 'explainBrowser'],
      ['A mappaválasztó az asztali launcherben érhető el.', 'explainDesktopOnly'],
      ['Az Interlude frissítési csatorna még nem elérhető.', 'explainInterlude'],
      ['The Visual C++ runtime installer ended with exit code 1603', 'explainRuntime'],
      ['Hibás egészségi visszajelzés', 'explainUnknown'],
      ['', 'explainUnknown']
    ];
    for (const [text, key] of cases) {
      assert.equal(rules.explain_error(text), key, text);
      for (const language of ['en', 'hu']) assert.ok(texts.TEXTS[language][key], `${language}.${key}`);
    }
  });
});

test('speed field', () => {
  const cases = [
    ['2.5', 2.5 * MIB, true],
    ['2,5', 2.5 * MIB, true],
    ['0', 0, true],
    ['1024', 1024 * MIB, true],
    [' 16 ', 16 * MIB, true],
    ['0.1', 0.1 * MIB, false],
    ['', NaN, false],
    ['abc', NaN, false],
    ['1025', 1025 * MIB, false],
    ['1e3', 1000 * MIB, true]
  ];
  for (const [field, bytes, acceptedAsRate] of cases) {
    const value = rules.speed_to_bytes(rules.parse_number_field(field));
    assert.ok(Object.is(value, bytes), `${field} -> ${value}`);
    const refusal = rules.check_command_args('set_rate_limit', { bytesPerSec: value });
    assert.equal(refusal, acceptedAsRate ? null : 'Érvénytelen sebességkorlát.', field);
  }
});

test('argument rules', async (t) => {
  const UNKNOWN = 'Ismeretlen launcherparancs.';
  const PATH = 'Abszolút, szülőkönyvtár-hivatkozás nélküli útvonal szükséges.';
  const OPTIONS = 'Érvénytelen játékbeállítás.';

  await t.test('command names', () => {
    const direct = ['get_server_status', 'open_master_account', 'get_update_status', 'pick_install_dir',
      'get_discord_presence', 'set_discord_presence', 'get_launch_status', 'get_launcher_update_status',
      'get_client_release_status', 'apply_launcher_update', 'launcher_ready', 'open_install_dir', 'open_logs_dir',
      'move_install_dir'];
    const free = (name) => !['set_discord_presence', 'set_project', 'clear_install_dir', 'set_concurrency',
      'set_rate_limit', 'set_install_dir', 'move_install_dir', 'set_client_language', 'set_game_options'].includes(name);
    for (const name of rules.CATALOG_COMMANDS.concat(direct).filter(free)) {
      assert.equal(rules.check_command_args(name, {}), null, name);
    }
    for (const name of ['check_launcher_update', 'GET_UI_CONFIG', '', 'get_ui_config ', 'constructor', '__proto__', null, 42]) {
      assert.equal(rules.check_command_args(name, {}), UNKNOWN, String(name));
    }
  });

  await t.test('the page carries the same catalogue as the native side', () => {
    const file = path.resolve(__dirname, '..', '..', 'src', 'shell', 'command_catalog.json');
    const names = JSON.parse(fs.readFileSync(file, 'utf8')).map((entry) => entry.name);
    assert.equal(names.length, 50);
    assert.deepEqual(rules.CATALOG_COMMANDS.slice().sort(), names.slice().sort());
  });

  await t.test('arguments', () => {
    const cases = [
      ['set_discord_presence', { enabled: true }, null],
      ['set_discord_presence', { enabled: false }, null],
      ['set_discord_presence', { enabled: 'true' }, 'Hibás Discord-beállítás.'],
      ['set_discord_presence', {}, 'Hibás Discord-beállítás.'],
      ['set_project', { id: 'h5' }, null],
      ['set_project', { id: 'interlude' }, null],
      ['set_project', { id: 'H5' }, 'Érvénytelen kliensprofil.'],
      ['clear_install_dir', { id: 'il' }, 'Érvénytelen kliensprofil.'],
      ['clear_install_dir', { id: 'interlude' }, null],
      ['set_concurrency', { value: 1 }, null],
      ['set_concurrency', { value: 16 }, null],
      ['set_concurrency', { value: 0 }, 'A párhuzamos letöltések száma 1–16 lehet.'],
      ['set_concurrency', { value: 17 }, 'A párhuzamos letöltések száma 1–16 lehet.'],
      ['set_concurrency', { value: 2.5 }, 'A párhuzamos letöltések száma 1–16 lehet.'],
      ['set_concurrency', { value: '4' }, 'A párhuzamos letöltések száma 1–16 lehet.'],
      ['set_concurrency', { value: NaN }, 'A párhuzamos letöltések száma 1–16 lehet.'],
      ['set_rate_limit', { bytesPerSec: 0 }, null],
      ['set_rate_limit', { bytesPerSec: 1073741824 }, null],
      ['set_rate_limit', { bytesPerSec: 1073741825 }, 'Érvénytelen sebességkorlát.'],
      ['set_rate_limit', { bytesPerSec: -1 }, 'Érvénytelen sebességkorlát.'],
      ['set_rate_limit', { bytesPerSec: '1024' }, 'Érvénytelen sebességkorlát.'],
      ['set_client_language', { lang: 'hu' }, null],
      ['set_client_language', { lang: 'HU' }, 'Nem támogatott nyelv.'],
      ['set_client_language', {}, 'Nem támogatott nyelv.'],
      ['set_game_options', { patches: {} }, null],
      ['set_game_options', { patches: { language: 'hu', windowed: false, lowDetail: true } }, null],
      ['set_game_options', {}, OPTIONS],
      ['set_game_options', { patches: [] }, OPTIONS],
      ['set_game_options', { patches: null }, OPTIONS],
      ['set_game_options', { patches: { language: 'de' } }, OPTIONS],
      ['set_game_options', { patches: { windowed: 'no' } }, OPTIONS],
      ['set_game_options', { patches: { zoom: 2 } }, OPTIONS]
    ];
    for (const [command, args, expected] of cases) {
      assert.equal(rules.check_command_args(command, args), expected, `${command} ${JSON.stringify(args)}`);
    }
  });

  await t.test('install paths', () => {
    const cases = [
      ['C:\\Games\\HighFive', true],
      ['d:/games/highfive', true],
      ['C:\\', true],
      ['/home/player/HighFive', true],
      ['/opt', true],
      ['/', false],
      ['//server/share', false],
      ['C:Games', false],
      ['Games\\HighFive', false],
      ['relative/path', false],
      ['', false],
      ['C:\\Games\\..\\Windows', false],
      ['/games/../etc', false],
      ['/games/..', false],
      ['C:\\Games\\..hidden\\x', true],
      ['/games/.../x', true],
      ['/games/a\u0000b', false],
      [42, false]
    ];
    for (const [value, accepted] of cases) {
      for (const command of ['set_install_dir', 'move_install_dir']) {
        assert.equal(rules.check_command_args(command, { path: value }), accepted ? null : PATH, `${command} ${JSON.stringify(value)}`);
      }
    }
  });
});

test('preview stub', async (t) => {
  const NOT_CONNECTED = ': ez az integráció még nincs bekötve. Böngészős előnézetben nem indult külső művelet.';

  function open_preview(storage = preview.memory_storage()) {
    const call = bridge.create_caller({}, preview.create_preview_stub(storage));
    return { storage, call };
  }

  await t.test('starts from the defaults and answers the fixed questions', async () => {
    const { call } = open_preview();
    assert.deepEqual(await call('get_ui_config'), { concurrency: 4, mode: 'browser-preview', project: 'h5', rateLimit: 0 });
    assert.equal(await call('get_install_dir'), null);
    assert.deepEqual(await call('get_game_options'), { language: 'en', windowed: true, lowDetail: false });
    assert.equal((await call('get_discord_presence')).enabled, true);
    assert.equal(await call('launcher_ready'), true);
    assert.equal((await call('get_launcher_update_status')).stage, 'preview');
    assert.equal((await call('get_update_status')).stage, 'preview');
  });

  await t.test('refusals', async () => {
    const { call } = open_preview();
    const cases = [
      ['apply_launcher_update', {}, 'Önfrissítés csak az asztali launcherben érhető el.'],
      ['pick_install_dir', {}, 'A mappaválasztó az asztali launcherben érhető el.'],
      ['check_update', { force: true }, 'check_update' + NOT_CONNECTED],
      ['launch_game', { force: false }, 'launch_game' + NOT_CONNECTED],
      ['quit_app', {}, 'quit_app' + NOT_CONNECTED],
      ['open_master_account', {}, 'open_master_account' + NOT_CONNECTED],
      ['check_launcher_update', {}, 'Ismeretlen launcherparancs.'],
      ['set_concurrency', { value: 17 }, 'A párhuzamos letöltések száma 1–16 lehet.']
    ];
    for (const [command, args, text] of cases) {
      await assert.rejects(call(command, args), (error) => error === text, command);
    }
  });

  await t.test('settings survive in storage; refused changes leave it alone', async () => {
    const { storage, call } = open_preview();
    await call('set_install_dir', { path: '/games/HighFive' });
    await call('set_concurrency', { value: 9 });
    await call('set_rate_limit', { bytesPerSec: 5 * MIB });
    assert.deepEqual(await call('set_game_options', { patches: { lowDetail: true } }), { language: 'en', windowed: true, lowDetail: true });
    await call('set_discord_presence', { enabled: false });
    const before = storage.getItem(preview.PREVIEW_KEY);
    await assert.rejects(call('set_rate_limit', { bytesPerSec: 0.1 * MIB }));
    await assert.rejects(call('set_install_dir', { path: 'relative' }));
    assert.equal(storage.getItem(preview.PREVIEW_KEY), before);

    const again = open_preview(storage).call;
    assert.deepEqual(await again('get_ui_config'), { concurrency: 9, mode: 'browser-preview', project: 'h5', rateLimit: 5 * MIB });
    assert.equal(await again('get_install_dir'), '/games/HighFive');
    assert.equal((await again('get_game_options')).lowDetail, true);
    assert.equal((await again('get_discord_presence')).enabled, false);
    // The folder belongs to the profile it was set for.
    await again('set_project', { id: 'interlude' });
    assert.equal(await again('get_install_dir'), null);
  });

  await t.test('damaged storage reads as the defaults', async () => {
    for (const stored of ['{not json', '[]', '"x"', JSON.stringify({ concurrency: 99, rateLimit: -4, project: 'x', folders: { h5: 'rel' } })]) {
      const storage = preview.memory_storage();
      storage.setItem(preview.PREVIEW_KEY, stored);
      const { call } = open_preview(storage);
      assert.deepEqual(await call('get_ui_config'), { concurrency: 4, mode: 'browser-preview', project: 'h5', rateLimit: 0 }, stored);
      assert.equal(await call('get_install_dir'), null, stored);
    }
  });
});

test('the bridge sends only what passes the rules, and passes native errors on as text', async () => {
  const sent = [];
  const win = {
    webkit: {
      messageHandlers: {
        launcher_command: {
          postMessage(message) {
            sent.push(message);
            if (message.command === 'launch_game') return Promise.reject(new Error('Az 1+2 limit elérve: már három Kestrova kliens fut.'));
            return Promise.resolve({ ok: message.command });
          }
        }
      }
    }
  };
  const call = bridge.create_caller(win, () => assert.fail('the preview stub must not answer inside the launcher'));
  assert.deepEqual(await call('get_ui_config'), { ok: 'get_ui_config' });
  await assert.rejects(call('set_rate_limit', { bytesPerSec: 0.5 }), (e) => e === 'Érvénytelen sebességkorlát.');
  await assert.rejects(call('launch_game', { force: false }), (e) => e === 'Az 1+2 limit elérve: már három Kestrova kliens fut.');
  assert.deepEqual(sent, [
    { command: 'get_ui_config', args: {} },
    { command: 'launch_game', args: { force: false } }
  ]);
});

test('inside WebView2 each call waits for the reply of its own id, errors reject as text, and events reach the page', async () => {
  const posted = [];
  const listeners = [];
  const events = [];
  let hostGone = false;
  const win = {
    __kestrovaEvent: (name, payload) => events.push([name, payload]),
    chrome: {
      webview: {
        postMessage(message) {
          if (hostGone) throw new Error('the host is gone');
          posted.push(message);
        },
        addEventListener(type, listener) {
          if (type === 'message') listeners.push(listener);
        }
      }
    }
  };
  const deliver = (data) => listeners.forEach((listener) => listener({ data }));
  const call = bridge.create_caller(win, () => assert.fail('the preview stub must not answer inside the launcher'));
  const first = call('get_ui_config');
  const second = call('launch_game', { force: false });
  const third = call('get_install_dir');
  assert.deepEqual(posted.map((m) => [m.command, m.args]), [['get_ui_config', {}], ['launch_game', { force: false }], ['get_install_dir', {}]]);
  const ids = posted.map((m) => m.id);
  assert.equal(new Set(ids).size, 3, 'every call has its own id');

  // Replies come in any order; strays and foreign messages change nothing.
  deliver({ kind: 'reply', id: ids[2], value: 'C:\\Games\\Kestrova' });
  deliver({ kind: 'reply', id: 9999, value: 'nobody asked' });
  deliver('a plain text message');
  deliver(null);
  deliver({ kind: 'event', name: 'update-progress', payload: { stage: 'checking' } });
  deliver({ kind: 'reply', id: ids[1], error: 'Az 1+2 limit elérve: már három Kestrova kliens fut.' });
  deliver({ kind: 'reply', id: ids[0] });
  deliver({ kind: 'reply', id: ids[2], value: 'a second reply for a settled call' });
  assert.equal(await third, 'C:\\Games\\Kestrova');
  await assert.rejects(second, (e) => e === 'Az 1+2 limit elérve: már három Kestrova kliens fut.');
  assert.equal(await first, null, 'a reply without a value is null');
  assert.deepEqual(events, [['update-progress', { stage: 'checking' }]]);

  // A second caller on the same window shares the channel: one listener.
  const again = bridge.create_caller(win, () => assert.fail('no preview'));
  const fourth = again('get_launch_status');
  deliver({ kind: 'reply', id: posted[3].id, value: { runningClients: 0 } });
  assert.deepEqual(await fourth, { runningClients: 0 });
  assert.equal(listeners.length, 1);
  assert.ok(!ids.includes(posted[3].id), 'ids are not reused');

  // A refused argument never reaches the host; a host that throws rejects the call.
  await assert.rejects(call('set_rate_limit', { bytesPerSec: 0.5 }), (e) => e === 'Érvénytelen sebességkorlát.');
  assert.equal(posted.length, 4);
  hostGone = true;
  await assert.rejects(call('get_launch_status'), (e) => e === 'the host is gone');
});
