// What the page reads from the native side on its own: the start-up
// configuration and the polls on fixed periods (client update status, launch
// status, client release, launcher self-update, server status).
// Calls into modules joined later go through the namespace when they run.

var MIB = kestrova.format.MIB;
var OFFERED_PROFILES = kestrova.rules.OFFERED_PROFILES;
var PLAYABLE_PROFILE = kestrova.rules.PLAYABLE_PROFILE;
var REJECTED_NOTICE_KEY = kestrova.rules.REJECTED_NOTICE_KEY;
var PERIODS = kestrova.rules.PERIODS;
var install_offer = kestrova.rules.install_offer;
var FOLDER_NOT_WRITABLE_STAGE = kestrova.rules.FOLDER_NOT_WRITABLE_STAGE;
var bound = kestrova.page_state.bound;
var in_shell = kestrova.page_state.in_shell;
var set_state = kestrova.page_state.set_state;
var show_error = kestrova.page_state.show_error;

function keep_update_status(page, answer) {
  if (answer && typeof answer === 'object' && typeof answer.stage === 'string' && answer.stage !== '') {
    set_state(page, { clientUpdate: answer });
  }
}

function poll_update_status(page) {
  if (page.inFlight.updateStatus) return Promise.resolve();
  page.inFlight.updateStatus = true;
  return page.call_command('get_update_status')
    .then(bound(page, keep_update_status), function () {})
    .then(function () { page.inFlight.updateStatus = false; });
}

function start_update_poll(page) {
  if (page.updatePollTimer === null) page.updatePollTimer = page.win.setInterval(bound(page, poll_update_status), PERIODS.updateStatus);
}

function stop_update_poll(page) {
  if (page.updatePollTimer !== null) page.win.clearInterval(page.updatePollTimer);
  page.updatePollTimer = null;
}

function refresh_launch_status(page) {
  page.inFlight.launchStatus = true;
  return page.call_command('get_launch_status').then(function (answer) {
    var s = answer && typeof answer === 'object' ? answer : {};
    set_state(page, {
      launchStatus: {
        runningClients: typeof s.runningClients === 'number' ? s.runningClients : null,
        maxClients: typeof s.maxClients === 'number' ? s.maxClients : 3,
        canLaunch: s.canLaunch !== false,
        hudState: typeof s.hudState === 'string' ? s.hudState : 'prepared'
      }
    });
  }, function () {
    set_state(page, { launchStatus: Object.assign({}, page.state.launchStatus, { canLaunch: false }) });
  }).then(function () { page.inFlight.launchStatus = false; });
}

function poll_launch_status(page) {
  if (!page.inFlight.launchStatus) refresh_launch_status(page);
}

function refresh_install_dir(page) {
  return page.call_command('get_install_dir').then(function (dir) {
    set_state(page, { installDir: typeof dir === 'string' ? dir : '' });
  });
}

function load_configuration(page) {
  return page.call_command('get_ui_config').then(function (config) {
    var c = config && typeof config === 'object' ? config : {};
    var offered = OFFERED_PROFILES.indexOf(c.project) >= 0;
    set_state(page, {
      project: offered ? c.project : PLAYABLE_PROFILE,
      concurrency: typeof c.concurrency === 'number' ? c.concurrency : page.state.concurrency,
      speedLimit: typeof c.rateLimit === 'number' ? c.rateLimit / MIB : page.state.speedLimit
    });
    var switching = c.project !== PLAYABLE_PROFILE
      ? page.call_command('set_project', { id: PLAYABLE_PROFILE }).then(function () { return refresh_launch_status(page); })
      : Promise.resolve();
    return switching.then(bound(page, refresh_install_dir)).then(bound(page, tell_refused_folder));
  });
}

/**
 * A client found at start in a folder the launcher cannot write was not
 * chosen; the client status says so until a job runs. Tells the player
 * what to do, with the native text under Details.
 */
function tell_refused_folder(page) {
  if (!in_shell(page) || page.state.installDir) return null;
  return page.call_command('get_update_status').then(function (status) {
    var s = status && typeof status === 'object' ? status : {};
    if (s.stage !== FOLDER_NOT_WRITABLE_STAGE) return;
    set_state(page, {
      notice: { key: 'foundFolderNotWritable', values: { path: typeof s.destination === 'string' ? s.destination : '' }, kind: 'error' },
      details: typeof s.message === 'string' ? s.message : '',
      copied: false
    });
  }, function () {});
}

function current_install_offer(page) {
  return install_offer(page.state.releaseStatus, page.state.launchStatus, page.state.installDir, in_shell(page));
}

