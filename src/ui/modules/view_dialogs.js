// The settings, about and move dialogs: their elements, their texts, the
// focus that moves into and out of them and the keys they answer.
// Calls into modules joined later go through the namespace when they run.

var PROFILES = kestrova.rules.PROFILES;
var maker = kestrova.dom.maker;
var set_text = kestrova.dom.set_text;
var set_attr = kestrova.dom.set_attr;
var set_shown = kestrova.dom.set_shown;
var set_disabled = kestrova.dom.set_disabled;
var icon = kestrova.dom.icon;
var bound = kestrova.page_state.bound;
var t = kestrova.page_state.t;
var set_state = kestrova.page_state.set_state;
var open_install_folder = kestrova.actions.open_install_folder;
var open_logs_folder = kestrova.actions.open_logs_folder;
var pick_folder = kestrova.actions.pick_folder;
var cancel_move = kestrova.actions.cancel_move;
var leave_client = kestrova.actions.leave_client;
var move_client = kestrova.actions.move_client;
var save_settings = kestrova.actions.save_settings;
var close_dialog = kestrova.actions.close_dialog;

function build_settings_dialog(page) {
  var m = maker(page.doc);
  page.ui.settingsEyebrow = m('div', { class: 'dialog-eyebrow' });
  page.ui.settingsTitle = m('h2', { class: 'dialog-title', id: 'settings-title' });
  page.ui.settingsClose = m('button', { type: 'button', class: 'icon-button dialog-close', on: { click: bound(page, close_dialog) } }, [icon(page.doc, 'close')]);
  page.ui.dirLabel = m('label', { class: 'field-label', for: 'install-folder' });
  page.ui.dirInput = m('input', {
    id: 'install-folder', class: 'field-input folder-input', type: 'text', readonly: true, spellcheck: 'false',
    on: {
      click: bound(page, pick_folder),
      keydown: function (event) {
        if (event.key === 'Enter' || event.key === ' ') { event.preventDefault(); pick_folder(page); }
      }
    }
  });
  page.ui.browseButton = m('button', { type: 'button', class: 'button button-ghost browse-button', on: { click: bound(page, pick_folder) } }, [icon(page.doc, 'folder'), page.ui.browseLabel = m('span')]);
  page.ui.openFolderButton = m('button', { type: 'button', class: 'button button-small open-folder-button', on: { click: bound(page, open_install_folder) } }, [icon(page.doc, 'folder'), page.ui.openFolderLabel = m('span')]);
  page.ui.dirHelp = m('p', { class: 'field-help', id: 'install-folder-help' });
  page.ui.dirInput.setAttribute('aria-describedby', 'install-folder-help');
  page.ui.parallelLabel = m('label', { class: 'field-label', for: 'parallel-downloads' });
  page.ui.parallelInput = m('input', { id: 'parallel-downloads', class: 'field-input', type: 'number', min: '1', max: '16', step: '1', inputmode: 'numeric' });
  page.ui.speedLabel = m('label', { class: 'field-label', for: 'speed-limit' });
  page.ui.speedInput = m('input', { id: 'speed-limit', class: 'field-input', type: 'number', min: '0', max: '1024', step: 'any', inputmode: 'decimal' });
  page.ui.speedNote = m('p', { class: 'field-help', id: 'speed-limit-note' });
  page.ui.speedInput.setAttribute('aria-describedby', 'speed-limit-note');
  page.ui.discordInput = m('input', { id: 'discord-presence', type: 'checkbox', class: 'check-input' });
  page.ui.discordLabel = m('span');
  page.ui.discordHelp = m('p', { class: 'field-help' });
  page.ui.discordBlock = m('div', { class: 'field discord-field', hidden: true }, [
    m('label', { class: 'check-label', for: 'discord-presence' }, [page.ui.discordInput, m('span', { class: 'check-box', 'aria-hidden': 'true' }), page.ui.discordLabel]),
    page.ui.discordHelp
  ]);
  page.ui.gameNote = m('p', { class: 'dialog-note' });
  page.ui.saveButton = m('button', { type: 'button', class: 'button button-primary save-button', on: { click: bound(page, save_settings) } });
  page.ui.settingsDialog = m('div', { class: 'dialog settings-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'settings-title', hidden: true }, [
    m('div', { class: 'dialog-head' }, [m('div', {}, [page.ui.settingsEyebrow, page.ui.settingsTitle]), page.ui.settingsClose]),
    m('div', { class: 'field' }, [page.ui.dirLabel, m('div', { class: 'folder-row' }, [page.ui.dirInput, page.ui.browseButton]), page.ui.dirHelp, page.ui.openFolderButton]),
    m('div', { class: 'field-pair' }, [
      m('div', { class: 'field' }, [page.ui.parallelLabel, page.ui.parallelInput]),
      m('div', { class: 'field' }, [page.ui.speedLabel, page.ui.speedInput, page.ui.speedNote])
    ]),
    page.ui.discordBlock,
    page.ui.gameNote,
    m('div', { class: 'dialog-actions' }, [page.ui.saveButton])
  ]);
}

