// What the player's clicks do: check and play, profile, folder choice and
// move, settings, pause and cancel, the dialogs' buttons.
// Calls into modules joined later go through the namespace when they run.

var is_cancelled_text = kestrova.format.is_cancelled_text;
var LONG_JOB_MS = kestrova.rules.LONG_JOB_MS;
var speed_to_bytes = kestrova.rules.speed_to_bytes;
var parse_number_field = kestrova.rules.parse_number_field;
var check_command_args = kestrova.rules.check_command_args;
var error_text = kestrova.rules.error_text;
var bound = kestrova.page_state.bound;
var in_shell = kestrova.page_state.in_shell;
var t = kestrova.page_state.t;
var set_state = kestrova.page_state.set_state;
var show_error = kestrova.page_state.show_error;
var run_busy = kestrova.page_state.run_busy;
var keep_update_status = kestrova.polls.keep_update_status;
var refresh_launch_status = kestrova.polls.refresh_launch_status;
var refresh_install_dir = kestrova.polls.refresh_install_dir;
var current_install_offer = kestrova.polls.current_install_offer;
var refresh_release_status = kestrova.polls.refresh_release_status;

/** Check or play. The automatic client update runs this as a check. */
function run_client_action(page, launch, automatic) {
  return run_busy(page, function () {
    var folder = page.state.installDir
      ? Promise.resolve(page.state.installDir)
      : page.call_command('pick_install_dir').then(function (picked) {
        if (typeof picked !== 'string' || picked === '') return null;
        set_state(page, { installDir: picked });
        return picked;
      });
    return folder.then(function (dir) {
      if (dir === null) return null;
      var started = Date.now();
      set_state(page, { jobSeconds: null });
      ask_notification_permission(page);
      var job = launch
        ? page.call_command('launch_game', { force: false })
        : page.call_command('check_update', { force: !launch && !automatic });
      return job.catch(function (error) {
        // The job has ended: show the stage it ended in beside the error.
        return page.call_command('get_update_status').then(bound(page, keep_update_status), function () {}).then(function () {
          set_state(page, { paused: false });
          refresh_release_status(page);
          // A cancel is the player's own choice, not a failure.
          if (is_cancelled_text(error_text(error))) {
            set_state(page, { notice: { key: 'stage_cancelled', values: {}, kind: 'info' } });
            return null;
          }
          notify_job_end(page, Date.now() - started, t(page, 'notifyFailed'), t(page, 'notifyFailedBody'));
          throw error;
        });
      }).then(function (result) {
        if (result === null) return null;
        var r = result && typeof result === 'object' ? result : {};
        if (typeof r.installDir === 'string' && r.installDir !== '') set_state(page, { installDir: r.installDir });
        // The client now matches the release the job read; ask again anyway,
        // so that the release banner never speaks of an update just installed.
        set_state(page, { releaseStatus: { required: false } });
        refresh_release_status(page);
        return page.call_command('get_update_status').then(bound(page, keep_update_status), function () {}).then(function () {
          set_state(page, { jobSeconds: (Date.now() - started) / 1000 });
          notify_job_end(page, Date.now() - started, t(page, 'notifyDone'),
            launch ? t(page, 'clientStarted', { slot: r.slot }) : t(page, 'stage_ready'));
          set_state(page, { notice: launch ? { key: 'clientStarted', values: { slot: r.slot }, kind: 'info' } : { key: 'upToDate', values: {}, kind: 'info' } });
          return refresh_launch_status(page);
        }).then(function () { set_state(page, { paused: false }); });
      });
    });
  });
}

/** Asks once, when a job starts, whether the page may tell the end of a long one. */
function ask_notification_permission(page) {
  var N = page.win.Notification;
  if (typeof N !== 'function' || N.permission !== 'default') return;
  try {
    var asked = N.requestPermission();
    if (asked && typeof asked.catch === 'function') asked.catch(function () {});
  } catch (_) { /* no notifications then */ }
}

