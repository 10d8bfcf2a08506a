/*
 * Kestrova Launcher: the page shown in the launcher window.
 *
 * One classic script. In the window it mounts the whole interface into #app;
 * loaded with require() (Node) it only hands out its pure helpers, so the
 * texts, formatting and argument rules can be tested without a browser.
 *
 * Everything the page shows comes from commands it sends to the native side
 * through one bridge call (see native_channel) and from polls at fixed
 * periods. Opened in a plain browser, it answers from a small preview stub
 * kept in browser storage instead.
 */
(function (root, factory) {
  'use strict';
  var api = factory(root);
  if (typeof module === 'object' && module && module.exports) {
    module.exports = api;
    return;
  }
  var doc = root.document;
  if (!doc) return;
  var start = function () {
    var mount = doc.getElementById('app');
    if (mount) api.mount_page(root, mount);
  };
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})(typeof window !== 'undefined' ? window : globalThis, function (root) {
  'use strict';

  // ---------------------------------------------------------------------------
  // Fixed data

  /** The native command catalogue: the 50 names the dispatcher looks up. */
  var CATALOG_COMMANDS = Object.freeze([
    'activate_promo', 'auth_login', 'auth_logout', 'auth_socials', 'cancel_netdiag',
    'cancel_update', 'check_tcp_port', 'check_update', 'clear_install_dir', 'create_invoice',
    'game_character_title', 'get_account', 'get_captcha_config', 'get_characters', 'get_dashboard',
    'get_game_options', 'get_game_proxies', 'get_install_dir', 'get_projects', 'get_resource_info',
    'get_ui_config', 'is_seeding', 'launch_game', 'launcher_news', 'launcher_socials',
    'launcher_version', 'log_client', 'open_payment', 'pause_update', 'promo_history',
    'quit_app', 'request_benefit', 'run_netdiag', 'save_netdiag_report', 'self_integrity_ok',
    'self_update', 'self_update_check', 'set_client_language', 'set_concurrency', 'set_game_options',
    'set_install_dir', 'set_project', 'set_rate_limit', 'shop_categories', 'shop_category',
    'shop_common', 'shop_packages_bulk', 'social_login', 'start_update', 'user_socials'
  ]);

  /** Commands the native side handles by name outside the catalogue. */
  var DIRECT_COMMANDS = Object.freeze([
    'get_server_status', 'open_master_account', 'get_update_status', 'pick_install_dir',
    'get_discord_presence', 'set_discord_presence', 'get_launch_status',
    'get_launcher_update_status', 'get_client_release_status', 'apply_launcher_update',
    'launcher_ready', 'open_install_dir', 'open_logs_dir', 'move_install_dir'
  ]);

  var PROFILES = Object.freeze({
    h5: Object.freeze({ id: 'h5', name: 'High Five', tag: 'H5', chronicle: 'High Five', scene: 'images/forest.svg' }),
    interlude: Object.freeze({ id: 'interlude', name: 'Interlude', tag: 'IL', chronicle: 'Interlude', scene: 'images/forest.svg' })
  });
  /** Profiles offered in the rail. Only this one has a release channel. */
  var OFFERED_PROFILES = Object.freeze(['h5']);
  var PLAYABLE_PROFILE = 'h5';

  var LANGUAGE_KEY = 'kestrova.launcher.language';
  /** The launcher release whose rejection the player has been told about. */
  var REJECTED_NOTICE_KEY = 'kestrova.launcher.rejected-notice';
  var PREVIEW_KEY = 'kestrova.launcher.preview.v1';
  var MIB = 1048576;
  var MAX_RATE_LIMIT = 1073741824;

  /** Poll periods in milliseconds. */
  /** A client job longer than this tells its end by a desktop notification when nobody watches the window. */
  var LONG_JOB_MS = 30000;

  var PERIODS = Object.freeze({
    launcherUpdate: 1000,
    launchStatus: 2500,
    updateStatus: 400,
    clientRelease: 120000,
    serverStatus: 30000
  });

  /**
   * The scene's mist drifts while someone is at the window and settles this
   * long after the last pointer, key or wheel input: an idle launcher left
   * open for hours should not spend a processor core on a background.
   */
  var MOTION_SETTLE_MS = 15000;

  // Stages that show the self-update banner while they last. "rollback" is
  // not among them: it reports a rollback that has already happened, and it
  // stays the status for the rest of the process, so the page says it once as
  // a notice instead of a banner that never ends.
  var LAUNCHER_BANNER_STAGES = Object.freeze(['checking', 'downloading', 'ready', 'restarting']);
  var OPS_FULL = Object.freeze(['checked', 'update-required', 'cached', 'preserving', 'complete', 'verified', 'copying', 'replacing', 'moved']);
  var OPS_WITHOUT_FILE_PART = Object.freeze(['checked', 'update-required']);
  var OPS_WITH_BYTES = Object.freeze(['hashing', 'downloading', 'moving']);

  var ERR_UNKNOWN_COMMAND = 'Ismeretlen launcherparancs.';
  var ERR_DISCORD = 'Hibás Discord-beállítás.';
  var ERR_PROFILE = 'Érvénytelen kliensprofil.';
  var ERR_CONCURRENCY = 'A párhuzamos letöltések száma 1–16 lehet.';
  var ERR_RATE = 'Érvénytelen sebességkorlát.';
  var ERR_PATH = 'Abszolút, szülőkönyvtár-hivatkozás nélküli útvonal szükséges.';
  var ERR_LANGUAGE = 'Nem támogatott nyelv.';
  var ERR_GAME_OPTIONS = 'Érvénytelen játékbeállítás.';
  var PREVIEW_APPLY = 'Önfrissítés csak az asztali launcherben érhető el.';
  var PREVIEW_PICKER = 'A mappaválasztó az asztali launcherben érhető el.';
  var PREVIEW_OPEN_FOLDER = 'A mappa megnyitása az asztali launcherben érhető el.';
  var PREVIEW_NOT_CONNECTED = ': ez az integráció még nincs bekötve. Böngészős előnézetben nem indult külső művelet.';

  // ---------------------------------------------------------------------------
  // Texts

  var TEXTS = {
    en: {
      stage_vc_runtime_downloading: 'Downloading the Microsoft x86 Visual C++ Runtime…',
      stage_vc_runtime_installing: 'Installing the x86 Visual C++ Runtime. Approve the Windows prompt if shown.',
      updateAfterGame: 'A client update is available. It will be installed automatically after all game clients close.',
      updateDetected: 'Client update detected. Preparing automatic verification…',
      settings: 'Settings',
      account: 'My account',
      accountHint: 'Open your Kestrova account page in the browser',
      profiles: 'Client profiles',
      chronicles: 'Chronicles',
      profile: 'Profile',
      about: 'About',
      subtitle: 'The classic chronicle, ready when you are',
      intro: 'The launcher keeps your client complete and verified, updates it before every start and runs up to three clients side by side.',
      checkClient: 'Check client',
      installationSettings: 'Installation settings',
      chooseDirectory: 'Choose an installation folder',
      desktopStatus: 'client status in the desktop launcher',
      clients: '{count} / {max} clients',
      idle: 'Updates are checked automatically before launch.',
      paused: 'Update paused. Resume when you are ready.',
      pause: 'Pause',
      resume: 'Resume',
      cancel: 'Cancel',
      launch: 'PLAY',
      secondClient: 'SECOND CLIENT',
      thirdClient: 'THIRD CLIENT',
      limit: '{count} / {max} CLIENTS RUNNING',
      clientStarted: 'Client {slot} started.',
      upToDate: 'Your client is up to date.',
      saved: 'Settings saved.',
      savedPreview: 'Settings saved in this browser preview.',
      error: 'The operation could not be completed.',
      details: 'Details',
      closeNotice: 'Dismiss message',
      launcherSettings: 'Launcher settings',
      closeWindow: 'Close',
      directory: 'Installation folder',
      directoryHint: 'No folder chosen yet. Click to choose one.',
      browse: 'Browse…',
      directoryHelp: 'Use a folder of its own, not the root of a drive. Client files already in it are checked and kept when they match.',
      parallel: 'Parallel downloads',
      speed: 'Speed limit (MiB/s)',
      unlimited: '0 means unlimited',
      discord: 'Show my game activity on Discord',
      discordHelp: 'Discord shows that you are playing. Character details are never shared.',
      gameSettings: 'Language, window mode and detail level are set inside the game.',
      save: 'Save settings',
      aboutText: 'Kestrova Launcher keeps your game client complete and verified, and starts it with one click.',
      aboutUpdates: 'The client and the launcher itself receive signed, verified updates that install automatically.',
      language: 'Language',
      loginServer: 'Login server',
      gameServer: 'Game server',
      checking: 'Checking…',
      unknown: 'Unknown',
      desktopOnly: 'Server status is shown in the desktop launcher.',
      statusFailed: 'The server status could not be read. It is tried again shortly.',
      connectionCheck: 'Checking the connection…',
      tcpStatus: 'Whether the server port accepts connections',
      transfer: 'Client update',
      overallCheck: 'Checking files',
      overallDownload: 'Downloading the update',
      files: 'files',
      currentFile: 'Current file',
      fileProgress: 'File progress',
      destination: 'Destination',
      clientFolder: 'client folder',
      recent: 'Recent changes',
      stage_manifest: 'Loading update information…',
      stage_checking: 'Checking client files…',
      stage_downloading: 'Downloading client files…',
      stage_ready: 'Your client is up to date. Ready to play.',
      stage_cancelled: 'Update cancelled.',
      stage_error: 'The update failed. Please try again.',
      stage_failed: 'The update failed. Please try again.',
      stage_paused: 'Update paused.',
      'stage_waiting-network': 'Waiting for the network; the update goes on by itself once the server can be reached.',
      launcher_checking: 'Checking for launcher updates…',
      launcher_downloading: 'Downloading the launcher update…',
      launcher_ready: 'Launcher update ready. Restarting automatically…',
      launcher_restarting: 'Restarting the launcher…',
      launcher_rollback: 'Restoring the previous launcher version…',
      launcherRejected: 'The new launcher version did not start properly, so it was rejected. You keep the previous version; nothing else changes.',
      launcherRejectedVersion: 'The new launcher version {version} did not start properly, so it was rejected. You keep the previous version; nothing else changes.',
      op_checking: 'Checking file',
      op_hashing: 'Verifying file contents',
      op_cached: 'Quick check · unchanged file',
      op_preserving: 'Preserving your settings',
      op_missing: 'Missing file · will be downloaded',
      'op_size-mismatch': 'Size differs · will be replaced',
      op_checked: 'Full check · file is correct',
      'op_update-required': 'Queued for download or replacement',
      op_downloading: 'Downloading file',
      op_verified: 'Download verified',
      op_copying: 'Placing the new file',
      op_replacing: 'Replacing the old file',
      op_copied: 'New file added',
      op_replaced: 'File replaced',
      op_complete: 'Update complete',
      panelManifest: 'Loading update information',
      panelPaused: 'Update paused',
      panelWaitingNetwork: 'Waiting for the network',
      panelReady: 'Update finished',
      panelCancelled: 'Update cancelled',
      panelFailed: 'Update failed',
      busyHint: 'Available when the current operation has finished.',
      copyDetails: 'Copy details',
      copied: 'Copied',
      explainNetwork: 'The launcher could not reach the update server. Check your internet connection, then try again.',
      explainServer: 'The update server answered with an error. Try again in a few minutes.',
      explainDiskFull: 'The drive of the installation folder is full. Free some space on it, then try again.',
      explainDiskFullSize: 'The drive of the installation folder is full. Free at least {size} on it, then try again.',
      explainNoRoom: 'The drive of the installation folder has too little free space for this update. Free at least {size} on it, then try again.',
      explainAccess: 'The launcher may not write to the installation folder. Choose another folder in the installation settings, or make this one writable.',
      explainInUse: 'A game client is still using its files. Close every running game client, then try again.',
      explainOtherLauncher: 'Another launcher window is updating or starting the game. Wait until it has finished, then try again.',
      explainLimit: 'Three game clients are running already. Close one of them to start another.',
      explainFolder: 'This folder cannot hold the client. Choose a folder of its own (not the root of a drive, not a linked folder) in the installation settings.',
      explainDamaged: 'The update data did not pass the launcher\'s checks, so nothing was changed. Try again later; if it keeps happening, send the details to support.',
      explainIncomplete: 'Some client files are missing. Press “Check client” to repair the installation, then start again.',
      explainSettings: 'Your settings could not be saved. Make sure your user folder is writable and its drive has free space.',
      explainSpeed: 'The speed limit must be between 0 and 1024 MiB/s; 0 means unlimited.',
      explainParallel: 'Parallel downloads must be a whole number from 1 to 16.',
      explainBrowser: 'No web browser could be opened. Set a default browser in your system, then try again.',
      explainDesktopOnly: 'This works in the desktop launcher only, not in a browser preview.',
      explainInterlude: 'Interlude has no updates yet. Choose High Five.',
      explainRuntime: 'The Microsoft Visual C++ runtime that the game needs could not be installed. Approve the Windows prompt if it appears, then try again.',
      explainUnknown: 'Try again. If it keeps failing, copy the details below and send them to support.',
      explainNoFolder: 'The client has no folder yet. Install it first, or choose a folder in the installation settings.',
      explainFileManager: 'No file manager could be opened. Open the folder shown in the installation settings yourself.',
      explainMoveNested: 'The new folder cannot lie inside the old one, nor the old one inside the new one. Choose a folder beside it.',
      explainMoveCopy: 'A client file could not be copied correctly to the new folder. The files not moved yet are still in the old folder; check the new drive, then try again.',
      moveEyebrow: 'INSTALLATION FOLDER',
      moveTitle: 'Move the client too?',
      moveText: 'The game client is installed in the current folder. What should happen with it?',
      moveFrom: 'Current folder',
      moveTo: 'New folder',
      moveNote: 'Only the launcher’s client files move; anything else of yours stays in the old folder.',
      moveButton: 'Move the client there',
      moveLeave: 'Leave it where it is',
      moveLeaveNote: 'If you leave it, the new folder is used from now on and the next check downloads the client into it.',
      moveCancel: 'Cancel',
      moveDone: 'The client was moved to {path}.',
      moveLeft: 'The install folder is now {path}. The client stays in the old folder until you remove it.',
      foundFolderNotWritable: 'A game client was found in {path}, but the launcher cannot write to that folder, so it is not used. Choose a folder you can write to in the installation settings (for example one in your user folder), or move the client there.',
      moveCancelled: 'Moving was cancelled. The files not moved yet are still in the old folder; the install folder did not change.',
      stage_moving: 'Moving the client to its new folder…',
      stage_moved: 'The client has been moved.',
      op_moving: 'Moving file',
      op_moved: 'File moved',
      panelMoving: 'Moving the client',
      panelMoved: 'Client moved',
      openFolder: 'Open install folder',
      openLogs: 'Open log folder',
      aboutVersion: 'Version {version}',
      install: 'INSTALL',
      installSize: 'INSTALL ({size})',
      notInstalled: 'The game client is not installed yet. Install downloads it into the folder shown above; choose another folder in the settings if you like.',
      notifyDone: 'Client update finished',
      notifyFailed: 'Client update failed',
      notifyFailedBody: 'Open the launcher to see what happened.',
      rate: '{value}/s',
      timeLeft: '{time} left',
      durationSeconds: '{s} s',
      durationMinutes: '{m} min {s} s',
      durationHours: '{h} h {m} min',
      summaryDownloaded: 'Checked {checked} files and downloaded {downloaded} ({bytes}) in {time}.',
      summaryNothing: 'Checked {checked} files in {time}; nothing needed downloading.'
    },
    hu: {
      stage_vc_runtime_downloading: 'A Microsoft x86 Visual C++ futtatókörnyezet letöltése…',
      stage_vc_runtime_installing: 'Az x86 Visual C++ futtatókörnyezet telepítése. Ha a Windows kéri, hagyd jóvá.',
      updateAfterGame: 'Kliensfrissítés érhető el. Az összes játékkliens bezárása után automatikusan települ.',
      updateDetected: 'Új kliensfrissítés észlelve. Automatikus ellenőrzés előkészítése…',
      settings: 'Beállítások',
      account: 'Fiókom',
      accountHint: 'A Kestrova-fiókod oldalának megnyitása a böngészőben',
      profiles: 'Kliensprofilok',
      chronicles: 'Krónikák',
      profile: 'Profil',
      about: 'Névjegy',
      subtitle: 'A klasszikus krónika, amikor csak készen állsz',
      intro: 'A launcher teljes és ellenőrzött állapotban tartja a klienst, minden indítás előtt frissíti, és akár három klienst is futtat egymás mellett.',
      checkClient: 'Kliens ellenőrzése',
      installationSettings: 'Telepítési beállítások',
      chooseDirectory: 'Válassz telepítési mappát',
      desktopStatus: 'kliensállapot az asztali launcherben',
      clients: '{count} / {max} kliens',
      idle: 'Indítás előtt automatikusan ellenőrizzük a frissítéseket.',
      paused: 'A frissítés szünetel. Folytasd, amikor készen állsz.',
      pause: 'Szünet',
      resume: 'Folytatás',
      cancel: 'Megszakítás',
      launch: 'INDÍTÁS',
      secondClient: 'MÁSODIK KLIENS',
      thirdClient: 'HARMADIK KLIENS',
      limit: '{count} / {max} KLIENS FUT',
      clientStarted: '{slot}. kliens elindult.',
      upToDate: 'A kliens naprakész.',
      saved: 'Beállítások elmentve.',
      savedPreview: 'Beállítások elmentve ebben a böngészős előnézetben.',
      error: 'A művelet nem fejezhető be.',
      details: 'Részletek',
      closeNotice: 'Üzenet bezárása',
      launcherSettings: 'Launcher-beállítások',
      closeWindow: 'Bezárás',
      directory: 'Telepítési mappa',
      directoryHint: 'Még nincs mappa kiválasztva. Kattints a választáshoz.',
      browse: 'Tallózás…',
      directoryHelp: 'Külön mappát használj, ne egy meghajtó gyökerét. A benne lévő kliensfájlokat ellenőrizzük, és ami egyezik, megmarad.',
      parallel: 'Párhuzamos letöltések',
      speed: 'Sebességkorlát (MiB/s)',
      unlimited: 'A 0 korlátlan sebességet jelent',
      discord: 'Játékaktivitásom megjelenítése Discordon',
      discordHelp: 'A Discord csak azt mutatja, hogy játszol. Karakteradatot sosem osztunk meg.',
      gameSettings: 'A nyelvet, az ablakos módot és a részletességet a játékon belül állíthatod.',
      save: 'Beállítások mentése',
      aboutText: 'A Kestrova Launcher teljes és ellenőrzött állapotban tartja a játékklienst, és egy kattintással elindítja.',
      aboutUpdates: 'A kliens és maga a launcher is aláírt, ellenőrzött frissítéseket kap, amelyek automatikusan települnek.',
      language: 'Nyelv',
      loginServer: 'Bejelentkezési szerver',
      gameServer: 'Játékszerver',
      checking: 'Ellenőrzés…',
      unknown: 'Ismeretlen',
      desktopOnly: 'A szerverállapot az asztali launcherben látható.',
      statusFailed: 'A szerverállapot nem kérdezhető le. Hamarosan újra próbáljuk.',
      connectionCheck: 'Kapcsolat ellenőrzése…',
      tcpStatus: 'Fogad-e kapcsolatot a szerver portja',
      transfer: 'Kliensfrissítés',
      overallCheck: 'Fájlok ellenőrzése',
      overallDownload: 'A frissítés letöltése',
      files: 'fájl',
      currentFile: 'Aktuális fájl',
      fileProgress: 'Fájl állapota',
      destination: 'Cél',
      clientFolder: 'kliensmappa',
      recent: 'Legutóbbi módosítások',
      stage_manifest: 'Frissítési adatok betöltése…',
      stage_checking: 'Kliensfájlok ellenőrzése…',
      stage_downloading: 'Kliensfájlok letöltése…',
      stage_ready: 'A kliens naprakész. Indítható.',
      stage_cancelled: 'A frissítés megszakítva.',
      stage_error: 'A frissítés sikertelen. Próbáld újra.',
      stage_failed: 'A frissítés sikertelen. Próbáld újra.',
      stage_paused: 'A frissítés szünetel.',
      'stage_waiting-network': 'Várakozás a hálózatra; a frissítés magától folytatódik, amint a szerver elérhető.',
      launcher_checking: 'Launcherfrissítés ellenőrzése…',
      launcher_downloading: 'A launcher új verziója letöltődik…',
      launcher_ready: 'Launcherfrissítés kész. Automatikus újraindítás…',
      launcher_restarting: 'A launcher újraindul…',
      launcher_rollback: 'A korábbi launcher visszaállítása…',
      launcherRejected: 'A launcher új verziója nem indult el rendben, ezért elutasítottuk. A korábbi verzió marad használatban, más nem változik.',
      launcherRejectedVersion: 'A launcher új verziója ({version}) nem indult el rendben, ezért elutasítottuk. A korábbi verzió marad használatban, más nem változik.',
      op_checking: 'Fájl ellenőrzése',
      op_hashing: 'Fájltartalom ellenőrzése',
      op_cached: 'Gyors ellenőrzés · változatlan fájl',
      op_preserving: 'Saját beállítás megőrzése',
      op_missing: 'Hiányzó fájl · letöltésre kerül',
      'op_size-mismatch': 'Eltérő méret · cserére kerül',
      op_checked: 'Teljes ellenőrzés · a fájl rendben',
      'op_update-required': 'Letöltésre vagy cserére jelölve',
      op_downloading: 'Fájl letöltése',
      op_verified: 'Letöltés ellenőrizve',
      op_copying: 'Az új fájl elhelyezése',
      op_replacing: 'A régi fájl cseréje',
      op_copied: 'Új fájl hozzáadva',
      op_replaced: 'Fájl lecserélve',
      op_complete: 'Frissítés kész',
      panelManifest: 'Frissítési adatok betöltése',
      panelPaused: 'A frissítés szünetel',
      panelWaitingNetwork: 'Várakozás a hálózatra',
      panelReady: 'A frissítés befejeződött',
      panelCancelled: 'A frissítés megszakítva',
      panelFailed: 'A frissítés sikertelen',
      busyHint: 'A folyamatban lévő művelet befejezése után érhető el.',
      copyDetails: 'Részletek másolása',
      copied: 'Másolva',
      explainNetwork: 'A launcher nem éri el a frissítési szervert. Ellenőrizd az internetkapcsolatot, majd próbáld újra.',
      explainServer: 'A frissítési szerver hibával válaszolt. Próbáld újra néhány perc múlva.',
      explainDiskFull: 'Betelt a telepítési mappa meghajtója. Szabadíts fel rajta helyet, majd próbáld újra.',
      explainDiskFullSize: 'Betelt a telepítési mappa meghajtója. Szabadíts fel rajta legalább {size} helyet, majd próbáld újra.',
      explainNoRoom: 'A telepítési mappa meghajtóján nincs elég szabad hely ehhez a frissítéshez. Szabadíts fel rajta legalább {size} helyet, majd próbáld újra.',
      explainAccess: 'A launcher nem írhat a telepítési mappába. Válassz másik mappát a telepítési beállításokban, vagy tedd írhatóvá ezt.',
      explainInUse: 'Egy játékkliens még használja a fájljait. Zárd be az összes futó játékklienst, majd próbáld újra.',
      explainOtherLauncher: 'Egy másik launcherablak éppen frissít vagy játékot indít. Várd meg, amíg végez, majd próbáld újra.',
      explainLimit: 'Már három játékkliens fut. Zárj be egyet, hogy újat indíthass.',
      explainFolder: 'Ez a mappa nem alkalmas a kliensnek. Válassz külön mappát (ne meghajtó gyökerét, ne linkelt mappát) a telepítési beállításokban.',
      explainDamaged: 'A frissítési adatok nem mentek át a launcher ellenőrzésén, ezért semmi sem változott. Próbáld újra később; ha ismétlődik, küldd el a részleteket az ügyfélszolgálatnak.',
      explainIncomplete: 'Néhány kliensfájl hiányzik. A „Kliens ellenőrzése” gombbal javítsd a telepítést, majd indítsd újra.',
      explainSettings: 'A beállítások nem menthetők. Ellenőrizd, hogy a felhasználói mappád írható-e, és van-e szabad hely a meghajtóján.',
      explainSpeed: 'A sebességkorlát 0 és 1024 MiB/s között lehet; a 0 korlátlan sebességet jelent.',
      explainParallel: 'A párhuzamos letöltések száma 1 és 16 közötti egész szám lehet.',
      explainBrowser: 'Nem nyitható meg webböngésző. Állíts be alapértelmezett böngészőt a rendszerben, majd próbáld újra.',
      explainDesktopOnly: 'Ez csak az asztali launcherben működik, böngészős előnézetben nem.',
      explainInterlude: 'Az Interlude még nem kap frissítéseket. Válaszd a High Five-ot.',
      explainRuntime: 'A játékhoz szükséges Microsoft Visual C++ futtatókörnyezet nem telepíthető. Ha a Windows jóváhagyást kér, add meg, majd próbáld újra.',
      explainUnknown: 'Próbáld újra. Ha továbbra sem sikerül, másold ki az alábbi részleteket, és küldd el az ügyfélszolgálatnak.',
      explainNoFolder: 'A kliensnek még nincs mappája. Előbb telepítsd, vagy válassz mappát a telepítési beállításokban.',
      explainFileManager: 'Nem nyitható meg fájlkezelő. Nyisd meg magad a telepítési beállításokban látható mappát.',
      explainMoveNested: 'Az új mappa nem lehet a régin belül, és a régi sem az újon belül. Válassz mellette lévő mappát.',
      explainMoveCopy: 'Egy kliensfájl nem másolható át hibátlanul az új mappába. A még át nem helyezett fájlok a régi mappában maradtak; ellenőrizd az új meghajtót, majd próbáld újra.',
      moveEyebrow: 'TELEPÍTÉSI MAPPA',
      moveTitle: 'A klienst is áthelyezzük?',
      moveText: 'A játékkliens a jelenlegi mappában van telepítve. Mi történjen vele?',
      moveFrom: 'Jelenlegi mappa',
      moveTo: 'Új mappa',
      moveNote: 'Csak a launcher kliensfájljai kerülnek át; minden más saját fájlod a régi mappában marad.',
      moveButton: 'Kliens áthelyezése oda',
      moveLeave: 'Maradjon a helyén',
      moveLeaveNote: 'Ha a helyén marad, ezentúl az új mappát használjuk, és a következő ellenőrzés oda tölti le a klienst.',
      moveCancel: 'Mégse',
      moveDone: 'A kliens átkerült ide: {path}.',
      moveLeft: 'A telepítési mappa mostantól: {path}. A kliens a régi mappában marad, amíg nem törlöd.',
      foundFolderNotWritable: 'A launcher talált egy játékklienst itt: {path}, de nem írhat ebbe a mappába, ezért nem ezt használja. A telepítési beállításokban válassz egy mappát, amelybe írhatsz (például a felhasználói mappádban), vagy helyezd át oda a klienst.',
      moveCancelled: 'Az áthelyezés megszakítva. A még át nem helyezett fájlok a régi mappában maradtak; a telepítési mappa nem változott.',
      stage_moving: 'A kliens áthelyezése az új mappába…',
      stage_moved: 'A kliens áthelyezése kész.',
      op_moving: 'Fájl áthelyezése',
      op_moved: 'Fájl áthelyezve',
      panelMoving: 'A kliens áthelyezése',
      panelMoved: 'A kliens áthelyezve',
      openFolder: 'Telepítési mappa megnyitása',
      openLogs: 'Naplómappa megnyitása',
      aboutVersion: 'Verzió: {version}',
      install: 'TELEPÍTÉS',
      installSize: 'TELEPÍTÉS ({size})',
      notInstalled: 'A játékkliens még nincs telepítve. A Telepítés a fent látható mappába tölti le; ha szeretnéd, a beállításokban másik mappát választhatsz.',
      notifyDone: 'A kliensfrissítés befejeződött',
      notifyFailed: 'A kliensfrissítés sikertelen',
      notifyFailedBody: 'Nyisd meg a launchert, hogy lásd, mi történt.',
      rate: '{value}/mp',
      timeLeft: 'még {time}',
      durationSeconds: '{s} mp',
      durationMinutes: '{m} perc {s} mp',
      durationHours: '{h} óra {m} perc',
      summaryDownloaded: '{checked} fájl ellenőrizve, {downloaded} letöltve ({bytes}), {time} alatt.',
      summaryNothing: '{checked} fájl ellenőrizve {time} alatt; semmit sem kellett letölteni.'
    }
  };

  function has_own(object, key) {
    return object != null && Object.prototype.hasOwnProperty.call(object, key);
  }

  function fill_placeholders(text, values) {
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, function (_, name) {
      var value = values && has_own(values, name) ? values[name] : undefined;
      return value === undefined || value === null ? '' : String(value);
    });
  }

  /** Text of `key` in `language` from `tables`, else English, else the key. */
  function lookup_in(tables, language, key, values) {
    var table = has_own(tables, language) ? tables[language] : null;
    var text;
    if (table && has_own(table, key)) text = table[key];
    else if (has_own(tables.en, key)) text = tables.en[key];
    else text = key;
    return fill_placeholders(String(text), values);
  }

  function lookup_text(language, key, values) {
    return lookup_in(TEXTS, language, key, values);
  }

  function has_text(key) {
    return has_own(TEXTS.en, key);
  }

  // ---------------------------------------------------------------------------
  // Numbers and progress

  function count_of(value) {
    return typeof value === 'number' && Number.isFinite(value) ? value : 0;
  }

  var BYTE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

  function format_bytes(value) {
    if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '0 B';
    var unit = 0;
    while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return (unit === 0 ? value.toFixed(0) : value.toFixed(1)) + ' ' + BYTE_UNITS[unit];
  }

  function percent(done, total, full) {
    if (full) return 100;
    if (total > 0) return Math.min(100, Math.max(0, (100 * done) / total));
    return 0;
  }

  function format_percent(value) {
    return value.toFixed(1) + '%';
  }

  function overall_percent(progress) {
    var p = progress || {};
    if (p.stage === 'ready' || p.stage === 'moved') return 100;
    if (p.stage === 'checking') {
      var fileTotal = count_of(p.fileTotalBytes);
      var part = 0;
      if (OPS_WITHOUT_FILE_PART.indexOf(p.operation) < 0 && fileTotal > 0) {
        part = Math.min(1, count_of(p.fileCompletedBytes) / fileTotal);
      }
      return percent(count_of(p.checkedFiles) + part, count_of(p.totalFiles));
    }
    return percent(count_of(p.completedBytes), count_of(p.totalBytes));
  }

  function file_percent(progress) {
    var p = progress || {};
    var full = OPS_FULL.indexOf(p.operation) >= 0 || p.stage === 'ready' || p.stage === 'moved';
    return percent(count_of(p.fileCompletedBytes), count_of(p.fileTotalBytes), full);
  }

  function is_vc_runtime_stage(stage) {
    return typeof stage === 'string' && stage.indexOf('vc_runtime_') === 0;
  }

  function operation_text(language, operation) {
    var key = 'op_' + operation;
    return typeof operation === 'string' && has_text(key) ? lookup_text(language, key) : lookup_text(language, 'currentFile');
  }

  /** A span of whole seconds as "42 s", "3 min 5 s" or "1 h 20 min". */
  function format_duration(language, seconds) {
    var total = Math.max(0, Math.round(count_of(seconds)));
    var h = Math.floor(total / 3600);
    var m = Math.floor((total % 3600) / 60);
    var sec = total % 60;
    if (h > 0) return lookup_text(language, 'durationHours', { h: h, m: m });
    if (m > 0) return lookup_text(language, 'durationMinutes', { m: m, s: sec });
    return lookup_text(language, 'durationSeconds', { s: sec });
  }

  /**
   * Speed and time left of a download, when the record carries them
   * (`bytesPerSecond`, `secondsLeft`); empty without them.
   */
  function rate_detail(progress, language) {
    var p = progress || {};
    if (p.stage !== 'downloading') return '';
    var parts = [];
    if (typeof p.bytesPerSecond === 'number' && Number.isFinite(p.bytesPerSecond) && p.bytesPerSecond > 0) {
      parts.push(lookup_text(language, 'rate', { value: format_bytes(p.bytesPerSecond) }));
    }
    if (typeof p.secondsLeft === 'number' && Number.isFinite(p.secondsLeft) && p.secondsLeft >= 0) {
      parts.push(lookup_text(language, 'timeLeft', { time: format_duration(language, p.secondsLeft) }));
    }
    return parts.join(' · ');
  }

  /**
   * The line that sums up a job that ended well: files checked, files and
   * bytes downloaded, and how long it took.
   */
  function job_summary(progress, seconds, language) {
    var p = progress || {};
    var values = {
      checked: count_of(p.checkedFiles),
      downloaded: count_of(p.completedFiles),
      bytes: format_bytes(count_of(p.completedBytes)),
      time: format_duration(language, seconds)
    };
    return lookup_text(language, values.downloaded > 0 ? 'summaryDownloaded' : 'summaryNothing', values);
  }

  /** Everything the transfer panel shows for one progress record. */
  function transfer_view(progress, language, paused) {
    var p = progress || {};
    var stage = shown_stage(p, paused);
    var t = function (key) { return lookup_text(language, key); };
    var checking = p.stage === 'checking';
    var overall = overall_percent(p);
    var filePct = file_percent(p);
    var overallDetail = checking
      ? count_of(p.checkedFiles) + ' / ' + count_of(p.totalFiles) + ' ' + t('files') + ' · ' + format_percent(overall)
      : format_bytes(count_of(p.completedBytes)) + ' / ' + format_bytes(count_of(p.totalBytes)) + ' · ' +
        count_of(p.completedFiles) + ' / ' + count_of(p.pendingFiles) + ' ' + t('files') + ' · ' + format_percent(overall);
    var rate = paused ? '' : rate_detail(p, language);
    if (rate) overallDetail += ' · ' + rate;
    var fileDetail = format_percent(filePct);
    if (OPS_WITH_BYTES.indexOf(p.operation) >= 0) {
      fileDetail += ' · ' + format_bytes(count_of(p.fileCompletedBytes)) + ' / ' + format_bytes(count_of(p.fileTotalBytes));
    }
    var destination = typeof p.destination === 'string' && p.destination ? p.destination : t('clientFolder');
    var actions = Array.isArray(p.recentActions) ? p.recentActions.slice().reverse() : [];
    return {
      state: stage,
      overallLabel: t(panel_header_key(stage)),
      overallDetail: overallDetail,
      overallPercent: overall,
      operationLabel: operation_text(language, p.operation),
      fileName: typeof p.file === 'string' && p.file ? p.file : '—',
      fileDetail: fileDetail,
      filePercent: filePct,
      destination: t('destination') + ': ' + destination,
      recentTitle: t('recent') + ' (' + actions.length + ')',
      recent: actions.map(function (action) {
        var a = action || {};
        return {
          line: operation_text(language, a.operation) + ' · ' + (typeof a.file === 'string' ? a.file : ''),
          destination: '→ ' + (typeof a.destination === 'string' ? a.destination : '')
        };
      })
    };
  }

  /** Whether the transfer panel is shown for a client update stage. */
  function shows_transfer(stage) {
    return typeof stage === 'string' && stage !== '' && stage !== 'idle' && stage !== 'preview' &&
      stage !== FOLDER_NOT_WRITABLE_STAGE && !is_vc_runtime_stage(stage);
  }

  /** Key of the client status line; `message` tells a cancel from a failure. */
  function status_line_key(stage, paused, message) {
    if (paused) return 'paused';
    if (stage === 'error' && is_cancelled_text(message)) return 'stage_cancelled';
    var key = 'stage_' + stage;
    return typeof stage === 'string' && has_text(key) ? key : 'idle';
  }

  /** Key and values of the play button label. */
  function play_label(launchStatus) {
    var s = launchStatus || {};
    var running = typeof s.runningClients === 'number' ? s.runningClients : null;
    var max = typeof s.maxClients === 'number' ? s.maxClients : 3;
    if (running !== null && running >= max) return { key: 'limit', values: { count: running, max: max } };
    if (running === 2) return { key: 'thirdClient', values: {} };
    if (running === 1) return { key: 'secondClient', values: {} };
    return { key: 'launch', values: {} };
  }

  /**
   * The first-start offer that replaces the play button: the desktop launcher
   * has no client yet (no folder chosen, or a folder without the client) and
   * none runs. Key and values of the button's label, or null.
   */
  function install_offer(releaseStatus, launchStatus, installDir, inShell) {
    if (!inShell) return null;
    var running = launchStatus && typeof launchStatus.runningClients === 'number' ? launchStatus.runningClients : 0;
    if (running > 0) return null;
    if (!installDir) return { key: 'install', values: {} };
    var r = releaseStatus || {};
    if (r.configured !== true || r.installed !== false) return null;
    if (typeof r.totalBytes === 'number' && r.totalBytes > 0) {
      return { key: 'installSize', values: { size: format_bytes(r.totalBytes) } };
    }
    return { key: 'install', values: {} };
  }

  /** Light, state word and tooltip of one server indicator. */
  function server_indicator(status, part, failed, inShell, language) {
    var t = function (key) { return lookup_text(language, key); };
    if (!inShell) return { state: 'unknown', word: t('unknown'), tooltip: t('desktopOnly') };
    if (failed) return { state: 'unknown', word: t('unknown'), tooltip: t('statusFailed') };
    var probe = status && typeof status === 'object' ? status[part] : null;
    var reachable = probe && typeof probe === 'object' ? probe.reachable : undefined;
    if (reachable === true) return { state: 'online', word: 'ONLINE', tooltip: t('tcpStatus') };
    if (reachable === false) return { state: 'offline', word: 'OFFLINE', tooltip: t('tcpStatus') };
    return { state: 'checking', word: t('checking'), tooltip: t('connectionCheck') };
  }

  function launcher_banner_key(stage) {
    return LAUNCHER_BANNER_STAGES.indexOf(stage) >= 0 ? 'launcher_' + stage : null;
  }

  /** The native text of a cancelled client update. */
  var CANCELLED_TEXT = 'A frissítés megszakítva.';

  /** The client status stage of a client found at start in a folder the launcher cannot write. */
  var FOLDER_NOT_WRITABLE_STAGE = 'folder-not-writable';

  // What an error text means for the player, first match wins. The texts come
  // from the native side (its own Hungarian sentences, the operating system's
  // and the HTTP client's texts) and from the page's own argument rules.
  var ERROR_EXPLANATIONS = [
    ['explainNoRoom', /nincs elég szabad hely/i],
    ['explainMoveNested', /a régin belül|az újon belül/i],
    ['explainMoveCopy', /áthelyezett fájl mérete|régi kliensfájl nem törölhető/i],
    ['explainNoFolder', /nincs beállított telepítési mappa|telepítési mappa még nem létezik/i],
    ['explainFileManager', /telepítési mappa nem nyitható meg|naplómappa nem nyitható meg/i],
    ['explainDiskFull', /os error (28|39|112)\b|no space left|not enough space|disk (is )?full|quota exceeded/i],
    ['explainInUse', /zárd be a játékot|zárd be a futó|os error (26|32|33)\b|text file busy|used by another process/i],
    ['explainOtherLauncher', /egy másik launcher|már fut kliensfrissítés|befejezéséig várakozik/i],
    ['explainLimit', /1\+2 limit|1\+2 korlát/i],
    ['explainAccess', /nem írható|os error (1|5|13|30)\b|permission denied|access is denied|read-only file system|operation not permitted|célmappa nem hozható létre|könyvtár nem érhető el/i],
    ['explainFolder', /telepítési útvonal|kliensmappát|telepítési könyvtár|szülőkönyvtár-hivatkozás|hiányzó könyvtár|reparse|junction/i],
    ['explainNetwork', /error sending request|error following redirect|could not resolve|resolve host|timed out|timeout|connection (refused|reset|closed)|couldn't connect|network is unreachable|no route to host|ssl|tls|certificate/i],
    ['explainServer', /http status/i],
    ['explainDamaged', /sérült letöltés|mérete eltér|túl nagy|aláírása érvénytelen|nem támogatott kiadási|manifest|unexpected update redirect|hiányos|nem támogatott kliensútvonal/i],
    ['explainIncomplete', /kliens nem teljes/i],
    ['explainSettings', /konfiguráció|settings lock/i],
    ['explainSpeed', /sebességkorlát/i],
    ['explainParallel', /párhuzamos/i],
    ['explainBrowser', /böngésző(?!s)/i],
    ['explainDesktopOnly', /asztali launcherben|nincs bekötve/i],
    ['explainInterlude', /interlude/i],
    ['explainRuntime', /visual c\+\+|vc_redist|runtime/i]
  ];

  /** Key of the page's explanation of an error text: what happened and what to do. */
  function explain_error(text) {
    var value = String(text == null ? '' : text);
    for (var i = 0; i < ERROR_EXPLANATIONS.length; i += 1) {
      if (ERROR_EXPLANATIONS[i][1].test(value)) return ERROR_EXPLANATIONS[i][0];
    }
    return 'explainUnknown';
  }

  /**
   * The bytes that the native refusal of a download says are missing ("… még
   * 1,5 GiB kell …"), or null when the text names no amount.
   */
  function missing_space(text) {
    var found = /még (\d+(?:[.,]\d+)?) (B|KiB|MiB|GiB|TiB) kell/.exec(String(text == null ? '' : text));
    if (!found) return null;
    return Number(found[1].replace(',', '.')) * Math.pow(1024, BYTE_UNITS.indexOf(found[2]));
  }

  /** Whether an error text is the end of a client update that the player cancelled. */
  function is_cancelled_text(text) {
    return String(text == null ? '' : text).trim() === CANCELLED_TEXT;
  }

  /**
   * The stage the page shows for a progress record: "paused" while paused,
   * "cancelled" for a job that ended because it was cancelled (the record says
   * "error" with the cancel text), else the record's stage.
   */
  function shown_stage(progress, paused) {
    var p = progress || {};
    if (paused) return 'paused';
    if (p.stage === 'error' && is_cancelled_text(p.message)) return 'cancelled';
    return typeof p.stage === 'string' ? p.stage : '';
  }

  var PANEL_KEYS = Object.freeze({
    manifest: 'panelManifest',
    checking: 'overallCheck',
    downloading: 'overallDownload',
    paused: 'panelPaused',
    'waiting-network': 'panelWaitingNetwork',
    ready: 'panelReady',
    moving: 'panelMoving',
    moved: 'panelMoved',
    cancelled: 'panelCancelled',
    error: 'panelFailed',
    failed: 'panelFailed'
  });

  /** Key of the transfer panel's header for a shown stage. */
  function panel_header_key(stage) {
    return has_own(PANEL_KEYS, stage) ? PANEL_KEYS[stage] : 'transfer';
  }

  /** MiB/s as typed in the settings to the native bytes per second. */
  function speed_to_bytes(mibPerSecond) {
    return mibPerSecond * MIB;
  }

  /** The text of a number field: a number, or NaN for anything else. */
  function parse_number_field(text) {
    var trimmed = String(text == null ? '' : text).trim().replace(',', '.');
    if (trimmed === '' || !/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(trimmed)) return NaN;
    return Number(trimmed);
  }

  // ---------------------------------------------------------------------------
  // Argument rules, applied before anything is sent

  function is_plain_object(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function is_install_path(path) {
    if (typeof path !== 'string' || path.indexOf('\u0000') >= 0) return false;
    if (!/^[A-Za-z]:[\\/]/.test(path) && !/^\/[^/]/.test(path)) return false;
    return path.split(/[\\/]/).indexOf('..') < 0;
  }

  function is_game_option_patch(patches) {
    if (!is_plain_object(patches)) return false;
    return Object.keys(patches).every(function (name) {
      var value = patches[name];
      if (name === 'language') return value === 'hu' || value === 'en';
      if (name === 'windowed' || name === 'lowDetail') return typeof value === 'boolean';
      return false;
    });
  }

  function is_known_command(command) {
    return typeof command === 'string' && (CATALOG_COMMANDS.indexOf(command) >= 0 || DIRECT_COMMANDS.indexOf(command) >= 0);
  }

  /** The refusal text for a call, or null when it may be sent. */
  function check_command_args(command, args) {
    if (!is_known_command(command)) return ERR_UNKNOWN_COMMAND;
    var a = is_plain_object(args) ? args : {};
    switch (command) {
      case 'set_discord_presence':
        return typeof a.enabled === 'boolean' ? null : ERR_DISCORD;
      case 'set_project':
      case 'clear_install_dir':
        return a.id === 'h5' || a.id === 'interlude' ? null : ERR_PROFILE;
      case 'set_concurrency':
        return Number.isInteger(a.value) && a.value >= 1 && a.value <= 16 ? null : ERR_CONCURRENCY;
      case 'set_rate_limit':
        return Number.isSafeInteger(a.bytesPerSec) && a.bytesPerSec >= 0 && a.bytesPerSec <= MAX_RATE_LIMIT ? null : ERR_RATE;
      case 'set_install_dir':
      case 'move_install_dir':
        return is_install_path(a.path) ? null : ERR_PATH;
      case 'set_client_language':
        return a.lang === 'hu' || a.lang === 'en' ? null : ERR_LANGUAGE;
      case 'set_game_options':
        return has_own(a, 'patches') && is_game_option_patch(a.patches) ? null : ERR_GAME_OPTIONS;
      default:
        return null;
    }
  }

  function error_text(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  // ---------------------------------------------------------------------------
  // Preview stub: answers in a plain browser, from a copy kept in storage

  function preview_defaults() {
    return {
      project: 'h5',
      folders: {},
      options: { language: 'en', windowed: true, lowDetail: false },
      concurrency: 4,
      rateLimit: 0,
      presence: true
    };
  }

  function load_preview(storage) {
    var settings = preview_defaults();
    var saved = null;
    try {
      saved = JSON.parse(storage.getItem(PREVIEW_KEY));
    } catch (_) {
      saved = null;
    }
    if (!is_plain_object(saved)) return settings;
    if (has_own(PROFILES, saved.project)) settings.project = saved.project;
    if (is_plain_object(saved.folders)) {
      Object.keys(PROFILES).forEach(function (id) {
        if (is_install_path(saved.folders[id])) settings.folders[id] = saved.folders[id];
      });
    }
    if (is_plain_object(saved.options)) {
      if (saved.options.language === 'hu' || saved.options.language === 'en') settings.options.language = saved.options.language;
      if (typeof saved.options.windowed === 'boolean') settings.options.windowed = saved.options.windowed;
      if (typeof saved.options.lowDetail === 'boolean') settings.options.lowDetail = saved.options.lowDetail;
    }
    if (Number.isInteger(saved.concurrency) && saved.concurrency >= 1 && saved.concurrency <= 16) settings.concurrency = saved.concurrency;
    if (Number.isSafeInteger(saved.rateLimit) && saved.rateLimit >= 0 && saved.rateLimit <= MAX_RATE_LIMIT) settings.rateLimit = saved.rateLimit;
    if (typeof saved.presence === 'boolean') settings.presence = saved.presence;
    return settings;
  }

  /** A command handler with the preview's answers; `storage` is Web Storage-like. */
  function create_preview_stub(storage) {
    function update(change) {
      var settings = load_preview(storage);
      var result = change(settings);
      try {
        storage.setItem(PREVIEW_KEY, JSON.stringify(settings));
      } catch (_) {
        // Storage full or refused: the preview simply forgets.
      }
      return result;
    }
    function answer(command, args) {
      var a = is_plain_object(args) ? args : {};
      var s = load_preview(storage);
      switch (command) {
        case 'launcher_ready': return true;
        case 'get_launcher_update_status': return { stage: 'preview', version: '', message: '' };
        case 'apply_launcher_update': throw PREVIEW_APPLY;
        case 'pick_install_dir': throw PREVIEW_PICKER;
        case 'open_install_dir':
        case 'open_logs_dir':
          throw PREVIEW_OPEN_FOLDER;
        case 'get_ui_config':
          return { concurrency: s.concurrency, mode: 'browser-preview', project: s.project, rateLimit: s.rateLimit };
        case 'get_projects':
          return Object.keys(PROFILES).map(function (id) { return { id: id, name: PROFILES[id].name }; });
        case 'get_install_dir': return has_own(s.folders, s.project) ? s.folders[s.project] : null;
        case 'set_project': return update(function (x) { x.project = a.id; return true; });
        case 'set_install_dir': return update(function (x) { x.folders[x.project] = a.path; return a.path; });
        case 'clear_install_dir': return update(function (x) { delete x.folders[a.id]; return true; });
        case 'get_game_options': return Object.assign({}, s.options);
        case 'set_game_options':
          return update(function (x) { Object.assign(x.options, a.patches); return Object.assign({}, x.options); });
        case 'set_client_language': return update(function (x) { x.options.language = a.lang; return true; });
        case 'set_concurrency': return update(function (x) { x.concurrency = a.value; return true; });
        case 'set_rate_limit': return update(function (x) { x.rateLimit = a.bytesPerSec; return true; });
        case 'get_discord_presence':
          return { configured: false, enabled: s.presence, reason: 'config-unavailable', shareCharacter: false };
        case 'set_discord_presence':
          return update(function (x) { x.presence = a.enabled; return { enabled: a.enabled, shareCharacter: false }; });
        case 'get_update_status':
          return {
            stage: 'preview', file: '', destination: '', operation: '', fileTotalBytes: 0, fileCompletedBytes: 0,
            totalFiles: 0, checkedFiles: 0, recentActions: [], totalBytes: 0, completedBytes: 0,
            pendingFiles: 0, completedFiles: 0, version: '', message: ''
          };
        case 'get_launch_status':
          return { canLaunch: true, hudState: 'prepared', maxClients: 3, runningClients: null };
        case 'get_client_release_status': return { configured: false, required: false };
        case 'launcher_version': return '0.4.5';
        case 'launcher_news':
        case 'launcher_socials':
        case 'get_game_proxies':
          return [];
        case 'get_account': return null;
        case 'is_seeding': return false;
        case 'get_captcha_config': return { configured: false, enabled: false };
        default: throw command + PREVIEW_NOT_CONNECTED;
      }
    }
    return function (command, args) {
      return new Promise(function (resolve) { resolve(answer(command, args)); });
    };
  }

  function memory_storage() {
    var items = new Map();
    return {
      getItem: function (key) { return items.has(key) ? items.get(key) : null; },
      setItem: function (key, value) { items.set(key, String(value)); }
    };
  }

  /** Browser storage, or a stand-in when the page may not use it. */
  function page_storage(win) {
    try {
      var storage = win.localStorage;
      var probe = PREVIEW_KEY + '.probe';
      storage.setItem(probe, '1');
      storage.removeItem(probe);
      return storage;
    } catch (_) {
      return memory_storage();
    }
  }

  // ---------------------------------------------------------------------------
  // The bridge

  // Each launcher window's channel, made once: a WebView2 channel holds the
  // calls that wait for their answer.
  var channels = typeof WeakMap === 'function' ? new WeakMap() : null;

  /**
   * The launcher window's command channel, or null in a plain browser.
   * WebKit's script message handler answers every message with a promise of
   * its own. WebView2's postMessage is one-way: each call carries an id, and
   * the host answers with a message {kind: 'reply', id, value} or
   * {kind: 'reply', id, error}; it also sends {kind: 'event', name, payload}.
   */
  function native_channel(win) {
    var handlers = win && win.webkit && win.webkit.messageHandlers;
    var handler = handlers && handlers.launcher_command;
    if (handler && typeof handler.postMessage === 'function') {
      return {
        send: function (command, args) {
          return Promise.resolve(handler.postMessage({ command: command, args: args }));
        }
      };
    }
    var webview = win && win.chrome && win.chrome.webview;
    if (!webview || typeof webview.postMessage !== 'function' || typeof webview.addEventListener !== 'function') {
      return null;
    }
    var known = channels && channels.get(webview);
    if (known) return known;
    var made = webview_channel(win, webview);
    if (channels) channels.set(webview, made);
    return made;
  }

  function webview_channel(win, webview) {
    var waiting = new Map();
    var nextId = 1;
    webview.addEventListener('message', function (event) {
      var message = event ? event.data : null;
      if (!is_plain_object(message)) return;
      if (message.kind === 'reply') {
        var call = waiting.get(message.id);
        if (!call) return;
        waiting.delete(message.id);
        if ('error' in message) call.reject(error_text(message.error));
        else call.resolve(message.value === undefined ? null : message.value);
      } else if (message.kind === 'event' && typeof message.name === 'string') {
        if (typeof win.__kestrovaEvent === 'function') win.__kestrovaEvent(message.name, message.payload);
      }
    });
    return {
      send: function (command, args) {
        return new Promise(function (resolve, reject) {
          var id = nextId++;
          waiting.set(id, { resolve: resolve, reject: reject });
          try {
            webview.postMessage({ id: id, command: command, args: args });
          } catch (error) {
            waiting.delete(id);
            reject(error);
          }
        });
      }
    };
  }

  /**
   * Sends a command after the page's own argument rules. Resolves with the
   * answer, rejects with a text.
   */
  function create_caller(win, previewStub) {
    return function call_command(command, args) {
      var payload = is_plain_object(args) ? args : {};
      var refusal = check_command_args(command, payload);
      if (refusal) return Promise.reject(refusal);
      var channel = native_channel(win);
      var answer = channel ? channel.send(command, payload) : previewStub(command, payload);
      return answer.catch(function (error) { throw error_text(error); });
    };
  }

  // ---------------------------------------------------------------------------
  // DOM building

  function make(doc, tag, props, children) {
    var node = doc.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (name) {
        var value = props[name];
        if (value === undefined || value === null || value === false) return;
        if (name === 'class') node.className = value;
        else if (name === 'text') node.textContent = value;
        else if (name === 'on') Object.keys(value).forEach(function (type) { node.addEventListener(type, value[type]); });
        else if (name === 'dataset') Object.keys(value).forEach(function (k) { node.dataset[k] = value[k]; });
        else node.setAttribute(name, value === true ? '' : value);
      });
    }
    (children || []).forEach(function (child) {
      if (child !== null && child !== undefined) node.appendChild(typeof child === 'string' ? doc.createTextNode(child) : child);
    });
    return node;
  }

  function set_text(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function set_attr(node, name, value) {
    if (value === null || value === undefined || value === false) {
      if (node.hasAttribute(name)) node.removeAttribute(name);
    } else {
      var text = value === true ? '' : String(value);
      if (node.getAttribute(name) !== text) node.setAttribute(name, text);
    }
  }

  function set_shown(node, shown) {
    if (node.hidden === shown) node.hidden = !shown;
  }

  function set_disabled(node, disabled) {
    if (node.disabled !== disabled) node.disabled = disabled;
  }

  function set_bar(bar, value) {
    var fill = bar.firstChild;
    var width = value.toFixed(1) + '%';
    if (fill.style.width !== width) fill.style.width = width;
    set_attr(bar, 'aria-valuenow', value.toFixed(1));
  }

  function icon(doc, name) {
    return make(doc, 'span', { class: 'icon icon-' + name, 'aria-hidden': 'true' });
  }

  // ---------------------------------------------------------------------------
  // The page

  function mount_page(win, mount) {
    var doc = win.document;
    var storage = page_storage(win);
    var call_command = create_caller(win, create_preview_stub(storage));
    var timers = [];
    var inFlight = { launcherUpdate: false, launchStatus: false, updateStatus: false, serverStatus: false, releaseTest: false };
    var updatePollTimer = null;
    var renderQueued = false;
    var focusBeforeDialog = null;
    var rejectedTold = null;

    if (typeof win.__kestrovaEvent !== 'function') win.__kestrovaEvent = function () {};

    var storedLanguage = null;
    try { storedLanguage = storage.getItem(LANGUAGE_KEY); } catch (_) { storedLanguage = null; }

    var state = {
      language: storedLanguage === 'hu' ? 'hu' : 'en',
      project: 'h5',
      installDir: '',
      concurrency: 4,
      speedLimit: 0,
      gameOptions: { language: 'en', windowed: true, lowDetail: false },
      presence: { enabled: true, configured: false },
      busy: false,
      dialog: null,
      moveTarget: '',
      notice: null,
      details: '',
      copied: false,
      jobSeconds: null,
      launcherUpdate: { stage: 'idle', version: '', message: '' },
      applying: false,
      clientUpdate: { stage: 'idle' },
      paused: false,
      launchStatus: { runningClients: null, maxClients: 3, canLaunch: true, hudState: 'prepared' },
      releaseStatus: { required: false },
      launcherVersion: '',
      serverStatus: null,
      serverFailed: false,
      visible: !doc.hidden
    };

    function in_shell() {
      return native_channel(win) !== null;
    }

    function t(key, values) {
      return lookup_text(state.language, key, values);
    }

    function set_state(patch) {
      var before = {
        language: state.language,
        installDir: state.installDir,
        busy: state.busy,
        visible: state.visible,
        dialog: state.dialog,
        running: state.launchStatus.runningClients
      };
      Object.assign(state, patch);
      react(before);
      if (!renderQueued) {
        renderQueued = true;
        Promise.resolve().then(function () {
          renderQueued = false;
          render();
        });
      }
    }

    // Side effects of state changes.
    function react(before) {
      if (state.language !== before.language) {
        try { storage.setItem(LANGUAGE_KEY, state.language); } catch (_) { /* not kept */ }
      }
      if (doc.documentElement.lang !== state.language) doc.documentElement.lang = state.language;
      if (state.busy !== before.busy) {
        if (state.busy) start_update_poll();
        else stop_update_poll();
      }
      if (state.installDir !== before.installDir) later(check_client_release);
      if (before.running > 0 && state.launchStatus.runningClients === 0) later(check_client_release);
      if (state.visible !== before.visible && state.visible) {
        later(poll_server_status);
        later(check_client_release);
      }
      if (state.dialog !== before.dialog) later(function () { dialog_focus(before.dialog); });
      // An open dialog held the automatic client update back: run it now
      // rather than leave "Preparing automatic verification…" standing.
      if (before.dialog && !state.dialog && state.releaseStatus.required) later(check_client_release);
    }

    function later(task) {
      Promise.resolve().then(task);
    }

    // ----- operations -------------------------------------------------------

    /**
     * The fixed headline, the page's explanation of what happened and what to
     * do in the page's language, and the exact text under Details.
     */
    function show_error(error) {
      var text = error_text(error);
      var explain = explain_error(text);
      var values = {};
      if (explain === 'explainNoRoom') {
        var stated = missing_space(text);
        if (stated === null) explain = 'explainDiskFull';
        else values.size = format_bytes(stated);
      }
      if (explain === 'explainDiskFull') {
        var missing = count_of(state.clientUpdate.totalBytes) - count_of(state.clientUpdate.completedBytes);
        if (missing > 0) {
          explain = 'explainDiskFullSize';
          values.size = format_bytes(missing);
        }
      }
      set_state({
        notice: { key: 'error', values: {}, kind: 'error', explain: explain, explainValues: values },
        details: text,
        copied: false
      });
    }

    /** Runs a user operation; one at a time. */
    function run_busy(task) {
      if (state.busy) return Promise.resolve();
      set_state({ busy: true, notice: null, details: '' });
      return Promise.resolve()
        .then(task)
        .catch(show_error)
        .then(function () { set_state({ busy: false }); });
    }

    function keep_update_status(answer) {
      if (answer && typeof answer === 'object' && typeof answer.stage === 'string' && answer.stage !== '') {
        set_state({ clientUpdate: answer });
      }
    }

    function poll_update_status() {
      if (inFlight.updateStatus) return Promise.resolve();
      inFlight.updateStatus = true;
      return call_command('get_update_status')
        .then(keep_update_status, function () {})
        .then(function () { inFlight.updateStatus = false; });
    }

    function start_update_poll() {
      if (updatePollTimer === null) updatePollTimer = win.setInterval(poll_update_status, PERIODS.updateStatus);
    }

    function stop_update_poll() {
      if (updatePollTimer !== null) win.clearInterval(updatePollTimer);
      updatePollTimer = null;
    }

    function refresh_launch_status() {
      inFlight.launchStatus = true;
      return call_command('get_launch_status').then(function (answer) {
        var s = answer && typeof answer === 'object' ? answer : {};
        set_state({
          launchStatus: {
            runningClients: typeof s.runningClients === 'number' ? s.runningClients : null,
            maxClients: typeof s.maxClients === 'number' ? s.maxClients : 3,
            canLaunch: s.canLaunch !== false,
            hudState: typeof s.hudState === 'string' ? s.hudState : 'prepared'
          }
        });
      }, function () {
        set_state({ launchStatus: Object.assign({}, state.launchStatus, { canLaunch: false }) });
      }).then(function () { inFlight.launchStatus = false; });
    }

    function poll_launch_status() {
      if (!inFlight.launchStatus) refresh_launch_status();
    }

    function refresh_install_dir() {
      return call_command('get_install_dir').then(function (dir) {
        set_state({ installDir: typeof dir === 'string' ? dir : '' });
      });
    }

    function load_configuration() {
      return call_command('get_ui_config').then(function (config) {
        var c = config && typeof config === 'object' ? config : {};
        var offered = OFFERED_PROFILES.indexOf(c.project) >= 0;
        set_state({
          project: offered ? c.project : PLAYABLE_PROFILE,
          concurrency: typeof c.concurrency === 'number' ? c.concurrency : state.concurrency,
          speedLimit: typeof c.rateLimit === 'number' ? c.rateLimit / MIB : state.speedLimit
        });
        var switching = c.project !== PLAYABLE_PROFILE
          ? call_command('set_project', { id: PLAYABLE_PROFILE }).then(function () { return refresh_launch_status(); })
          : Promise.resolve();
        return switching.then(refresh_install_dir).then(tell_refused_folder);
      });
    }

    /**
     * A client found at start in a folder the launcher cannot write was not
     * chosen; the client status says so until a job runs. Tells the player
     * what to do, with the native text under Details.
     */
    function tell_refused_folder() {
      if (!in_shell() || state.installDir) return null;
      return call_command('get_update_status').then(function (status) {
        var s = status && typeof status === 'object' ? status : {};
        if (s.stage !== FOLDER_NOT_WRITABLE_STAGE) return;
        set_state({
          notice: { key: 'foundFolderNotWritable', values: { path: typeof s.destination === 'string' ? s.destination : '' }, kind: 'error' },
          details: typeof s.message === 'string' ? s.message : '',
          copied: false
        });
      }, function () {});
    }

    /** Check or play. The automatic client update runs this as a check. */
    function run_client_action(launch, automatic) {
      return run_busy(function () {
        var folder = state.installDir
          ? Promise.resolve(state.installDir)
          : call_command('pick_install_dir').then(function (picked) {
            if (typeof picked !== 'string' || picked === '') return null;
            set_state({ installDir: picked });
            return picked;
          });
        return folder.then(function (dir) {
          if (dir === null) return null;
          var started = Date.now();
          set_state({ jobSeconds: null });
          ask_notification_permission();
          var job = launch
            ? call_command('launch_game', { force: false })
            : call_command('check_update', { force: !launch && !automatic });
          return job.catch(function (error) {
            // The job has ended: show the stage it ended in beside the error.
            return call_command('get_update_status').then(keep_update_status, function () {}).then(function () {
              set_state({ paused: false });
              refresh_release_status();
              // A cancel is the player's own choice, not a failure.
              if (is_cancelled_text(error_text(error))) {
                set_state({ notice: { key: 'stage_cancelled', values: {}, kind: 'info' } });
                return null;
              }
              notify_job_end(Date.now() - started, t('notifyFailed'), t('notifyFailedBody'));
              throw error;
            });
          }).then(function (result) {
            if (result === null) return null;
            var r = result && typeof result === 'object' ? result : {};
            if (typeof r.installDir === 'string' && r.installDir !== '') set_state({ installDir: r.installDir });
            // The client now matches the release the job read; ask again anyway,
            // so that the release banner never speaks of an update just installed.
            set_state({ releaseStatus: { required: false } });
            refresh_release_status();
            return call_command('get_update_status').then(keep_update_status, function () {}).then(function () {
              set_state({ jobSeconds: (Date.now() - started) / 1000 });
              notify_job_end(Date.now() - started, t('notifyDone'),
                launch ? t('clientStarted', { slot: r.slot }) : t('stage_ready'));
              set_state({ notice: launch ? { key: 'clientStarted', values: { slot: r.slot }, kind: 'info' } : { key: 'upToDate', values: {}, kind: 'info' } });
              return refresh_launch_status();
            }).then(function () { set_state({ paused: false }); });
          });
        });
      });
    }

    /** Asks once, when a job starts, whether the page may tell the end of a long one. */
    function ask_notification_permission() {
      var N = win.Notification;
      if (typeof N !== 'function' || N.permission !== 'default') return;
      try {
        var asked = N.requestPermission();
        if (asked && typeof asked.catch === 'function') asked.catch(function () {});
      } catch (_) { /* no notifications then */ }
    }

    /** Tells the end of a long job on the desktop while nobody watches the window. */
    function notify_job_end(elapsedMs, title, body) {
      var N = win.Notification;
      if (elapsedMs <= LONG_JOB_MS || typeof N !== 'function' || N.permission !== 'granted') return;
      var watched = !doc.hidden && (typeof doc.hasFocus !== 'function' || doc.hasFocus());
      if (watched) return;
      try {
        new N(title, { body: body, tag: 'kestrova-client-job', lang: state.language });
      } catch (_) { /* the page shows the end anyway */ }
    }

    /** Shows the stored install folder in the file manager. */
    function open_install_folder() {
      call_command('open_install_dir').catch(show_error);
    }

    /** Shows the folder of the launcher's day logs in the file manager. */
    function open_logs_folder() {
      call_command('open_logs_dir').catch(show_error);
    }

    function open_about() {
      remember_opener();
      set_state({ dialog: 'about' });
      call_command('launcher_version').then(function (version) {
        set_state({ launcherVersion: typeof version === 'string' ? version : '' });
      }, function () {});
    }

    function press_play() {
      // The first start installs; it starts nothing.
      run_client_action(!current_install_offer(), false);
    }

    function current_install_offer() {
      return install_offer(state.releaseStatus, state.launchStatus, state.installDir, in_shell());
    }

    function read_release_status() {
      return call_command('get_client_release_status').then(function (answer) {
        var a = answer && typeof answer === 'object' ? answer : {};
        var status = {
          required: a.required === true,
          configured: a.configured === true,
          installed: typeof a.installed === 'boolean' ? a.installed : null,
          totalBytes: typeof a.totalBytes === 'number' ? a.totalBytes : null
        };
        set_state({ releaseStatus: status });
        return status;
      });
    }

    /** Reads the release status after a job; a failed read keeps the last one. */
    function refresh_release_status() {
      if (!in_shell()) return;
      read_release_status().catch(function () {});
    }

    /** The automatic client update test. */
    function check_client_release() {
      if (!in_shell() || !state.installDir || state.busy || state.dialog || inFlight.releaseTest ||
          state.applying || !state.visible) {
        return Promise.resolve();
      }
      inFlight.releaseTest = true;
      return read_release_status().then(function (status) {
        // A client that is not installed yet waits for the player's Install.
        if (!status.required || status.installed === false || state.busy || state.dialog || state.applying) return null;
        return refresh_launch_status().then(function () {
          if (state.launchStatus.runningClients > 0) return null;
          // The action reads the release status again when it ends.
          return run_client_action(false, true);
        });
      }).catch(function () {}).then(function () { inFlight.releaseTest = false; });
    }

    function poll_launcher_update() {
      if (inFlight.launcherUpdate) return Promise.resolve();
      inFlight.launcherUpdate = true;
      return call_command('get_launcher_update_status').then(function (answer) {
        var s = answer && typeof answer === 'object' ? answer : {};
        set_state({
          launcherUpdate: {
            stage: typeof s.stage === 'string' ? s.stage : '',
            version: typeof s.version === 'string' ? s.version : '',
            message: typeof s.message === 'string' ? s.message : ''
          }
        });
        tell_rejected_release();
        apply_launcher_update_if_ready();
      }, function () {
        // A status that cannot be read is not shown as if it still held.
        set_state({ launcherUpdate: { stage: '', version: '', message: '' } });
      }).then(function () { inFlight.launcherUpdate = false; });
    }

    /**
     * Says once per release that a new launcher version was rolled back. The
     * status keeps saying "rollback" for the life of the process (and again at
     * every start), so the release told about is remembered in storage. An
     * error in the notice is not replaced; the next poll tries again.
     */
    function tell_rejected_release() {
      var update = state.launcherUpdate;
      if (update.stage !== 'rollback') return;
      var release = 'release:' + update.version;
      var told = null;
      try { told = storage.getItem(REJECTED_NOTICE_KEY); } catch (_) { told = null; }
      if (told === release || rejectedTold === release) return;
      if (state.notice && state.notice.kind === 'error') return;
      rejectedTold = release;
      try { storage.setItem(REJECTED_NOTICE_KEY, release); } catch (_) { /* said once in this page */ }
      set_state({
        notice: update.version
          ? { key: 'launcherRejectedVersion', values: { version: update.version }, kind: 'warning' }
          : { key: 'launcherRejected', values: {}, kind: 'warning' },
        details: ''
      });
    }

    function apply_launcher_update_if_ready() {
      if (state.launcherUpdate.stage !== 'ready' || state.busy || state.dialog || state.applying) return;
      set_state({ applying: true });
      call_command('apply_launcher_update').catch(function (error) {
        show_error(error);
        set_state({ applying: false });
      });
    }

    function poll_server_status() {
      if (!state.visible || inFlight.serverStatus) return Promise.resolve();
      inFlight.serverStatus = true;
      return call_command('get_server_status').then(function (answer) {
        set_state({ serverStatus: answer && typeof answer === 'object' ? answer : null, serverFailed: false });
      }, function () {
        set_state({ serverFailed: true });
      }).then(function () { inFlight.serverStatus = false; });
    }

    function choose_profile(id) {
      run_busy(function () {
        return call_command('set_project', { id: id }).then(function () {
          set_state({ project: id });
          return refresh_install_dir();
        }).then(refresh_launch_status);
      });
    }

    /**
     * The folder picker of the settings. While the current folder holds the
     * client, the chosen folder is not stored at once: the player is asked
     * first whether the client moves there, stays, or nothing changes.
     */
    function pick_folder() {
      var ask = in_shell() && state.installDir !== '' && state.releaseStatus.installed === true;
      run_busy(function () {
        return call_command('pick_install_dir', ask ? { noStore: true } : {}).then(function (picked) {
          if (typeof picked !== 'string' || picked === '') return;
          if (!ask) {
            set_state({ installDir: picked });
          } else if (picked !== state.installDir) {
            set_state({ dialog: 'move', moveTarget: picked });
          }
        });
      });
    }

    /** Back from the move question to the settings; nothing changes. */
    function cancel_move() {
      set_state({ dialog: 'settings', moveTarget: '' });
    }

    /** The new folder is used from now on; the client stays where it is. */
    function leave_client() {
      var target = state.moveTarget;
      set_state({ dialog: 'settings', moveTarget: '' });
      run_busy(function () {
        return call_command('set_install_dir', { path: target }).then(function (stored) {
          var folder = typeof stored === 'string' && stored !== '' ? stored : target;
          set_state({ installDir: folder, notice: { key: 'moveLeft', values: { path: folder }, kind: 'info' } });
          refresh_release_status();
        });
      });
    }

    /** Moves the client with progress in the panel, then uses the new folder. */
    function move_client() {
      var target = state.moveTarget;
      set_state({ dialog: null, moveTarget: '' });
      run_busy(function () {
        set_state({ jobSeconds: null });
        var ended = function () {
          return call_command('get_update_status').then(keep_update_status, function () {}).then(function () {
            set_state({ paused: false });
            refresh_release_status();
          });
        };
        return call_command('move_install_dir', { path: target }).then(function (stored) {
          var folder = typeof stored === 'string' && stored !== '' ? stored : target;
          set_state({ installDir: folder });
          return ended().then(function () {
            set_state({ notice: { key: 'moveDone', values: { path: folder }, kind: 'info' } });
          });
        }, function (error) {
          return ended().then(function () {
            if (is_cancelled_text(error_text(error))) {
              set_state({ notice: { key: 'moveCancelled', values: {}, kind: 'info' } });
              return;
            }
            throw error;
          });
        });
      });
    }

    function open_settings() {
      remember_opener();
      var loaded = false;
      run_busy(function () {
        return call_command('get_game_options').then(function (options) {
          return call_command('get_discord_presence').then(function (presence) {
            var o = options && typeof options === 'object' ? options : {};
            var p = presence && typeof presence === 'object' ? presence : {};
            set_state({
              gameOptions: {
                language: o.language === 'hu' ? 'hu' : 'en',
                windowed: o.windowed !== false,
                lowDetail: o.lowDetail === true
              },
              presence: { enabled: p.enabled !== false, configured: p.configured === true }
            });
            loaded = true;
          });
        });
      }).then(function () {
        if (!loaded || state.dialog) return;
        fill_settings_fields();
        set_state({ dialog: 'settings' });
      });
    }

    function save_settings() {
      run_busy(function () {
        var path = state.installDir.trim();
        var concurrency = parse_number_field(ui.parallelInput.value);
        var speedLimit = parse_number_field(ui.speedInput.value);
        var presenceEnabled = ui.discordInput.checked;
        var calls = [];
        if (path !== '') calls.push(['set_install_dir', { path: path }]);
        calls.push(['set_concurrency', { value: concurrency }]);
        calls.push(['set_rate_limit', { bytesPerSec: speed_to_bytes(speedLimit) }]);
        calls.push(['set_game_options', {
          patches: {
            language: state.gameOptions.language,
            windowed: state.gameOptions.windowed,
            lowDetail: state.gameOptions.lowDetail
          }
        }]);
        calls.push(['set_discord_presence', { enabled: presenceEnabled }]);
        // A wrong field refuses the whole save before the first command is sent.
        for (var i = 0; i < calls.length; i += 1) {
          var refusal = check_command_args(calls[i][0], calls[i][1]);
          if (refusal) return Promise.reject(refusal);
        }
        var storedFolder = null;
        return calls.reduce(function (chain, entry) {
          return chain.then(function () {
            return call_command(entry[0], entry[1]).then(function (answer) {
              if (entry[0] === 'set_install_dir' && typeof answer === 'string') storedFolder = answer;
            });
          });
        }, Promise.resolve()).then(function () {
          var patch = {
            concurrency: concurrency,
            speedLimit: speedLimit,
            presence: { enabled: presenceEnabled, configured: state.presence.configured },
            dialog: null,
            notice: { key: in_shell() ? 'saved' : 'savedPreview', values: {}, kind: 'info' }
          };
          if (storedFolder !== null) patch.installDir = storedFolder;
          set_state(patch);
        });
      });
    }

    function toggle_pause() {
      call_command('pause_update').then(function (answer) {
        set_state({ paused: !!(answer && answer.paused === true) });
      }, show_error);
    }

    function cancel_update() {
      call_command('cancel_update').then(function () { set_state({ paused: false }); }, show_error);
    }

    /** Puts the exact error text on the clipboard, for a bug report. */
    function copy_details() {
      var text = state.details;
      var copied = function () { if (state.details === text) set_state({ copied: true }); };
      var by_selection = function () {
        // The window's web view may not offer the asynchronous clipboard.
        var range = doc.createRange();
        range.selectNodeContents(ui.noticeDetailText);
        var selection = win.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
        var done = false;
        try { done = doc.execCommand('copy'); } catch (_) { done = false; }
        if (done) copied();
      };
      var clipboard = win.navigator && win.navigator.clipboard;
      if (clipboard && typeof clipboard.writeText === 'function') {
        clipboard.writeText(text).then(copied, by_selection);
      } else {
        by_selection();
      }
    }

    function open_account() {
      run_busy(function () { return call_command('open_master_account'); });
    }

    function remember_opener() {
      if (!state.dialog) focusBeforeDialog = doc.activeElement;
    }

    function close_dialog() {
      if (state.dialog === 'move') cancel_move();
      else if (state.dialog) set_state({ dialog: null });
    }

    // ----- view -------------------------------------------------------------

    var ui = {};

    function build() {
      var m = function (tag, props, children) { return make(doc, tag, props, children); };

      ui.scene = m('div', { class: 'scene', 'aria-hidden': 'true' }, [
        ui.sceneImage = m('img', { class: 'scene-forest', src: PROFILES.h5.scene, alt: '' }),
        m('div', { class: 'scene-mist mist-a' }),
        m('div', { class: 'scene-mist mist-b' }),
        m('img', { class: 'scene-foreground', src: 'images/foreground.svg', alt: '' }),
        m('div', { class: 'scene-shade' })
      ]);

      ui.langEn = m('button', { type: 'button', class: 'lang-button', lang: 'en', on: { click: function () { set_state({ language: 'en' }); } } }, ['EN']);
      ui.langHu = m('button', { type: 'button', class: 'lang-button', lang: 'hu', on: { click: function () { set_state({ language: 'hu' }); } } }, ['HU']);
      ui.langGroup = m('div', { class: 'lang-switch', role: 'group' }, [ui.langEn, ui.langHu]);
      ui.topSettings = m('button', { type: 'button', class: 'icon-button', on: { click: open_settings } }, [icon(doc, 'gear')]);
      ui.accountLabel = m('span', { class: 'account-label' });
      ui.account = m('button', { type: 'button', class: 'account-button', on: { click: open_account } }, [icon(doc, 'person'), ui.accountLabel]);

      ui.topbar = m('header', { class: 'topbar' }, [
        m('img', { class: 'wordmark', src: 'images/wordmark.svg', alt: 'Kestrova', width: '188', height: '36' }),
        m('div', { class: 'top-actions' }, [ui.langGroup, ui.topSettings, ui.account])
      ]);

      ui.railLabel = m('div', { class: 'rail-label' });
      ui.profileButtons = OFFERED_PROFILES.map(function (id) {
        var profile = PROFILES[id];
        var button = m('button', { type: 'button', class: 'profile-button', dataset: { profile: id }, on: { click: function () { choose_profile(id); } } }, [
          m('span', { class: 'monogram', 'aria-hidden': 'true', text: profile.tag }),
          m('span', { class: 'profile-text' }, [
            m('span', { class: 'profile-name', text: profile.name }),
            m('span', { class: 'profile-caption', text: 'Kestrova' })
          ])
        ]);
        return button;
      });
      ui.aboutLabel = m('span', { class: 'about-label' });
      ui.about = m('button', { type: 'button', class: 'about-button', on: { click: open_about } }, [icon(doc, 'info'), ui.aboutLabel]);
      ui.rail = m('nav', { class: 'rail' }, [
        ui.railLabel,
        m('div', { class: 'profile-list' }, ui.profileButtons),
        m('div', { class: 'rail-spacer' }),
        ui.about
      ]);

      function server_block() {
        var block = { light: m('span', { class: 'server-light', 'aria-hidden': 'true' }), name: m('span', { class: 'server-name' }), word: m('span', { class: 'server-word' }) };
        block.root = m('div', { class: 'server', dataset: { state: 'unknown' } }, [block.light, block.name, block.word]);
        return block;
      }
      ui.loginServer = server_block();
      ui.gameServer = server_block();
      ui.loginServer.root.dataset.server = 'login';
      ui.gameServer.root.dataset.server = 'game';

      ui.tagline = m('div', { class: 'tagline' });
      ui.heroTitle = m('h1', { class: 'hero-title' });
      ui.subtitle = m('p', { class: 'hero-subtitle' });
      ui.intro = m('p', { class: 'hero-intro' });
      ui.checkButton = m('button', { type: 'button', class: 'button button-primary check-button', on: { click: function () { run_client_action(false, false); } } });
      ui.installButton = m('button', { type: 'button', class: 'button button-ghost install-button', on: { click: open_settings } });
      ui.content = m('main', { class: 'content' }, [
        ui.tagline,
        m('section', { class: 'hero' }, [
          m('div', { class: 'eyebrow', text: 'PLAY · BUILD · CREATE' }),
          m('img', { class: 'hero-logo', src: 'images/logo.svg', alt: '', width: '112', height: '112' }),
          ui.heroTitle,
          ui.subtitle,
          ui.intro,
          m('div', { class: 'servers' }, [ui.loginServer.root, ui.gameServer.root]),
          m('div', { class: 'hero-actions' }, [ui.checkButton, ui.installButton])
        ])
      ]);

      ui.releaseBanner = m('div', { class: 'release-banner', role: 'status', hidden: true });

      // Transfer panel.
      ui.tOverallLabel = m('span', { class: 'transfer-label' });
      ui.tOverallDetail = m('span', { class: 'transfer-detail transfer-overall-detail' });
      ui.tOverallBar = m('div', { class: 'bar bar-overall', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, [m('div', { class: 'bar-fill' })]);
      ui.tOpLabel = m('span', { class: 'transfer-op' });
      ui.tFileName = m('span', { class: 'transfer-file' });
      ui.tFileDetail = m('span', { class: 'transfer-detail transfer-file-detail' });
      ui.tFileBar = m('div', { class: 'bar bar-file', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, [m('div', { class: 'bar-fill' })]);
      ui.tDestination = m('div', { class: 'transfer-destination' });
      ui.tSummary = m('div', { class: 'transfer-summary', role: 'status', hidden: true });
      ui.tRecentTitle = m('summary', { class: 'transfer-recent-title' });
      ui.tRecentList = m('ol', { class: 'transfer-recent-list' });
      ui.transfer = m('section', { class: 'transfer', hidden: true }, [
        m('div', { class: 'transfer-row' }, [ui.tOverallLabel, ui.tOverallDetail]),
        ui.tOverallBar,
        m('div', { class: 'transfer-row' }, [m('span', { class: 'transfer-current' }, [ui.tOpLabel, ui.tFileName]), ui.tFileDetail]),
        ui.tFileBar,
        ui.tDestination,
        ui.tSummary,
        m('details', { class: 'transfer-recent' }, [ui.tRecentTitle, ui.tRecentList])
      ]);

      ui.folderText = m('span', { class: 'folder-text' });
      ui.dualbox = m('div', { class: 'dualbox' });
      ui.statusLine = m('div', { class: 'status-line', role: 'status', 'aria-live': 'polite' });
      ui.pauseButton = m('button', { type: 'button', class: 'button button-small pause-button', on: { click: toggle_pause } });
      ui.cancelButton = m('button', { type: 'button', class: 'button button-small cancel-button', on: { click: cancel_update } });
      ui.bottomSettings = m('button', { type: 'button', class: 'icon-button bottom-settings', on: { click: open_settings } }, [icon(doc, 'gear')]);
      ui.playLabel = m('span', { class: 'play-label' });
      ui.playButton = m('button', { type: 'button', class: 'play-button', on: { click: press_play } }, [ui.playLabel]);
      ui.bottombar = m('footer', { class: 'bottombar' }, [
        m('div', { class: 'bottom-info' }, [
          m('div', { class: 'folder-line' }, [icon(doc, 'folder'), ui.folderText]),
          ui.dualbox,
          ui.statusLine
        ]),
        ui.transfer,
        m('div', { class: 'bottom-controls' }, [
          m('div', { class: 'job-controls' }, [ui.pauseButton, ui.cancelButton]),
          ui.bottomSettings,
          ui.playButton
        ])
      ]);

      // Notice.
      ui.noticeText = m('p', { class: 'notice-text' });
      ui.noticeExplain = m('p', { class: 'notice-explain', hidden: true });
      ui.noticeSummary = m('summary');
      ui.noticeDetailText = m('pre', { class: 'notice-detail-text' });
      ui.noticeCopy = m('button', { type: 'button', class: 'button button-small notice-copy', on: { click: copy_details } });
      ui.noticeDetails = m('details', { class: 'notice-details' }, [ui.noticeSummary, ui.noticeDetailText, ui.noticeCopy]);
      ui.noticeClose = m('button', { type: 'button', class: 'icon-button notice-close', on: { click: function () { set_state({ notice: null, details: '' }); } } }, [icon(doc, 'close')]);
      ui.notice = m('div', { class: 'notice', role: 'alert', hidden: true }, [
        m('div', { class: 'notice-body' }, [ui.noticeText, ui.noticeExplain, ui.noticeDetails]),
        ui.noticeClose
      ]);

      ui.selfUpdate = m('div', { class: 'self-update', role: 'status', hidden: true }, [
        m('span', { class: 'self-update-spinner', 'aria-hidden': 'true' }),
        ui.selfUpdateText = m('span', { class: 'self-update-text' })
      ]);

      // Settings dialog.
      ui.settingsEyebrow = m('div', { class: 'dialog-eyebrow' });
      ui.settingsTitle = m('h2', { class: 'dialog-title', id: 'settings-title' });
      ui.settingsClose = m('button', { type: 'button', class: 'icon-button dialog-close', on: { click: close_dialog } }, [icon(doc, 'close')]);
      ui.dirLabel = m('label', { class: 'field-label', for: 'install-folder' });
      ui.dirInput = m('input', {
        id: 'install-folder', class: 'field-input folder-input', type: 'text', readonly: true, spellcheck: 'false',
        on: {
          click: pick_folder,
          keydown: function (event) {
            if (event.key === 'Enter' || event.key === ' ') { event.preventDefault(); pick_folder(); }
          }
        }
      });
      ui.browseButton = m('button', { type: 'button', class: 'button button-ghost browse-button', on: { click: pick_folder } }, [icon(doc, 'folder'), ui.browseLabel = m('span')]);
      ui.openFolderButton = m('button', { type: 'button', class: 'button button-small open-folder-button', on: { click: open_install_folder } }, [icon(doc, 'folder'), ui.openFolderLabel = m('span')]);
      ui.dirHelp = m('p', { class: 'field-help', id: 'install-folder-help' });
      ui.dirInput.setAttribute('aria-describedby', 'install-folder-help');
      ui.parallelLabel = m('label', { class: 'field-label', for: 'parallel-downloads' });
      ui.parallelInput = m('input', { id: 'parallel-downloads', class: 'field-input', type: 'number', min: '1', max: '16', step: '1', inputmode: 'numeric' });
      ui.speedLabel = m('label', { class: 'field-label', for: 'speed-limit' });
      ui.speedInput = m('input', { id: 'speed-limit', class: 'field-input', type: 'number', min: '0', max: '1024', step: 'any', inputmode: 'decimal' });
      ui.speedNote = m('p', { class: 'field-help', id: 'speed-limit-note' });
      ui.speedInput.setAttribute('aria-describedby', 'speed-limit-note');
      ui.discordInput = m('input', { id: 'discord-presence', type: 'checkbox', class: 'check-input' });
      ui.discordLabel = m('span');
      ui.discordHelp = m('p', { class: 'field-help' });
      ui.discordBlock = m('div', { class: 'field discord-field', hidden: true }, [
        m('label', { class: 'check-label', for: 'discord-presence' }, [ui.discordInput, m('span', { class: 'check-box', 'aria-hidden': 'true' }), ui.discordLabel]),
        ui.discordHelp
      ]);
      ui.gameNote = m('p', { class: 'dialog-note' });
      ui.saveButton = m('button', { type: 'button', class: 'button button-primary save-button', on: { click: save_settings } });
      ui.settingsDialog = m('div', { class: 'dialog settings-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'settings-title', hidden: true }, [
        m('div', { class: 'dialog-head' }, [m('div', {}, [ui.settingsEyebrow, ui.settingsTitle]), ui.settingsClose]),
        m('div', { class: 'field' }, [ui.dirLabel, m('div', { class: 'folder-row' }, [ui.dirInput, ui.browseButton]), ui.dirHelp, ui.openFolderButton]),
        m('div', { class: 'field-pair' }, [
          m('div', { class: 'field' }, [ui.parallelLabel, ui.parallelInput]),
          m('div', { class: 'field' }, [ui.speedLabel, ui.speedInput, ui.speedNote])
        ]),
        ui.discordBlock,
        ui.gameNote,
        m('div', { class: 'dialog-actions' }, [ui.saveButton])
      ]);

      // About dialog.
      ui.aboutClose = m('button', { type: 'button', class: 'icon-button dialog-close', on: { click: close_dialog } }, [icon(doc, 'close')]);
      ui.aboutText = m('p', { class: 'dialog-text' });
      ui.aboutUpdates = m('p', { class: 'dialog-text' });
      ui.aboutVersion = m('p', { class: 'about-version', hidden: true });
      ui.openLogsButton = m('button', { type: 'button', class: 'button button-small open-logs-button', on: { click: open_logs_folder } }, [icon(doc, 'folder'), ui.openLogsLabel = m('span')]);
      ui.aboutDialog = m('div', { class: 'dialog about-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'about-title', hidden: true }, [
        m('div', { class: 'dialog-head' }, [
          m('div', {}, [
            m('div', { class: 'dialog-eyebrow', text: 'KESTROVA LAUNCHER' }),
            m('h2', { class: 'dialog-title', id: 'about-title', text: 'Kestrova Launcher' })
          ]),
          ui.aboutClose
        ]),
        m('img', { class: 'about-logo', src: 'images/logo.svg', alt: '', width: '96', height: '96' }),
        ui.aboutVersion,
        ui.aboutText,
        ui.aboutUpdates,
        ui.openLogsButton
      ]);

      // The move question, asked when the folder changes under an installed client.
      ui.moveEyebrow = m('div', { class: 'dialog-eyebrow' });
      ui.moveTitle = m('h2', { class: 'dialog-title', id: 'move-title' });
      ui.moveClose = m('button', { type: 'button', class: 'icon-button dialog-close', on: { click: cancel_move } }, [icon(doc, 'close')]);
      ui.moveText = m('p', { class: 'dialog-text', id: 'move-text' });
      ui.moveFromLabel = m('dt', { class: 'field-label' });
      ui.moveFrom = m('dd', { class: 'move-folder move-from' });
      ui.moveToLabel = m('dt', { class: 'field-label' });
      ui.moveTo = m('dd', { class: 'move-folder move-to' });
      ui.moveNote = m('p', { class: 'field-help' });
      ui.moveLeaveNote = m('p', { class: 'field-help' });
      ui.moveButton = m('button', { type: 'button', class: 'button button-primary move-button', on: { click: move_client } });
      ui.leaveButton = m('button', { type: 'button', class: 'button button-ghost leave-button', on: { click: leave_client } });
      ui.moveCancelButton = m('button', { type: 'button', class: 'button button-ghost move-cancel-button', on: { click: cancel_move } });
      ui.moveDialog = m('div', { class: 'dialog move-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'move-title', 'aria-describedby': 'move-text', hidden: true }, [
        m('div', { class: 'dialog-head' }, [m('div', {}, [ui.moveEyebrow, ui.moveTitle]), ui.moveClose]),
        ui.moveText,
        m('dl', { class: 'move-folders' }, [ui.moveFromLabel, ui.moveFrom, ui.moveToLabel, ui.moveTo]),
        ui.moveNote,
        ui.moveLeaveNote,
        m('div', { class: 'dialog-actions move-actions' }, [ui.moveCancelButton, ui.leaveButton, ui.moveButton])
      ]);

      ui.modal = m('div', {
        class: 'modal', hidden: true,
        on: { mousedown: function (event) { if (event.target === ui.modal) close_dialog(); } }
      }, [ui.settingsDialog, ui.aboutDialog, ui.moveDialog]);

      ui.shell = m('div', { class: 'shell' }, [ui.topbar, ui.rail, ui.content, ui.releaseBanner, ui.bottombar]);
      mount.textContent = '';
      mount.classList.add('app');
      [ui.scene, ui.shell, ui.modal, ui.notice, ui.selfUpdate].forEach(function (node) { mount.appendChild(node); });
    }

    function fill_settings_fields() {
      ui.parallelInput.value = String(state.concurrency);
      ui.speedInput.value = String(Math.round(state.speedLimit * 1000) / 1000);
      ui.discordInput.checked = state.presence.enabled;
    }

    function render_transfer() {
      var stage = state.clientUpdate.stage;
      var shown = shows_transfer(stage);
      set_shown(ui.transfer, shown);
      ui.bottombar.classList.toggle('has-transfer', shown);
      if (!shown) return;
      var view = transfer_view(state.clientUpdate, state.language, state.paused);
      set_attr(ui.transfer, 'aria-label', t('transfer'));
      if (ui.transfer.dataset.state !== view.state) ui.transfer.dataset.state = view.state;
      set_text(ui.tOverallLabel, view.overallLabel);
      set_text(ui.tOverallDetail, view.overallDetail);
      set_bar(ui.tOverallBar, view.overallPercent);
      set_attr(ui.tOverallBar, 'aria-label', view.overallLabel);
      set_text(ui.tOpLabel, view.operationLabel);
      set_text(ui.tFileName, view.fileName);
      set_attr(ui.tFileName, 'title', view.fileName);
      set_text(ui.tFileDetail, view.fileDetail);
      set_bar(ui.tFileBar, view.filePercent);
      set_attr(ui.tFileBar, 'aria-label', t('fileProgress'));
      set_text(ui.tDestination, view.destination);
      set_attr(ui.tDestination, 'title', view.destination);
      var summary = view.state === 'ready' && state.jobSeconds !== null
        ? job_summary(state.clientUpdate, state.jobSeconds, state.language) : '';
      set_shown(ui.tSummary, summary !== '');
      set_text(ui.tSummary, summary);
      set_text(ui.tRecentTitle, view.recentTitle);
      var listKey = JSON.stringify(view.recent);
      if (ui.tRecentList.dataset.key !== listKey) {
        ui.tRecentList.dataset.key = listKey;
        ui.tRecentList.textContent = '';
        view.recent.forEach(function (item) {
          ui.tRecentList.appendChild(make(doc, 'li', {}, [
            make(doc, 'span', { class: 'recent-line', text: item.line }),
            make(doc, 'span', { class: 'recent-destination', text: item.destination })
          ]));
        });
      }
    }

    function render_server(block, part, nameKey) {
      var view = server_indicator(state.serverStatus, part, state.serverFailed, in_shell(), state.language);
      set_text(block.name, t(nameKey));
      set_text(block.word, view.word);
      set_attr(block.root, 'title', view.tooltip);
      if (block.root.dataset.state !== view.state) block.root.dataset.state = view.state;
    }

    function render() {
      var profile = PROFILES[state.project] || PROFILES.h5;
      var playable = state.project === PLAYABLE_PROFILE;
      var stage = state.clientUpdate.stage;
      var vcStage = is_vc_runtime_stage(stage);

      if (doc.documentElement.lang !== state.language) doc.documentElement.lang = state.language;
      set_attr(ui.langEn, 'aria-pressed', state.language === 'en' ? 'true' : 'false');
      set_attr(ui.langHu, 'aria-pressed', state.language === 'hu' ? 'true' : 'false');
      set_attr(ui.langGroup, 'aria-label', t('language'));
      set_attr(ui.topSettings, 'aria-label', t('settings'));
      // A control held back by a running operation says so.
      var busyHint = state.busy ? t('busyHint') : null;
      set_attr(ui.topSettings, 'title', busyHint || t('settings'));
      set_disabled(ui.topSettings, state.busy);
      set_text(ui.accountLabel, t('account'));
      set_attr(ui.account, 'title', t('accountHint'));
      set_disabled(ui.account, state.busy || !playable);

      set_attr(ui.rail, 'aria-label', t('profiles'));
      set_text(ui.railLabel, t('chronicles'));
      ui.profileButtons.forEach(function (button) {
        set_attr(button, 'aria-pressed', button.dataset.profile === state.project ? 'true' : 'false');
        set_disabled(button, state.busy);
      });
      set_text(ui.aboutLabel, t('about'));

      if (ui.sceneImage.getAttribute('src') !== profile.scene) ui.sceneImage.setAttribute('src', profile.scene);
      set_text(ui.tagline, 'KESTROVA / ' + profile.chronicle.toUpperCase());
      set_text(ui.heroTitle, profile.name);
      set_text(ui.subtitle, t('subtitle'));
      set_text(ui.intro, t('intro'));
      render_server(ui.loginServer, 'login', 'loginServer');
      render_server(ui.gameServer, 'game', 'gameServer');
      set_text(ui.checkButton, t('checkClient'));
      set_disabled(ui.checkButton, state.busy || !playable);
      set_attr(ui.checkButton, 'title', busyHint);
      set_text(ui.installButton, t('installationSettings'));
      set_disabled(ui.installButton, state.busy);
      set_attr(ui.installButton, 'title', busyHint);

      var offer = current_install_offer();
      var releaseShown = state.releaseStatus.required && !state.busy && offer === null;
      set_shown(ui.releaseBanner, releaseShown);
      if (releaseShown) set_text(ui.releaseBanner, t(state.launchStatus.runningClients > 0 ? 'updateAfterGame' : 'updateDetected'));

      set_text(ui.folderText, state.installDir || t('chooseDirectory'));
      set_attr(ui.folderText, 'title', state.installDir || t('chooseDirectory'));
      ui.folderText.classList.toggle('is-empty', !state.installDir);
      set_shown(ui.dualbox, playable);
      if (playable) {
        var running = state.launchStatus.runningClients;
        set_text(ui.dualbox, '1+2 dualbox · ' + (running === null
          ? t('desktopStatus')
          : t('clients', { count: running, max: state.launchStatus.maxClients })));
      }
      var lineKey = status_line_key(stage, state.paused, state.clientUpdate.message);
      // One state at a time: a release still required contradicts "up to date".
      if (lineKey === 'stage_ready' && state.releaseStatus.required && !state.busy) lineKey = 'idle';
      if (lineKey === 'idle' && offer !== null && !state.busy) lineKey = 'notInstalled';
      set_text(ui.statusLine, t(lineKey));
      var lineStage = shown_stage(state.clientUpdate, state.paused);
      if (ui.statusLine.dataset.stage !== lineStage) ui.statusLine.dataset.stage = lineStage;

      var jobControls = state.busy && !vcStage;
      set_shown(ui.pauseButton, jobControls);
      set_shown(ui.cancelButton, jobControls);
      set_text(ui.pauseButton, t(state.paused ? 'resume' : 'pause'));
      set_text(ui.cancelButton, t('cancel'));
      set_attr(ui.bottomSettings, 'aria-label', t('settings'));
      set_attr(ui.bottomSettings, 'title', busyHint || t('settings'));
      set_disabled(ui.bottomSettings, state.busy);

      var label = offer || play_label(state.launchStatus);
      set_text(ui.playLabel, t(label.key, label.values));
      ui.playButton.dataset.label = label.key;
      set_disabled(ui.playButton, state.busy || !playable || !state.launchStatus.canLaunch);

      render_transfer();

      // Notice.
      set_shown(ui.notice, state.notice !== null);
      if (state.notice) {
        set_text(ui.noticeText, t(state.notice.key, state.notice.values));
        var kind = state.notice.kind || 'info';
        if (ui.notice.dataset.kind !== kind) ui.notice.dataset.kind = kind;
        set_attr(ui.notice, 'role', kind === 'error' ? 'alert' : 'status');
        set_shown(ui.noticeExplain, !!state.notice.explain);
        set_text(ui.noticeExplain, state.notice.explain ? t(state.notice.explain, state.notice.explainValues) : '');
        set_shown(ui.noticeDetails, state.details !== '');
        set_text(ui.noticeSummary, t('details'));
        set_text(ui.noticeDetailText, state.details);
        set_text(ui.noticeCopy, t(state.copied ? 'copied' : 'copyDetails'));
        set_attr(ui.noticeClose, 'aria-label', t('closeNotice'));
        set_attr(ui.noticeClose, 'title', t('closeNotice'));
      }

      // Launcher self-update banner: the page's own text, never the native message.
      var bannerKey = launcher_banner_key(state.launcherUpdate.stage);
      set_shown(ui.selfUpdate, bannerKey !== null);
      mount.classList.toggle('has-self-update', bannerKey !== null);
      if (bannerKey) set_text(ui.selfUpdateText, t(bannerKey));

      // Dialogs.
      set_shown(ui.modal, state.dialog !== null);
      set_shown(ui.settingsDialog, state.dialog === 'settings');
      set_shown(ui.aboutDialog, state.dialog === 'about');
      set_shown(ui.moveDialog, state.dialog === 'move');
      if (state.dialog) ui.shell.setAttribute('inert', '');
      else ui.shell.removeAttribute('inert');
      set_text(ui.settingsEyebrow, profile.name.toUpperCase());
      set_text(ui.settingsTitle, t('launcherSettings'));
      set_attr(ui.settingsClose, 'aria-label', t('closeWindow'));
      set_attr(ui.settingsClose, 'title', t('closeWindow'));
      set_text(ui.dirLabel, t('directory'));
      if (ui.dirInput.value !== state.installDir) ui.dirInput.value = state.installDir;
      set_attr(ui.dirInput, 'placeholder', t('directoryHint'));
      set_attr(ui.dirInput, 'title', state.installDir || t('directoryHint'));
      set_disabled(ui.browseButton, state.busy);
      set_text(ui.browseLabel, t('browse'));
      set_text(ui.openFolderLabel, t('openFolder'));
      set_text(ui.openLogsLabel, t('openLogs'));
      set_disabled(ui.openFolderButton, !state.installDir);
      set_text(ui.dirHelp, t('directoryHelp'));
      set_text(ui.parallelLabel, t('parallel'));
      set_text(ui.speedLabel, t('speed'));
      set_text(ui.speedNote, t('unlimited'));
      set_shown(ui.discordBlock, state.presence.configured);
      set_text(ui.discordLabel, t('discord'));
      set_text(ui.discordHelp, t('discordHelp'));
      set_text(ui.gameNote, t('gameSettings'));
      set_text(ui.saveButton, t('save'));
      set_disabled(ui.saveButton, state.busy);
      set_attr(ui.aboutClose, 'aria-label', t('closeWindow'));
      set_attr(ui.aboutClose, 'title', t('closeWindow'));
      set_text(ui.aboutText, t('aboutText'));
      set_text(ui.aboutUpdates, t('aboutUpdates'));
      set_shown(ui.aboutVersion, state.launcherVersion !== '');
      set_text(ui.aboutVersion, state.launcherVersion ? t('aboutVersion', { version: state.launcherVersion }) : '');
      set_text(ui.moveEyebrow, t('moveEyebrow'));
      set_text(ui.moveTitle, t('moveTitle'));
      set_attr(ui.moveClose, 'aria-label', t('moveCancel'));
      set_attr(ui.moveClose, 'title', t('moveCancel'));
      set_text(ui.moveText, t('moveText'));
      set_text(ui.moveFromLabel, t('moveFrom'));
      set_text(ui.moveFrom, state.installDir);
      set_attr(ui.moveFrom, 'title', state.installDir);
      set_text(ui.moveToLabel, t('moveTo'));
      set_text(ui.moveTo, state.moveTarget);
      set_attr(ui.moveTo, 'title', state.moveTarget);
      set_text(ui.moveNote, t('moveNote'));
      set_text(ui.moveLeaveNote, t('moveLeaveNote'));
      set_text(ui.moveButton, t('moveButton'));
      set_text(ui.leaveButton, t('moveLeave'));
      set_text(ui.moveCancelButton, t('moveCancel'));
    }

    function focusable_in(node) {
      return Array.prototype.filter.call(
        node.querySelectorAll('button, input, summary, [tabindex]:not([tabindex="-1"])'),
        function (el) { return !el.disabled && el.offsetParent !== null; }
      );
    }

    function current_dialog() {
      if (state.dialog === 'settings') return ui.settingsDialog;
      if (state.dialog === 'about') return ui.aboutDialog;
      if (state.dialog === 'move') return ui.moveDialog;
      return null;
    }

    function dialog_focus(previous) {
      var dialog = current_dialog();
      // Also from one dialog to another: the move question opens over the
      // settings and gives the focus back to them.
      if (dialog && previous !== state.dialog) {
        render();
        var first = focusable_in(dialog);
        var target = dialog === ui.settingsDialog ? ui.browseButton : dialog === ui.moveDialog ? ui.moveButton : first[0];
        if (target) target.focus();
      } else if (!dialog && previous && focusBeforeDialog && focusBeforeDialog.isConnected) {
        render();
        focusBeforeDialog.focus();
        focusBeforeDialog = null;
      }
    }

    function on_keydown(event) {
      if (!state.dialog) {
        if (event.key === 'Escape' && state.notice) set_state({ notice: null, details: '' });
        return;
      }
      if (event.key === 'Escape') {
        event.preventDefault();
        close_dialog();
        return;
      }
      if (event.key === 'Tab') {
        var items = focusable_in(current_dialog());
        if (items.length === 0) return;
        var first = items[0];
        var last = items[items.length - 1];
        if (event.shiftKey && (doc.activeElement === first || !current_dialog().contains(doc.activeElement))) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && (doc.activeElement === last || !current_dialog().contains(doc.activeElement))) {
          event.preventDefault();
          first.focus();
        }
      }
    }

    function on_visibility() {
      var visible = !doc.hidden;
      mount.classList.toggle('is-hidden', !visible);
      if (visible) wake_motion();
      if (visible !== state.visible) set_state({ visible: visible });
    }

    // ----- motion: the mist drifts only while someone is at the window -----

    var lastActivity = 0;
    var motionTimer = null;

    function settle_motion() {
      motionTimer = null;
      var quiet = Date.now() - lastActivity;
      if (quiet >= MOTION_SETTLE_MS) mount.classList.add('is-still');
      else motionTimer = win.setTimeout(settle_motion, MOTION_SETTLE_MS - quiet);
    }

    function wake_motion() {
      lastActivity = Date.now();
      if (mount.classList.contains('is-still')) mount.classList.remove('is-still');
      if (motionTimer === null) motionTimer = win.setTimeout(settle_motion, MOTION_SETTLE_MS);
    }

    var ACTIVITY_EVENTS = ['pointermove', 'pointerdown', 'keydown', 'wheel'];

    function every(period, task) {
      timers.push(win.setInterval(task, period));
    }

    function teardown() {
      timers.forEach(function (id) { win.clearInterval(id); });
      timers = [];
      stop_update_poll();
      if (motionTimer !== null) win.clearTimeout(motionTimer);
      motionTimer = null;
      ACTIVITY_EVENTS.forEach(function (type) { doc.removeEventListener(type, wake_motion, true); });
      doc.removeEventListener('keydown', on_keydown);
      doc.removeEventListener('visibilitychange', on_visibility);
    }

    build();
    render();
    mount.classList.toggle('is-hidden', !state.visible);
    doc.addEventListener('keydown', on_keydown);
    doc.addEventListener('visibilitychange', on_visibility);
    ACTIVITY_EVENTS.forEach(function (type) { doc.addEventListener(type, wake_motion, { capture: true, passive: true }); });
    wake_motion();
    win.addEventListener('pagehide', teardown, { once: true });

    var started = run_busy(load_configuration).then(function () {
      check_client_release();
      call_command('launcher_ready').catch(show_error);
      poll_launcher_update();
      every(PERIODS.launcherUpdate, poll_launcher_update);
      refresh_launch_status();
      every(PERIODS.launchStatus, poll_launch_status);
      poll_server_status();
      every(PERIODS.serverStatus, poll_server_status);
      every(PERIODS.clientRelease, check_client_release);
      mount.dataset.ready = 'true';
    });

    return { started: started, teardown: teardown };
  }

  return {
    CATALOG_COMMANDS: CATALOG_COMMANDS,
    DIRECT_COMMANDS: DIRECT_COMMANDS,
    PROFILES: PROFILES,
    PERIODS: PERIODS,
    MOTION_SETTLE_MS: MOTION_SETTLE_MS,
    TEXTS: TEXTS,
    LANGUAGE_KEY: LANGUAGE_KEY,
    PREVIEW_KEY: PREVIEW_KEY,
    lookup_in: lookup_in,
    lookup_text: lookup_text,
    format_bytes: format_bytes,
    percent: percent,
    format_percent: format_percent,
    overall_percent: overall_percent,
    file_percent: file_percent,
    transfer_view: transfer_view,
    shows_transfer: shows_transfer,
    status_line_key: status_line_key,
    play_label: play_label,
    install_offer: install_offer,
    LONG_JOB_MS: LONG_JOB_MS,
    server_indicator: server_indicator,
    launcher_banner_key: launcher_banner_key,
    explain_error: explain_error,
    missing_space: missing_space,
    format_duration: format_duration,
    rate_detail: rate_detail,
    job_summary: job_summary,
    shown_stage: shown_stage,
    panel_header_key: panel_header_key,
    speed_to_bytes: speed_to_bytes,
    parse_number_field: parse_number_field,
    check_command_args: check_command_args,
    create_preview_stub: create_preview_stub,
    memory_storage: memory_storage,
    create_caller: create_caller,
    mount_page: mount_page
  };
});
