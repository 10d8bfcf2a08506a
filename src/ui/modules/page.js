// The page of one window: made, built and rendered once, then kept up to
// date; the polls start after start-up and end with the page. Everything it
// shows comes from commands it sends to the native side through the bridge
// and from polls at fixed periods; opened in a plain browser, it answers from
// the preview stub instead.

var LANGUAGE_KEY = kestrova.rules.LANGUAGE_KEY;
var PERIODS = kestrova.rules.PERIODS;
var MOTION_SETTLE_MS = kestrova.rules.MOTION_SETTLE_MS;
var create_preview_stub = kestrova.preview.create_preview_stub;
var page_storage = kestrova.preview.page_storage;
var create_caller = kestrova.bridge.create_caller;
var maker = kestrova.dom.maker;
var bound = kestrova.page_state.bound;
var set_state = kestrova.page_state.set_state;
var show_error = kestrova.page_state.show_error;
var run_busy = kestrova.page_state.run_busy;
var stop_update_poll = kestrova.polls.stop_update_poll;
var refresh_launch_status = kestrova.polls.refresh_launch_status;
var poll_launch_status = kestrova.polls.poll_launch_status;
var load_configuration = kestrova.polls.load_configuration;
var check_client_release = kestrova.polls.check_client_release;
var poll_launcher_update = kestrova.polls.poll_launcher_update;
var poll_server_status = kestrova.polls.poll_server_status;
var build_scene = kestrova.view_top.build_scene;
var build_topbar = kestrova.view_top.build_topbar;
var build_rail = kestrova.view_top.build_rail;
var render_top = kestrova.view_top.render_top;
var build_hero = kestrova.view_hero.build_hero;
var render_hero = kestrova.view_hero.render_hero;
var build_transfer = kestrova.view_transfer.build_transfer;
var render_transfer = kestrova.view_transfer.render_transfer;
var build_release_banner = kestrova.view_bottom.build_release_banner;
var build_bottombar = kestrova.view_bottom.build_bottombar;
var render_release_banner = kestrova.view_bottom.render_release_banner;
var render_bottom = kestrova.view_bottom.render_bottom;
var build_notice = kestrova.view_notice.build_notice;
var build_self_update = kestrova.view_notice.build_self_update;
var render_notice = kestrova.view_notice.render_notice;
var render_self_update = kestrova.view_notice.render_self_update;
var build_settings_dialog = kestrova.view_dialogs.build_settings_dialog;
var build_about_dialog = kestrova.view_dialogs.build_about_dialog;
var build_move_dialog = kestrova.view_dialogs.build_move_dialog;
var build_modal = kestrova.view_dialogs.build_modal;
var render_dialogs = kestrova.view_dialogs.render_dialogs;
var on_keydown = kestrova.view_dialogs.on_keydown;

var ACTIVITY_EVENTS = ['pointermove', 'pointerdown', 'keydown', 'wheel'];