function read_release_status(page) {
  return page.call_command('get_client_release_status').then(function (answer) {
    var a = answer && typeof answer === 'object' ? answer : {};
    var status = {
      required: a.required === true,
      configured: a.configured === true,
      installed: typeof a.installed === 'boolean' ? a.installed : null,
      totalBytes: typeof a.totalBytes === 'number' ? a.totalBytes : null
    };
    set_state(page, { releaseStatus: status });
    return status;
  });
}

/** Reads the release status after a job; a failed read keeps the last one. */
function refresh_release_status(page) {
  if (!in_shell(page)) return;
  read_release_status(page).catch(function () {});
}

/** The automatic client update test. */
function check_client_release(page) {
  if (!in_shell(page) || !page.state.installDir || page.state.busy || page.state.dialog || page.inFlight.releaseTest ||
      page.state.applying || !page.state.visible) {
    return Promise.resolve();
  }
  page.inFlight.releaseTest = true;
  return read_release_status(page).then(function (status) {
    // A client that is not installed yet waits for the player's Install.
    if (!status.required || status.installed === false || page.state.busy || page.state.dialog || page.state.applying) return null;
    return refresh_launch_status(page).then(function () {
      if (page.state.launchStatus.runningClients > 0) return null;
      // The action reads the release status again when it ends.
      return kestrova.actions.run_client_action(page, false, true);
    });
  }).catch(function () {}).then(function () { page.inFlight.releaseTest = false; });
}

function poll_launcher_update(page) {
  if (page.inFlight.launcherUpdate) return Promise.resolve();
  page.inFlight.launcherUpdate = true;
  return page.call_command('get_launcher_update_status').then(function (answer) {
    var s = answer && typeof answer === 'object' ? answer : {};
    set_state(page, {
      launcherUpdate: {
        stage: typeof s.stage === 'string' ? s.stage : '',
        version: typeof s.version === 'string' ? s.version : '',
        message: typeof s.message === 'string' ? s.message : ''
      }
    });
    tell_rejected_release(page);
    apply_launcher_update_if_ready(page);
  }, function () {
    // A status that cannot be read is not shown as if it still held.
    set_state(page, { launcherUpdate: { stage: '', version: '', message: '' } });
  }).then(function () { page.inFlight.launcherUpdate = false; });
}

/**
 * Says once per release that a new launcher version was rolled back. The
 * status keeps saying "rollback" for the life of the process (and again at
 * every start), so the release told about is remembered in storage. An
 * error in the notice is not replaced; the next poll tries again.
 */
function tell_rejected_release(page) {
  var update = page.state.launcherUpdate;
  if (update.stage !== 'rollback') return;
  var release = 'release:' + update.version;
  var told = null;
  try { told = page.storage.getItem(REJECTED_NOTICE_KEY); } catch (_) { told = null; }
  if (told === release || page.rejectedTold === release) return;
  if (page.state.notice && page.state.notice.kind === 'error') return;
  page.rejectedTold = release;
  try { page.storage.setItem(REJECTED_NOTICE_KEY, release); } catch (_) { /* said once in this page */ }
  set_state(page, {
    notice: update.version
      ? { key: 'launcherRejectedVersion', values: { version: update.version }, kind: 'warning' }
      : { key: 'launcherRejected', values: {}, kind: 'warning' },
    details: ''
  });
}

function apply_launcher_update_if_ready(page) {
  if (page.state.launcherUpdate.stage !== 'ready' || page.state.busy || page.state.dialog || page.state.applying) return;
  set_state(page, { applying: true });
  page.call_command('apply_launcher_update').catch(function (error) {
    show_error(page, error);
    set_state(page, { applying: false });
  });
}

function poll_server_status(page) {
  if (!page.state.visible || page.inFlight.serverStatus) return Promise.resolve();
  page.inFlight.serverStatus = true;
  return page.call_command('get_server_status').then(function (answer) {
    set_state(page, { serverStatus: answer && typeof answer === 'object' ? answer : null, serverFailed: false });
  }, function () {
    set_state(page, { serverFailed: true });
  }).then(function () { page.inFlight.serverStatus = false; });
}

kestrova.polls = {
  keep_update_status: keep_update_status,
  poll_update_status: poll_update_status,
  start_update_poll: start_update_poll,
  stop_update_poll: stop_update_poll,
  refresh_launch_status: refresh_launch_status,
  poll_launch_status: poll_launch_status,
  refresh_install_dir: refresh_install_dir,
  load_configuration: load_configuration,
  tell_refused_folder: tell_refused_folder,
  current_install_offer: current_install_offer,
  read_release_status: read_release_status,
  refresh_release_status: refresh_release_status,
  check_client_release: check_client_release,
  poll_launcher_update: poll_launcher_update,
  tell_rejected_release: tell_rejected_release,
  apply_launcher_update_if_ready: apply_launcher_update_if_ready,
  poll_server_status: poll_server_status
};