/** Tells the end of a long job on the desktop while nobody watches the window. */
function notify_job_end(page, elapsedMs, title, body) {
  var N = page.win.Notification;
  if (elapsedMs <= LONG_JOB_MS || typeof N !== 'function' || N.permission !== 'granted') return;
  var watched = !page.doc.hidden && (typeof page.doc.hasFocus !== 'function' || page.doc.hasFocus());
  if (watched) return;
  try {
    new N(title, { body: body, tag: 'kestrova-client-job', lang: page.state.language });
  } catch (_) { /* the page shows the end anyway */ }
}

/** Shows the stored install folder in the file manager. */
function open_install_folder(page) {
  page.call_command('open_install_dir').catch(bound(page, show_error));
}

/** Shows the folder of the launcher's day logs in the file manager. */
function open_logs_folder(page) {
  page.call_command('open_logs_dir').catch(bound(page, show_error));
}

function open_about(page) {
  remember_opener(page);
  set_state(page, { dialog: 'about' });
  page.call_command('launcher_version').then(function (version) {
    set_state(page, { launcherVersion: typeof version === 'string' ? version : '' });
  }, function () {});
}

function press_play(page) {
  // The first start installs; it starts nothing.
  run_client_action(page, !current_install_offer(page), false);
}

function choose_profile(page, id) {
  run_busy(page, function () {
    return page.call_command('set_project', { id: id }).then(function () {
      set_state(page, { project: id });
      return refresh_install_dir(page);
    }).then(bound(page, refresh_launch_status));
  });
}

/**
 * The folder picker of the settings. While the current folder holds the
 * client, the chosen folder is not stored at once: the player is asked
 * first whether the client moves there, stays, or nothing changes.
 */
function pick_folder(page) {
  var ask = in_shell(page) && page.state.installDir !== '' && page.state.releaseStatus.installed === true;
  run_busy(page, function () {
    return page.call_command('pick_install_dir', ask ? { noStore: true } : {}).then(function (picked) {
      if (typeof picked !== 'string' || picked === '') return;
      if (!ask) {
        set_state(page, { installDir: picked });
      } else if (picked !== page.state.installDir) {
        set_state(page, { dialog: 'move', moveTarget: picked });
      }
    });
  });
}

/** Back from the move question to the settings; nothing changes. */
function cancel_move(page) {
  set_state(page, { dialog: 'settings', moveTarget: '' });
}

/** The new folder is used from now on; the client stays where it is. */
function leave_client(page) {
  var target = page.state.moveTarget;
  set_state(page, { dialog: 'settings', moveTarget: '' });
  run_busy(page, function () {
    return page.call_command('set_install_dir', { path: target }).then(function (stored) {
      var folder = typeof stored === 'string' && stored !== '' ? stored : target;
      set_state(page, { installDir: folder, notice: { key: 'moveLeft', values: { path: folder }, kind: 'info' } });
      refresh_release_status(page);
    });
  });
}

/** Moves the client with progress in the panel, then uses the new folder. */
function move_client(page) {
  var target = page.state.moveTarget;
  set_state(page, { dialog: null, moveTarget: '' });
  run_busy(page, function () {
    set_state(page, { jobSeconds: null });
    var ended = function () {
      return page.call_command('get_update_status').then(bound(page, keep_update_status), function () {}).then(function () {
        set_state(page, { paused: false });
        refresh_release_status(page);
      });
    };
    return page.call_command('move_install_dir', { path: target }).then(function (stored) {
      var folder = typeof stored === 'string' && stored !== '' ? stored : target;
      set_state(page, { installDir: folder });
      return ended().then(function () {
        set_state(page, { notice: { key: 'moveDone', values: { path: folder }, kind: 'info' } });
      });
    }, function (error) {
      return ended().then(function () {
        if (is_cancelled_text(error_text(error))) {
          set_state(page, { notice: { key: 'moveCancelled', values: {}, kind: 'info' } });
          return;
        }
        throw error;
      });
    });
  });
}

