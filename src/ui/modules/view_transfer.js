// The transfer panel: two progress bars and the recent file operations of
// the running client job.

var job_summary = kestrova.format.job_summary;
var transfer_view = kestrova.format.transfer_view;
var shows_transfer = kestrova.rules.shows_transfer;
var make = kestrova.dom.make;
var maker = kestrova.dom.maker;
var set_text = kestrova.dom.set_text;
var set_attr = kestrova.dom.set_attr;
var set_shown = kestrova.dom.set_shown;
var set_bar = kestrova.dom.set_bar;
var t = kestrova.page_state.t;

function build_transfer(page) {
  var m = maker(page.doc);
  page.ui.tOverallLabel = m('span', { class: 'transfer-label' });
  page.ui.tOverallDetail = m('span', { class: 'transfer-detail transfer-overall-detail' });
  page.ui.tOverallBar = m('div', { class: 'bar bar-overall', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, [m('div', { class: 'bar-fill' })]);
  page.ui.tOpLabel = m('span', { class: 'transfer-op' });
  page.ui.tFileName = m('span', { class: 'transfer-file' });
  page.ui.tFileDetail = m('span', { class: 'transfer-detail transfer-file-detail' });
  page.ui.tFileBar = m('div', { class: 'bar bar-file', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, [m('div', { class: 'bar-fill' })]);
  page.ui.tDestination = m('div', { class: 'transfer-destination' });
  page.ui.tSummary = m('div', { class: 'transfer-summary', role: 'status', hidden: true });
  page.ui.tRecentTitle = m('summary', { class: 'transfer-recent-title' });
  page.ui.tRecentList = m('ol', { class: 'transfer-recent-list' });
  page.ui.transfer = m('section', { class: 'transfer', hidden: true }, [
    m('div', { class: 'transfer-row' }, [page.ui.tOverallLabel, page.ui.tOverallDetail]),
    page.ui.tOverallBar,
    m('div', { class: 'transfer-row' }, [m('span', { class: 'transfer-current' }, [page.ui.tOpLabel, page.ui.tFileName]), page.ui.tFileDetail]),
    page.ui.tFileBar,
    page.ui.tDestination,
    page.ui.tSummary,
    m('details', { class: 'transfer-recent' }, [page.ui.tRecentTitle, page.ui.tRecentList])
  ]);
}

function render_transfer(page) {
  var stage = page.state.clientUpdate.stage;
  var shown = shows_transfer(stage);
  set_shown(page.ui.transfer, shown);
  page.ui.bottombar.classList.toggle('has-transfer', shown);
  if (!shown) return;
  var view = transfer_view(page.state.clientUpdate, page.state.language, page.state.paused);
  set_attr(page.ui.transfer, 'aria-label', t(page, 'transfer'));
  if (page.ui.transfer.dataset.state !== view.state) page.ui.transfer.dataset.state = view.state;
  set_text(page.ui.tOverallLabel, view.overallLabel);
  set_text(page.ui.tOverallDetail, view.overallDetail);
  set_bar(page.ui.tOverallBar, view.overallPercent);
  set_attr(page.ui.tOverallBar, 'aria-label', view.overallLabel);
  set_text(page.ui.tOpLabel, view.operationLabel);
  set_text(page.ui.tFileName, view.fileName);
  set_attr(page.ui.tFileName, 'title', view.fileName);
  set_text(page.ui.tFileDetail, view.fileDetail);
  set_bar(page.ui.tFileBar, view.filePercent);
  set_attr(page.ui.tFileBar, 'aria-label', t(page, 'fileProgress'));
  set_text(page.ui.tDestination, view.destination);
  set_attr(page.ui.tDestination, 'title', view.destination);
  var summary = view.state === 'ready' && page.state.jobSeconds !== null
    ? job_summary(page.state.clientUpdate, page.state.jobSeconds, page.state.language) : '';
  set_shown(page.ui.tSummary, summary !== '');
  set_text(page.ui.tSummary, summary);
  set_text(page.ui.tRecentTitle, view.recentTitle);
  var listKey = JSON.stringify(view.recent);
  if (page.ui.tRecentList.dataset.key !== listKey) {
    page.ui.tRecentList.dataset.key = listKey;
    page.ui.tRecentList.textContent = '';
    view.recent.forEach(function (item) {
      page.ui.tRecentList.appendChild(make(page.doc, 'li', {}, [
        make(page.doc, 'span', { class: 'recent-line', text: item.line }),
        make(page.doc, 'span', { class: 'recent-destination', text: item.destination })
      ]));
    });
  }
}

kestrova.view_transfer = {
  build_transfer: build_transfer,
  render_transfer: render_transfer
};
