// The scene behind the page, the top bar (language, settings, account) and
// the profile rail.

var PROFILES = kestrova.rules.PROFILES;
var OFFERED_PROFILES = kestrova.rules.OFFERED_PROFILES;
var PLAYABLE_PROFILE = kestrova.rules.PLAYABLE_PROFILE;
var maker = kestrova.dom.maker;
var set_text = kestrova.dom.set_text;
var set_attr = kestrova.dom.set_attr;
var set_disabled = kestrova.dom.set_disabled;
var icon = kestrova.dom.icon;
var bound = kestrova.page_state.bound;
var t = kestrova.page_state.t;
var busy_hint = kestrova.page_state.busy_hint;
var set_state = kestrova.page_state.set_state;
var open_about = kestrova.actions.open_about;
var choose_profile = kestrova.actions.choose_profile;
var open_settings = kestrova.actions.open_settings;
var open_account = kestrova.actions.open_account;

function build_scene(page) {
  var m = maker(page.doc);
  page.ui.scene = m('div', { class: 'scene', 'aria-hidden': 'true' }, [
    page.ui.sceneImage = m('img', { class: 'scene-forest', src: PROFILES.h5.scene, alt: '' }),
    m('div', { class: 'scene-mist mist-a' }),
    m('div', { class: 'scene-mist mist-b' }),
    m('img', { class: 'scene-foreground', src: 'images/foreground.svg', alt: '' }),
    m('div', { class: 'scene-shade' })
  ]);
}

function build_topbar(page) {
  var m = maker(page.doc);
  page.ui.langEn = m('button', { type: 'button', class: 'lang-button', lang: 'en', on: { click: function () { set_state(page, { language: 'en' }); } } }, ['EN']);
  page.ui.langHu = m('button', { type: 'button', class: 'lang-button', lang: 'hu', on: { click: function () { set_state(page, { language: 'hu' }); } } }, ['HU']);
  page.ui.langGroup = m('div', { class: 'lang-switch', role: 'group' }, [page.ui.langEn, page.ui.langHu]);
  page.ui.topSettings = m('button', { type: 'button', class: 'icon-button', on: { click: bound(page, open_settings) } }, [icon(page.doc, 'gear')]);
  page.ui.accountLabel = m('span', { class: 'account-label' });
  page.ui.account = m('button', { type: 'button', class: 'account-button', on: { click: bound(page, open_account) } }, [icon(page.doc, 'person'), page.ui.accountLabel]);

  page.ui.topbar = m('header', { class: 'topbar' }, [
    m('img', { class: 'wordmark', src: 'images/wordmark.svg', alt: 'Kestrova', width: '188', height: '36' }),
    m('div', { class: 'top-actions' }, [page.ui.langGroup, page.ui.topSettings, page.ui.account])
  ]);
}

function build_rail(page) {
  var m = maker(page.doc);
  page.ui.railLabel = m('div', { class: 'rail-label' });
  page.ui.profileButtons = OFFERED_PROFILES.map(function (id) {
    var profile = PROFILES[id];
    var button = m('button', { type: 'button', class: 'profile-button', dataset: { profile: id }, on: { click: function () { choose_profile(page, id); } } }, [
      m('span', { class: 'monogram', 'aria-hidden': 'true', text: profile.tag }),
      m('span', { class: 'profile-text' }, [
        m('span', { class: 'profile-name', text: profile.name }),
        m('span', { class: 'profile-caption', text: 'Kestrova' })
      ])
    ]);
    return button;
  });
  page.ui.aboutLabel = m('span', { class: 'about-label' });
  page.ui.about = m('button', { type: 'button', class: 'about-button', on: { click: bound(page, open_about) } }, [icon(page.doc, 'info'), page.ui.aboutLabel]);
  page.ui.rail = m('nav', { class: 'rail' }, [
    page.ui.railLabel,
    m('div', { class: 'profile-list' }, page.ui.profileButtons),
    m('div', { class: 'rail-spacer' }),
    page.ui.about
  ]);
}

function render_top(page) {
  var playable = page.state.project === PLAYABLE_PROFILE;
  var busyHint = busy_hint(page);
  set_attr(page.ui.langEn, 'aria-pressed', page.state.language === 'en' ? 'true' : 'false');
  set_attr(page.ui.langHu, 'aria-pressed', page.state.language === 'hu' ? 'true' : 'false');
  set_attr(page.ui.langGroup, 'aria-label', t(page, 'language'));
  set_attr(page.ui.topSettings, 'aria-label', t(page, 'settings'));
  set_attr(page.ui.topSettings, 'title', busyHint || t(page, 'settings'));
  set_disabled(page.ui.topSettings, page.state.busy);
  set_text(page.ui.accountLabel, t(page, 'account'));
  set_attr(page.ui.account, 'title', t(page, 'accountHint'));
  set_disabled(page.ui.account, page.state.busy || !playable);

  set_attr(page.ui.rail, 'aria-label', t(page, 'profiles'));
  set_text(page.ui.railLabel, t(page, 'chronicles'));
  page.ui.profileButtons.forEach(function (button) {
    set_attr(button, 'aria-pressed', button.dataset.profile === page.state.project ? 'true' : 'false');
    set_disabled(button, page.state.busy);
  });
  set_text(page.ui.aboutLabel, t(page, 'about'));
}

kestrova.view_top = {
  build_scene: build_scene,
  build_topbar: build_topbar,
  build_rail: build_rail,
  render_top: render_top
};