function build_about_dialog(page) {
  var m = maker(page.doc);
  page.ui.aboutClose = m('button', { type: 'button', class: 'icon-button dialog-close', on: { click: bound(page, close_dialog) } }, [icon(page.doc, 'close')]);
  page.ui.aboutText = m('p', { class: 'dialog-text' });
  page.ui.aboutUpdates = m('p', { class: 'dialog-text' });
  page.ui.aboutVersion = m('p', { class: 'about-version', hidden: true });
  page.ui.openLogsButton = m('button', { type: 'button', class: 'button button-small open-logs-button', on: { click: bound(page, open_logs_folder) } }, [icon(page.doc, 'folder'), page.ui.openLogsLabel = m('span')]);
  page.ui.aboutDialog = m('div', { class: 'dialog about-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'about-title', hidden: true }, [
    m('div', { class: 'dialog-head' }, [
      m('div', {}, [
        m('div', { class: 'dialog-eyebrow', text: 'KESTROVA LAUNCHER' }),
        m('h2', { class: 'dialog-title', id: 'about-title', text: 'Kestrova Launcher' })
      ]),
      page.ui.aboutClose
    ]),
    m('img', { class: 'about-logo', src: 'images/logo.svg', alt: '', width: '96', height: '96' }),
    page.ui.aboutVersion,
    page.ui.aboutText,
    page.ui.aboutUpdates,
    page.ui.openLogsButton
  ]);
}

/** The move question, asked when the folder changes under an installed client. */
function build_move_dialog(page) {
  var m = maker(page.doc);
  page.ui.moveEyebrow = m('div', { class: 'dialog-eyebrow' });
  page.ui.moveTitle = m('h2', { class: 'dialog-title', id: 'move-title' });
  page.ui.moveClose = m('button', { type: 'button', class: 'icon-button dialog-close', on: { click: bound(page, cancel_move) } }, [icon(page.doc, 'close')]);
  page.ui.moveText = m('p', { class: 'dialog-text', id: 'move-text' });
  page.ui.moveFromLabel = m('dt', { class: 'field-label' });
  page.ui.moveFrom = m('dd', { class: 'move-folder move-from' });
  page.ui.moveToLabel = m('dt', { class: 'field-label' });
  page.ui.moveTo = m('dd', { class: 'move-folder move-to' });
  page.ui.moveNote = m('p', { class: 'field-help' });
  page.ui.moveLeaveNote = m('p', { class: 'field-help' });
  page.ui.moveButton = m('button', { type: 'button', class: 'button button-primary move-button', on: { click: bound(page, move_client) } });
  page.ui.leaveButton = m('button', { type: 'button', class: 'button button-ghost leave-button', on: { click: bound(page, leave_client) } });
  page.ui.moveCancelButton = m('button', { type: 'button', class: 'button button-ghost move-cancel-button', on: { click: bound(page, cancel_move) } });
  page.ui.moveDialog = m('div', { class: 'dialog move-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'move-title', 'aria-describedby': 'move-text', hidden: true }, [
    m('div', { class: 'dialog-head' }, [m('div', {}, [page.ui.moveEyebrow, page.ui.moveTitle]), page.ui.moveClose]),
    page.ui.moveText,
    m('dl', { class: 'move-folders' }, [page.ui.moveFromLabel, page.ui.moveFrom, page.ui.moveToLabel, page.ui.moveTo]),
    page.ui.moveNote,
    page.ui.moveLeaveNote,
    m('div', { class: 'dialog-actions move-actions' }, [page.ui.moveCancelButton, page.ui.leaveButton, page.ui.moveButton])
  ]);
}

