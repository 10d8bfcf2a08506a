// The page's fixed data and its pure decisions: what a status shows, what
// an error means, and the argument rules every command passes before it is sent.

var has_own = kestrova.texts.has_own;
var lookup_text = kestrova.texts.lookup_text;
var has_text = kestrova.texts.has_text;
var MIB = kestrova.format.MIB;
var BYTE_UNITS = kestrova.format.BYTE_UNITS;
var format_bytes = kestrova.format.format_bytes;
var is_vc_runtime_stage = kestrova.format.is_vc_runtime_stage;
var is_cancelled_text = kestrova.format.is_cancelled_text;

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

var ERR_UNKNOWN_COMMAND = 'Ismeretlen launcherparancs.';

var ERR_DISCORD = 'Hibás Discord-beállítás.';

var ERR_PROFILE = 'Érvénytelen kliensprofil.';

var ERR_CONCURRENCY = 'A párhuzamos letöltések száma 1–16 lehet.';

var ERR_RATE = 'Érvénytelen sebességkorlát.';

var ERR_PATH = 'Abszolút, szülőkönyvtár-hivatkozás nélküli útvonal szükséges.';

var ERR_LANGUAGE = 'Nem támogatott nyelv.';

var ERR_GAME_OPTIONS = 'Érvénytelen játékbeállítás.';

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
  ['explainWrongClock', /órája rosszul jár/i],
  ['explainStaleRelease', /elavult kiadási manifest/i],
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

kestrova.rules = {
  CATALOG_COMMANDS: CATALOG_COMMANDS,
  DIRECT_COMMANDS: DIRECT_COMMANDS,
  PROFILES: PROFILES,
  OFFERED_PROFILES: OFFERED_PROFILES,
  PLAYABLE_PROFILE: PLAYABLE_PROFILE,
  LANGUAGE_KEY: LANGUAGE_KEY,
  REJECTED_NOTICE_KEY: REJECTED_NOTICE_KEY,
  MAX_RATE_LIMIT: MAX_RATE_LIMIT,
  LONG_JOB_MS: LONG_JOB_MS,
  PERIODS: PERIODS,
  MOTION_SETTLE_MS: MOTION_SETTLE_MS,
  LAUNCHER_BANNER_STAGES: LAUNCHER_BANNER_STAGES,
  ERR_UNKNOWN_COMMAND: ERR_UNKNOWN_COMMAND,
  ERR_DISCORD: ERR_DISCORD,
  ERR_PROFILE: ERR_PROFILE,
  ERR_CONCURRENCY: ERR_CONCURRENCY,
  ERR_RATE: ERR_RATE,
  ERR_PATH: ERR_PATH,
  ERR_LANGUAGE: ERR_LANGUAGE,
  ERR_GAME_OPTIONS: ERR_GAME_OPTIONS,
  shows_transfer: shows_transfer,
  status_line_key: status_line_key,
  play_label: play_label,
  install_offer: install_offer,
  server_indicator: server_indicator,
  launcher_banner_key: launcher_banner_key,
  FOLDER_NOT_WRITABLE_STAGE: FOLDER_NOT_WRITABLE_STAGE,
  ERROR_EXPLANATIONS: ERROR_EXPLANATIONS,
  explain_error: explain_error,
  missing_space: missing_space,
  speed_to_bytes: speed_to_bytes,
  parse_number_field: parse_number_field,
  is_plain_object: is_plain_object,
  is_install_path: is_install_path,
  is_game_option_patch: is_game_option_patch,
  is_known_command: is_known_command,
  check_command_args: check_command_args,
  error_text: error_text
};
