// The middle band: the profile's title, the server indicators and the check
// and installation buttons.

var PROFILES = kestrova.rules.PROFILES;
var PLAYABLE_PROFILE = kestrova.rules.PLAYABLE_PROFILE;
var server_indicator = kestrova.rules.server_indicator;
var maker = kestrova.dom.maker;
var set_text = kestrova.dom.set_text;
var set_attr = kestrova.dom.set_attr;
var set_disabled = kestrova.dom.set_disabled;
var bound = kestrova.page_state.bound;
var in_shell = kestrova.page_state.in_shell;
var t = kestrova.page_state.t;
var busy_hint = kestrova.page_state.busy_hint;
var run_client_action = kestrova.actions.run_client_action;
var open_settings = kestrova.actions.open_settings;

function server_block(m) {
  var block = { light: m('span', { class: 'server-light', 'aria-hidden': 'true' }), name: m('span', { class: 'server-name' }), word: m('span', { class: 'server-word' }) };
  block.root = m('div', { class: 'server', dataset: { state: 'unknown' } }, [block.light, block.name, block.word]);
  return block;
}

function build_hero(page) {
  var m = maker(page.doc);
  page.ui.loginServer = server_block(m);
  page.ui.gameServer = server_block(m);
  page.ui.loginServer.root.dataset.server = 'login';
  page.ui.gameServer.root.dataset.server = 'game';

  page.ui.tagline = m('div', { class: 'tagline' });
  page.ui.heroTitle = m('h1', { class: 'hero-title' });
  page.ui.subtitle = m('p', { class: 'hero-subtitle' });
  page.ui.intro = m('p', { class: 'hero-intro' });
  page.ui.checkButton = m('button', { type: 'button', class: 'button button-primary check-button', on: { click: function () { run_client_action(page, false, false); } } });
  page.ui.installButton = m('button', { type: 'button', class: 'button button-ghost install-button', on: { click: bound(page, open_settings) } });
  page.ui.content = m('main', { class: 'content' }, [
    page.ui.tagline,
    m('section', { class: 'hero' }, [
      m('div', { class: 'eyebrow', text: 'PLAY · BUILD · CREATE' }),
      m('img', { class: 'hero-logo', src: 'images/logo.svg', alt: '', width: '112', height: '112' }),
      page.ui.heroTitle,
      page.ui.subtitle,
      page.ui.intro,
      m('div', { class: 'servers' }, [page.ui.loginServer.root, page.ui.gameServer.root]),
      m('div', { class: 'hero-actions' }, [page.ui.checkButton, page.ui.installButton])
    ])
  ]);
}

function render_server(page, block, part, nameKey) {
  var view = server_indicator(page.state.serverStatus, part, page.state.serverFailed, in_shell(page), page.state.language);
  set_text(block.name, t(page, nameKey));
  set_text(block.word, view.word);
  set_attr(block.root, 'title', view.tooltip);
  if (block.root.dataset.state !== view.state) block.root.dataset.state = view.state;
}

function render_hero(page) {
  var profile = PROFILES[page.state.project] || PROFILES.h5;
  var playable = page.state.project === PLAYABLE_PROFILE;
  var busyHint = busy_hint(page);
  if (page.ui.sceneImage.getAttribute('src') !== profile.scene) page.ui.sceneImage.setAttribute('src', profile.scene);
  set_text(page.ui.tagline, 'KESTROVA / ' + profile.chronicle.toUpperCase());
  set_text(page.ui.heroTitle, profile.name);
  set_text(page.ui.subtitle, t(page, 'subtitle'));
  set_text(page.ui.intro, t(page, 'intro'));
  render_server(page, page.ui.loginServer, 'login', 'loginServer');
  render_server(page, page.ui.gameServer, 'game', 'gameServer');
  set_text(page.ui.checkButton, t(page, 'checkClient'));
  set_disabled(page.ui.checkButton, page.state.busy || !playable);
  set_attr(page.ui.checkButton, 'title', busyHint);
  set_text(page.ui.installButton, t(page, 'installationSettings'));
  set_disabled(page.ui.installButton, page.state.busy);
  set_attr(page.ui.installButton, 'title', busyHint);
}

kestrova.view_hero = {
  server_block: server_block,
  build_hero: build_hero,
  render_server: render_server,
  render_hero: render_hero
};
