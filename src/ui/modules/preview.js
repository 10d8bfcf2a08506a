// The preview stub: in a plain browser the page answers its commands from
// a copy kept in browser storage, so that it can be looked at without the launcher.

var has_own = kestrova.texts.has_own;
var PROFILES = kestrova.rules.PROFILES;
var MAX_RATE_LIMIT = kestrova.rules.MAX_RATE_LIMIT;
var is_plain_object = kestrova.rules.is_plain_object;
var is_install_path = kestrova.rules.is_install_path;

var PREVIEW_KEY = 'kestrova.launcher.preview.v1';

var PREVIEW_APPLY = 'Önfrissítés csak az asztali launcherben érhető el.';

var PREVIEW_PICKER = 'A mappaválasztó az asztali launcherben érhető el.';

var PREVIEW_OPEN_FOLDER = 'A mappa megnyitása az asztali launcherben érhető el.';

var PREVIEW_NOT_CONNECTED = ': ez az integráció még nincs bekötve. Böngészős előnézetben nem indult külső művelet.';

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

kestrova.preview = {
  PREVIEW_KEY: PREVIEW_KEY,
  PREVIEW_APPLY: PREVIEW_APPLY,
  PREVIEW_PICKER: PREVIEW_PICKER,
  PREVIEW_OPEN_FOLDER: PREVIEW_OPEN_FOLDER,
  PREVIEW_NOT_CONNECTED: PREVIEW_NOT_CONNECTED,
  preview_defaults: preview_defaults,
  load_preview: load_preview,
  create_preview_stub: create_preview_stub,
  memory_storage: memory_storage,
  page_storage: page_storage
};
