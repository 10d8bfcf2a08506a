// The page's state and its plumbing: every change goes through set_state,
// which runs the side effects and queues one render; user operations run one
// at a time through run_busy. Here and in the polls, actions and views every
// function takes the page object (made by create_page in page.js) first.
// Calls into modules joined later go through the namespace when they run.

var lookup_text = kestrova.texts.lookup_text;
var count_of = kestrova.format.count_of;
var format_bytes = kestrova.format.format_bytes;
var LANGUAGE_KEY = kestrova.rules.LANGUAGE_KEY;
var explain_error = kestrova.rules.explain_error;
var missing_space = kestrova.rules.missing_space;
var error_text = kestrova.rules.error_text;
var native_channel = kestrova.bridge.native_channel;

/** The function `fn` with the page as its first argument, for handlers and callbacks. */
function bound(page, fn) {
  return function (a, b) { return fn(page, a, b); };
}

/** True inside the launcher window, false in a plain browser (preview stub). */
function in_shell(page) {
  return native_channel(page.win) !== null;
}

/** The text of `key` in the page's language. */
function t(page, key, values) {
  return lookup_text(page.state.language, key, values);
}

/** A control held back by a running operation says so: the hint, else null. */
function busy_hint(page) {
  return page.state.busy ? t(page, 'busyHint') : null;
}

function set_state(page, patch) {
  var before = {
    language: page.state.language,
    installDir: page.state.installDir,
    busy: page.state.busy,
    visible: page.state.visible,
    dialog: page.state.dialog,
    running: page.state.launchStatus.runningClients
  };
  Object.assign(page.state, patch);
  react(page, before);
  if (!page.renderQueued) {
    page.renderQueued = true;
    Promise.resolve().then(function () {
      page.renderQueued = false;
      kestrova.page.render(page);
    });
  }
}

// Side effects of state changes.
function react(page, before) {
  if (page.state.language !== before.language) {
    try { page.storage.setItem(LANGUAGE_KEY, page.state.language); } catch (_) { /* not kept */ }
  }
  if (page.doc.documentElement.lang !== page.state.language) page.doc.documentElement.lang = page.state.language;
  if (page.state.busy !== before.busy) {
    if (page.state.busy) kestrova.polls.start_update_poll(page);
    else kestrova.polls.stop_update_poll(page);
  }
  if (page.state.installDir !== before.installDir) later(bound(page, kestrova.polls.check_client_release));
  if (before.running > 0 && page.state.launchStatus.runningClients === 0) later(bound(page, kestrova.polls.check_client_release));
  if (page.state.visible !== before.visible && page.state.visible) {
    later(bound(page, kestrova.polls.poll_server_status));
    later(bound(page, kestrova.polls.check_client_release));
  }
  if (page.state.dialog !== before.dialog) later(function () { kestrova.view_dialogs.dialog_focus(page, before.dialog); });
  // An open dialog held the automatic client update back: run it now
  // rather than leave "Preparing automatic verification…" standing.
  if (before.dialog && !page.state.dialog && page.state.releaseStatus.required) later(bound(page, kestrova.polls.check_client_release));
}

function later(task) {
  Promise.resolve().then(task);
}

/**
 * The fixed headline, the page's explanation of what happened and what to
 * do in the page's language, and the exact text under Details.
 */
function show_error(page, error) {
  var text = error_text(error);
  var explain = explain_error(text);
  var values = {};
  if (explain === 'explainNoRoom') {
    var stated = missing_space(text);
    if (stated === null) explain = 'explainDiskFull';
    else values.size = format_bytes(stated);
  }
  if (explain === 'explainDiskFull') {
    var missing = count_of(page.state.clientUpdate.totalBytes) - count_of(page.state.clientUpdate.completedBytes);
    if (missing > 0) {
      explain = 'explainDiskFullSize';
      values.size = format_bytes(missing);
    }
  }
  set_state(page, {
    notice: { key: 'error', values: {}, kind: 'error', explain: explain, explainValues: values },
    details: text,
    copied: false
  });
}

/** Runs a user operation; one at a time. */
function run_busy(page, task) {
  if (page.state.busy) return Promise.resolve();
  set_state(page, { busy: true, notice: null, details: '' });
  return Promise.resolve()
    .then(task)
    .catch(bound(page, show_error))
    .then(function () { set_state(page, { busy: false }); });
}

kestrova.page_state = {
  bound: bound,
  in_shell: in_shell,
  t: t,
  busy_hint: busy_hint,
  set_state: set_state,
  react: react,
  later: later,
  show_error: show_error,
  run_busy: run_busy
};