function build_modal(page) {
  var m = maker(page.doc);
  page.ui.modal = m('div', {
    class: 'modal', hidden: true,
    on: { mousedown: function (event) { if (event.target === page.ui.modal) close_dialog(page); } }
  }, [page.ui.settingsDialog, page.ui.aboutDialog, page.ui.moveDialog]);
}

function fill_settings_fields(page) {
  page.ui.parallelInput.value = String(page.state.concurrency);
  page.ui.speedInput.value = String(Math.round(page.state.speedLimit * 1000) / 1000);
  page.ui.discordInput.checked = page.state.presence.enabled;
}

function render_dialogs(page) {
  var profile = PROFILES[page.state.project] || PROFILES.h5;
  set_shown(page.ui.modal, page.state.dialog !== null);
  set_shown(page.ui.settingsDialog, page.state.dialog === 'settings');
  set_shown(page.ui.aboutDialog, page.state.dialog === 'about');
  set_shown(page.ui.moveDialog, page.state.dialog === 'move');
  if (page.state.dialog) page.ui.shell.setAttribute('inert', '');
  else page.ui.shell.removeAttribute('inert');
  set_text(page.ui.settingsEyebrow, profile.name.toUpperCase());
  set_text(page.ui.settingsTitle, t(page, 'launcherSettings'));
  set_attr(page.ui.settingsClose, 'aria-label', t(page, 'closeWindow'));
  set_attr(page.ui.settingsClose, 'title', t(page, 'closeWindow'));
  set_text(page.ui.dirLabel, t(page, 'directory'));
  if (page.ui.dirInput.value !== page.state.installDir) page.ui.dirInput.value = page.state.installDir;
  set_attr(page.ui.dirInput, 'placeholder', t(page, 'directoryHint'));
  set_attr(page.ui.dirInput, 'title', page.state.installDir || t(page, 'directoryHint'));
  set_disabled(page.ui.browseButton, page.state.busy);
  set_text(page.ui.browseLabel, t(page, 'browse'));
  set_text(page.ui.openFolderLabel, t(page, 'openFolder'));
  set_text(page.ui.openLogsLabel, t(page, 'openLogs'));
  set_disabled(page.ui.openFolderButton, !page.state.installDir);
  set_text(page.ui.dirHelp, t(page, 'directoryHelp'));
  set_text(page.ui.parallelLabel, t(page, 'parallel'));
  set_text(page.ui.speedLabel, t(page, 'speed'));
  set_text(page.ui.speedNote, t(page, 'unlimited'));
  set_shown(page.ui.discordBlock, page.state.presence.configured);
  set_text(page.ui.discordLabel, t(page, 'discord'));
  set_text(page.ui.discordHelp, t(page, 'discordHelp'));
  set_text(page.ui.gameNote, t(page, 'gameSettings'));
  set_text(page.ui.saveButton, t(page, 'save'));
  set_disabled(page.ui.saveButton, page.state.busy);
  set_attr(page.ui.aboutClose, 'aria-label', t(page, 'closeWindow'));
  set_attr(page.ui.aboutClose, 'title', t(page, 'closeWindow'));
  set_text(page.ui.aboutText, t(page, 'aboutText'));
  set_text(page.ui.aboutUpdates, t(page, 'aboutUpdates'));
  set_shown(page.ui.aboutVersion, page.state.launcherVersion !== '');
  set_text(page.ui.aboutVersion, page.state.launcherVersion ? t(page, 'aboutVersion', { version: page.state.launcherVersion }) : '');
  set_text(page.ui.moveEyebrow, t(page, 'moveEyebrow'));
  set_text(page.ui.moveTitle, t(page, 'moveTitle'));
  set_attr(page.ui.moveClose, 'aria-label', t(page, 'moveCancel'));
  set_attr(page.ui.moveClose, 'title', t(page, 'moveCancel'));
  set_text(page.ui.moveText, t(page, 'moveText'));
  set_text(page.ui.moveFromLabel, t(page, 'moveFrom'));
  set_text(page.ui.moveFrom, page.state.installDir);
  set_attr(page.ui.moveFrom, 'title', page.state.installDir);
  set_text(page.ui.moveToLabel, t(page, 'moveTo'));
  set_text(page.ui.moveTo, page.state.moveTarget);
  set_attr(page.ui.moveTo, 'title', page.state.moveTarget);
  set_text(page.ui.moveNote, t(page, 'moveNote'));
  set_text(page.ui.moveLeaveNote, t(page, 'moveLeaveNote'));
  set_text(page.ui.moveButton, t(page, 'moveButton'));
  set_text(page.ui.leaveButton, t(page, 'moveLeave'));
  set_text(page.ui.moveCancelButton, t(page, 'moveCancel'));
}

