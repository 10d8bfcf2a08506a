// Starts the page in the window: mounts the whole interface into #app once
// the document is parsed. Joined last, after every module it uses.

var mount_page = kestrova.page.mount_page;

function start(win) {
  var doc = win.document;
  var begin = function () {
    var mount = doc.getElementById('app');
    if (mount) mount_page(win, mount);
  };
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', begin, { once: true });
  else begin();
}

if (typeof window !== 'undefined' && window.document) start(window);
