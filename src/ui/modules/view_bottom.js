// The bottom band: install folder, clients, status line, job controls and
// the play button; and the release banner above it.

var is_vc_runtime_stage = kestrova.format.is_vc_runtime_stage;
var shown_stage = kestrova.format.shown_stage;
var PLAYABLE_PROFILE = kestrova.rules.PLAYABLE_PROFILE;
var status_line_key = kestrova.rules.status_line_key;
var play_label = kestrova.rules.play_label;
var maker = kestrova.dom.maker;
var set_text = kestrova.dom.set_text;
var set_attr = kestrova.dom.set_attr;
var set_shown = kestrova.dom.set_shown;
var set_disabled = kestrova.dom.set_disabled;
var icon = kestrova.dom.icon;
var bound = kestrova.page_state.bound;
var t = kestrova.page_state.t;
var busy_hint = kestrova.page_state.busy_hint;
var current_install_offer = kestrova.polls.current_install_offer;
var press_play = kestrova.actions.press_play;
var open_settings = kestrova.actions.open_settings;
var toggle_pause = kestrova.actions.toggle_pause;
var cancel_update = kestrova.actions.cancel_update;

function build_release_banner(page) {
  var m = maker(page.doc);
  page.ui.releaseBanner = m('div', { class: 'release-banner', role: 'status', hidden: true });
}

/** The bottom band; holds the transfer panel, so that is built first. */
function build_bottombar(page) {
  var m = maker(page.doc);
  page.ui.folderText = m('span', { class: 'folder-text' });
  page.ui.dualbox = m('div', { class: 'dualbox' });
  page.ui.statusLine = m('div', { class: 'status-line', role: 'status', 'aria-live': 'polite' });
  page.ui.pauseButton = m('button', { type: 'button', class: 'button button-small pause-button', on: { click: bound(page, toggle_pause) } });
  page.ui.cancelButton = m('button', { type: 'button', class: 'button button-small cancel-button', on: { click: bound(page, cancel_update) } });
  page.ui.bottomSettings = m('button', { type: 'button', class: 'icon-button bottom-settings', on: { click: bound(page, open_settings) } }, [icon(page.doc, 'gear')]);
  page.ui.playLabel = m('span', { class: 'play-label' });
  page.ui.playButton = m('button', { type: 'button', class: 'play-button', on: { click: bound(page, press_play) } }, [page.ui.playLabel]);
  page.ui.bottombar = m('footer', { class: 'bottombar' }, [
    m('div', { class: 'bottom-info' }, [
      m('div', { class: 'folder-line' }, [icon(page.doc, 'folder'), page.ui.folderText]),
      page.ui.dualbox,
      page.ui.statusLine
    ]),
    page.ui.transfer,
    m('div', { class: 'bottom-controls' }, [
      m('div', { class: 'job-controls' }, [page.ui.pauseButton, page.ui.cancelButton]),
      page.ui.bottomSettings,
      page.ui.playButton
    ])
  ]);
}

function render_release_banner(page) {
  var offer = current_install_offer(page);
  var releaseShown = page.state.releaseStatus.required && !page.state.busy && offer === null;
  set_shown(page.ui.releaseBanner, releaseShown);
  if (releaseShown) set_text(page.ui.releaseBanner, t(page, page.state.launchStatus.runningClients > 0 ? 'updateAfterGame' : 'updateDetected'));
}

function render_bottom(page) {
  var playable = page.state.project === PLAYABLE_PROFILE;
  var busyHint = busy_hint(page);
  var offer = current_install_offer(page);
  var stage = page.state.clientUpdate.stage;
  set_text(page.ui.folderText, page.state.installDir || t(page, 'chooseDirectory'));
  set_attr(page.ui.folderText, 'title', page.state.installDir || t(page, 'chooseDirectory'));
  page.ui.folderText.classList.toggle('is-empty', !page.state.installDir);
  set_shown(page.ui.dualbox, playable);
  if (playable) {
    var running = page.state.launchStatus.runningClients;
    set_text(page.ui.dualbox, '1+2 dualbox · ' + (running === null
      ? t(page, 'desktopStatus')
      : t(page, 'clients', { count: running, max: page.state.launchStatus.maxClients })));
  }
  var lineKey = status_line_key(stage, page.state.paused, page.state.clientUpdate.message);
  // One state at a time: a release still required contradicts "up to date".
  if (lineKey === 'stage_ready' && page.state.releaseStatus.required && !page.state.busy) lineKey = 'idle';
  if (lineKey === 'idle' && offer !== null && !page.state.busy) lineKey = 'notInstalled';
  set_text(page.ui.statusLine, t(page, lineKey));
  var lineStage = shown_stage(page.state.clientUpdate, page.state.paused);
  if (page.ui.statusLine.dataset.stage !== lineStage) page.ui.statusLine.dataset.stage = lineStage;

  var jobControls = page.state.busy && !is_vc_runtime_stage(stage);
  set_shown(page.ui.pauseButton, jobControls);
  set_shown(page.ui.cancelButton, jobControls);
  set_text(page.ui.pauseButton, t(page, page.state.paused ? 'resume' : 'pause'));
  set_text(page.ui.cancelButton, t(page, 'cancel'));
  set_attr(page.ui.bottomSettings, 'aria-label', t(page, 'settings'));
  set_attr(page.ui.bottomSettings, 'title', busyHint || t(page, 'settings'));
  set_disabled(page.ui.bottomSettings, page.state.busy);

  var label = offer || play_label(page.state.launchStatus);
  set_text(page.ui.playLabel, t(page, label.key, label.values));
  page.ui.playButton.dataset.label = label.key;
  set_disabled(page.ui.playButton, page.state.busy || !playable || !page.state.launchStatus.canLaunch);
}

kestrova.view_bottom = {
  build_release_banner: build_release_banner,
  build_bottombar: build_bottombar,
  render_release_banner: render_release_banner,
  render_bottom: render_bottom
};