/** The state the page starts with, before the native side has answered. */
function initial_state(storage, doc) {
  var storedLanguage = null;
  try { storedLanguage = storage.getItem(LANGUAGE_KEY); } catch (_) { storedLanguage = null; }
  return {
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
}

/**
 * The page of one window: everything its functions share. Handlers that are
 * added and later removed are made once here, so that removal finds them.
 */
function create_page(win, mount) {
  var storage = page_storage(win);
  var page = {
    win: win,
    doc: win.document,
    mount: mount,
    storage: storage,
    call_command: create_caller(win, create_preview_stub(storage)),
    state: initial_state(storage, win.document),
    ui: {},
    timers: [],
    inFlight: { launcherUpdate: false, launchStatus: false, updateStatus: false, serverStatus: false, releaseTest: false },
    updatePollTimer: null,
    renderQueued: false,
    focusBeforeDialog: null,
    rejectedTold: null,
    lastActivity: 0,
    motionTimer: null
  };
  page.handlers = {
    keydown: bound(page, on_keydown),
    visibility: bound(page, on_visibility),
    activity: bound(page, wake_motion)
  };
  return page;
}

function build(page) {
  build_scene(page);
  build_topbar(page);
  build_rail(page);
  build_hero(page);
  build_release_banner(page);
  build_transfer(page);
  build_bottombar(page);
  build_notice(page);
  build_self_update(page);
  build_settings_dialog(page);
  build_about_dialog(page);
  build_move_dialog(page);
  build_modal(page);
  var m = maker(page.doc);
  page.ui.shell = m('div', { class: 'shell' }, [page.ui.topbar, page.ui.rail, page.ui.content, page.ui.releaseBanner, page.ui.bottombar]);
  page.mount.textContent = '';
  page.mount.classList.add('app');
  [page.ui.scene, page.ui.shell, page.ui.modal, page.ui.notice, page.ui.selfUpdate].forEach(function (node) { page.mount.appendChild(node); });
}

/** Brings every band up to the state; only what changed touches the DOM. */
function render(page) {
  if (page.doc.documentElement.lang !== page.state.language) page.doc.documentElement.lang = page.state.language;
  render_top(page);
  render_hero(page);
  render_release_banner(page);
  render_bottom(page);
  render_transfer(page);
  render_notice(page);
  render_self_update(page);
  render_dialogs(page);
}

function on_visibility(page) {
  var visible = !page.doc.hidden;
  page.mount.classList.toggle('is-hidden', !visible);
  if (visible) wake_motion(page);
  if (visible !== page.state.visible) set_state(page, { visible: visible });
}

function settle_motion(page) {
  page.motionTimer = null;
  var quiet = Date.now() - page.lastActivity;
  if (quiet >= MOTION_SETTLE_MS) page.mount.classList.add('is-still');
  else page.motionTimer = page.win.setTimeout(bound(page, settle_motion), MOTION_SETTLE_MS - quiet);
}

function wake_motion(page) {
  page.lastActivity = Date.now();
  if (page.mount.classList.contains('is-still')) page.mount.classList.remove('is-still');
  if (page.motionTimer === null) page.motionTimer = page.win.setTimeout(bound(page, settle_motion), MOTION_SETTLE_MS);
}

function every(page, period, task) {
  page.timers.push(page.win.setInterval(task, period));
}

function teardown(page) {
  page.timers.forEach(function (id) { page.win.clearInterval(id); });
  page.timers = [];
  stop_update_poll(page);
  if (page.motionTimer !== null) page.win.clearTimeout(page.motionTimer);
  page.motionTimer = null;
  ACTIVITY_EVENTS.forEach(function (type) { page.doc.removeEventListener(type, page.handlers.activity, true); });
  page.doc.removeEventListener('keydown', page.handlers.keydown);
  page.doc.removeEventListener('visibilitychange', page.handlers.visibility);
}

/** Builds the page into `mount`, starts the polls; resolves `started` after start-up. */
function mount_page(win, mount) {
  if (typeof win.__kestrovaEvent !== 'function') win.__kestrovaEvent = function () {};
  var page = create_page(win, mount);
  build(page);
  render(page);
  page.mount.classList.toggle('is-hidden', !page.state.visible);
  page.doc.addEventListener('keydown', page.handlers.keydown);
  page.doc.addEventListener('visibilitychange', page.handlers.visibility);
  ACTIVITY_EVENTS.forEach(function (type) { page.doc.addEventListener(type, page.handlers.activity, { capture: true, passive: true }); });
  wake_motion(page);
  page.win.addEventListener('pagehide', function () { teardown(page); }, { once: true });

  var started = run_busy(page, bound(page, load_configuration)).then(function () {
    check_client_release(page);
    page.call_command('launcher_ready').catch(bound(page, show_error));
    poll_launcher_update(page);
    every(page, PERIODS.launcherUpdate, bound(page, poll_launcher_update));
    refresh_launch_status(page);
    every(page, PERIODS.launchStatus, bound(page, poll_launch_status));
    poll_server_status(page);
    every(page, PERIODS.serverStatus, bound(page, poll_server_status));
    every(page, PERIODS.clientRelease, bound(page, check_client_release));
    page.mount.dataset.ready = 'true';
  });

  return { started: started, teardown: function () { teardown(page); } };
}

kestrova.page = {
  ACTIVITY_EVENTS: ACTIVITY_EVENTS,
  initial_state: initial_state,
  create_page: create_page,
  build: build,
  render: render,
  on_visibility: on_visibility,
  settle_motion: settle_motion,
  wake_motion: wake_motion,
  every: every,
  teardown: teardown,
  mount_page: mount_page
};