function open_settings(page) {
  remember_opener(page);
  var loaded = false;
  run_busy(page, function () {
    return page.call_command('get_game_options').then(function (options) {
      return page.call_command('get_discord_presence').then(function (presence) {
        var o = options && typeof options === 'object' ? options : {};
        var p = presence && typeof presence === 'object' ? presence : {};
        set_state(page, {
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
    if (!loaded || page.state.dialog) return;
    kestrova.view_dialogs.fill_settings_fields(page);
    set_state(page, { dialog: 'settings' });
  });
}

function save_settings(page) {
  run_busy(page, function () {
    var path = page.state.installDir.trim();
    var concurrency = parse_number_field(page.ui.parallelInput.value);
    var speedLimit = parse_number_field(page.ui.speedInput.value);
    var presenceEnabled = page.ui.discordInput.checked;
    var calls = [];
    if (path !== '') calls.push(['set_install_dir', { path: path }]);
    calls.push(['set_concurrency', { value: concurrency }]);
    calls.push(['set_rate_limit', { bytesPerSec: speed_to_bytes(speedLimit) }]);
    calls.push(['set_game_options', {
      patches: {
        language: page.state.gameOptions.language,
        windowed: page.state.gameOptions.windowed,
        lowDetail: page.state.gameOptions.lowDetail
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
        return page.call_command(entry[0], entry[1]).then(function (answer) {
          if (entry[0] === 'set_install_dir' && typeof answer === 'string') storedFolder = answer;
        });
      });
    }, Promise.resolve()).then(function () {
      var patch = {
        concurrency: concurrency,
        speedLimit: speedLimit,
        presence: { enabled: presenceEnabled, configured: page.state.presence.configured },
        dialog: null,
        notice: { key: in_shell(page) ? 'saved' : 'savedPreview', values: {}, kind: 'info' }
      };
      if (storedFolder !== null) patch.installDir = storedFolder;
      set_state(page, patch);
    });
  });
}

function toggle_pause(page) {
  page.call_command('pause_update').then(function (answer) {
    set_state(page, { paused: !!(answer && answer.paused === true) });
  }, bound(page, show_error));
}

function cancel_update(page) {
  page.call_command('cancel_update').then(function () { set_state(page, { paused: false }); }, bound(page, show_error));
}

/** Puts the exact error text on the clipboard, for a bug report. */
function copy_details(page) {
  var text = page.state.details;
  var copied = function () { if (page.state.details === text) set_state(page, { copied: true }); };
  var by_selection = function () {
    // The window's web view may not offer the asynchronous clipboard.
    var range = page.doc.createRange();
    range.selectNodeContents(page.ui.noticeDetailText);
    var selection = page.win.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    var done = false;
    try { done = page.doc.execCommand('copy'); } catch (_) { done = false; }
    if (done) copied();
  };
  var clipboard = page.win.navigator && page.win.navigator.clipboard;
  if (clipboard && typeof clipboard.writeText === 'function') {
    clipboard.writeText(text).then(copied, by_selection);
  } else {
    by_selection();
  }
}

function open_account(page) {
  run_busy(page, function () { return page.call_command('open_master_account'); });
}

function remember_opener(page) {
  if (!page.state.dialog) page.focusBeforeDialog = page.doc.activeElement;
}

function close_dialog(page) {
  if (page.state.dialog === 'move') cancel_move(page);
  else if (page.state.dialog) set_state(page, { dialog: null });
}

kestrova.actions = {
  run_client_action: run_client_action,
  ask_notification_permission: ask_notification_permission,
  notify_job_end: notify_job_end,
  open_install_folder: open_install_folder,
  open_logs_folder: open_logs_folder,
  open_about: open_about,
  press_play: press_play,
  choose_profile: choose_profile,
  pick_folder: pick_folder,
  cancel_move: cancel_move,
  leave_client: leave_client,
  move_client: move_client,
  open_settings: open_settings,
  save_settings: save_settings,
  toggle_pause: toggle_pause,
  cancel_update: cancel_update,
  copy_details: copy_details,
  open_account: open_account,
  remember_opener: remember_opener,
  close_dialog: close_dialog
};