function focusable_in(node) {
  return Array.prototype.filter.call(
    node.querySelectorAll('button, input, summary, [tabindex]:not([tabindex="-1"])'),
    function (el) { return !el.disabled && el.offsetParent !== null; }
  );
}

function current_dialog(page) {
  if (page.state.dialog === 'settings') return page.ui.settingsDialog;
  if (page.state.dialog === 'about') return page.ui.aboutDialog;
  if (page.state.dialog === 'move') return page.ui.moveDialog;
  return null;
}

function dialog_focus(page, previous) {
  var dialog = current_dialog(page);
  // Also from one dialog to another: the move question opens over the
  // settings and gives the focus back to them.
  if (dialog && previous !== page.state.dialog) {
    kestrova.page.render(page);
    var first = focusable_in(dialog);
    var target = dialog === page.ui.settingsDialog ? page.ui.browseButton : dialog === page.ui.moveDialog ? page.ui.moveButton : first[0];
    if (target) target.focus();
  } else if (!dialog && previous && page.focusBeforeDialog && page.focusBeforeDialog.isConnected) {
    kestrova.page.render(page);
    page.focusBeforeDialog.focus();
    page.focusBeforeDialog = null;
  }
}

function on_keydown(page, event) {
  if (!page.state.dialog) {
    if (event.key === 'Escape' && page.state.notice) set_state(page, { notice: null, details: '' });
    return;
  }
  if (event.key === 'Escape') {
    event.preventDefault();
    close_dialog(page);
    return;
  }
  if (event.key === 'Tab') {
    var items = focusable_in(current_dialog(page));
    if (items.length === 0) return;
    var first = items[0];
    var last = items[items.length - 1];
    if (event.shiftKey && (page.doc.activeElement === first || !current_dialog(page).contains(page.doc.activeElement))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (page.doc.activeElement === last || !current_dialog(page).contains(page.doc.activeElement))) {
      event.preventDefault();
      first.focus();
    }
  }
}

kestrova.view_dialogs = {
  build_settings_dialog: build_settings_dialog,
  build_about_dialog: build_about_dialog,
  build_move_dialog: build_move_dialog,
  build_modal: build_modal,
  fill_settings_fields: fill_settings_fields,
  render_dialogs: render_dialogs,
  focusable_in: focusable_in,
  current_dialog: current_dialog,
  dialog_focus: dialog_focus,
  on_keydown: on_keydown
};
