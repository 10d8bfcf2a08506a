// The notice line with its details, and the launcher self-update banner.

var launcher_banner_key = kestrova.rules.launcher_banner_key;
var maker = kestrova.dom.maker;
var set_text = kestrova.dom.set_text;
var set_attr = kestrova.dom.set_attr;
var set_shown = kestrova.dom.set_shown;
var icon = kestrova.dom.icon;
var bound = kestrova.page_state.bound;
var t = kestrova.page_state.t;
var set_state = kestrova.page_state.set_state;
var copy_details = kestrova.actions.copy_details;

function build_notice(page) {
  var m = maker(page.doc);
  page.ui.noticeText = m('p', { class: 'notice-text' });
  page.ui.noticeExplain = m('p', { class: 'notice-explain', hidden: true });
  page.ui.noticeSummary = m('summary');
  page.ui.noticeDetailText = m('pre', { class: 'notice-detail-text' });
  page.ui.noticeCopy = m('button', { type: 'button', class: 'button button-small notice-copy', on: { click: bound(page, copy_details) } });
  page.ui.noticeDetails = m('details', { class: 'notice-details' }, [page.ui.noticeSummary, page.ui.noticeDetailText, page.ui.noticeCopy]);
  page.ui.noticeClose = m('button', { type: 'button', class: 'icon-button notice-close', on: { click: function () { set_state(page, { notice: null, details: '' }); } } }, [icon(page.doc, 'close')]);
  page.ui.notice = m('div', { class: 'notice', role: 'alert', hidden: true }, [
    m('div', { class: 'notice-body' }, [page.ui.noticeText, page.ui.noticeExplain, page.ui.noticeDetails]),
    page.ui.noticeClose
  ]);
}

function build_self_update(page) {
  var m = maker(page.doc);
  page.ui.selfUpdate = m('div', { class: 'self-update', role: 'status', hidden: true }, [
    m('span', { class: 'self-update-spinner', 'aria-hidden': 'true' }),
    page.ui.selfUpdateText = m('span', { class: 'self-update-text' })
  ]);
}

function render_notice(page) {
  set_shown(page.ui.notice, page.state.notice !== null);
  if (page.state.notice) {
    set_text(page.ui.noticeText, t(page, page.state.notice.key, page.state.notice.values));
    var kind = page.state.notice.kind || 'info';
    if (page.ui.notice.dataset.kind !== kind) page.ui.notice.dataset.kind = kind;
    set_attr(page.ui.notice, 'role', kind === 'error' ? 'alert' : 'status');
    set_shown(page.ui.noticeExplain, !!page.state.notice.explain);
    set_text(page.ui.noticeExplain, page.state.notice.explain ? t(page, page.state.notice.explain, page.state.notice.explainValues) : '');
    set_shown(page.ui.noticeDetails, page.state.details !== '');
    set_text(page.ui.noticeSummary, t(page, 'details'));
    set_text(page.ui.noticeDetailText, page.state.details);
    set_text(page.ui.noticeCopy, t(page, page.state.copied ? 'copied' : 'copyDetails'));
    set_attr(page.ui.noticeClose, 'aria-label', t(page, 'closeNotice'));
    set_attr(page.ui.noticeClose, 'title', t(page, 'closeNotice'));
  }
}

/** The launcher self-update banner: the page's own text, never the native message. */
function render_self_update(page) {
  var bannerKey = launcher_banner_key(page.state.launcherUpdate.stage);
  set_shown(page.ui.selfUpdate, bannerKey !== null);
  page.mount.classList.toggle('has-self-update', bannerKey !== null);
  if (bannerKey) set_text(page.ui.selfUpdateText, t(page, bannerKey));
}

kestrova.view_notice = {
  build_notice: build_notice,
  build_self_update: build_self_update,
  render_notice: render_notice,
  render_self_update: render_self_update
};
