// Small DOM helpers: build an element, and setters that touch the DOM only
// when the value changes.

// DOM building

function make(doc, tag, props, children) {
  var node = doc.createElement(tag);
  if (props) {
    Object.keys(props).forEach(function (name) {
      var value = props[name];
      if (value === undefined || value === null || value === false) return;
      if (name === 'class') node.className = value;
      else if (name === 'text') node.textContent = value;
      else if (name === 'on') Object.keys(value).forEach(function (type) { node.addEventListener(type, value[type]); });
      else if (name === 'dataset') Object.keys(value).forEach(function (k) { node.dataset[k] = value[k]; });
      else node.setAttribute(name, value === true ? '' : value);
    });
  }
  (children || []).forEach(function (child) {
    if (child !== null && child !== undefined) node.appendChild(typeof child === 'string' ? doc.createTextNode(child) : child);
  });
  return node;
}

/** `make` for one document: m(tag, props, children). */
function maker(doc) {
  return function (tag, props, children) { return make(doc, tag, props, children); };
}

function set_text(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function set_attr(node, name, value) {
  if (value === null || value === undefined || value === false) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else {
    var text = value === true ? '' : String(value);
    if (node.getAttribute(name) !== text) node.setAttribute(name, text);
  }
}

function set_shown(node, shown) {
  if (node.hidden === shown) node.hidden = !shown;
}

function set_disabled(node, disabled) {
  if (node.disabled !== disabled) node.disabled = disabled;
}

function set_bar(bar, value) {
  var fill = bar.firstChild;
  var width = value.toFixed(1) + '%';
  if (fill.style.width !== width) fill.style.width = width;
  set_attr(bar, 'aria-valuenow', value.toFixed(1));
}

function icon(doc, name) {
  return make(doc, 'span', { class: 'icon icon-' + name, 'aria-hidden': 'true' });
}

kestrova.dom = {
  make: make,
  maker: maker,
  set_text: set_text,
  set_attr: set_attr,
  set_shown: set_shown,
  set_disabled: set_disabled,
  set_bar: set_bar,
  icon: icon
};
