// The page's channel to the native side: WebKit's script message handler
// with reply (GTK window) or WebView2's message channel with call ids (Windows).

var is_plain_object = kestrova.rules.is_plain_object;
var check_command_args = kestrova.rules.check_command_args;
var error_text = kestrova.rules.error_text;

// The bridge

// Each launcher window's channel, made once: a WebView2 channel holds the
// calls that wait for their answer.
var channels = typeof WeakMap === 'function' ? new WeakMap() : null;

/**
 * The launcher window's command channel, or null in a plain browser.
 * WebKit's script message handler answers every message with a promise of
 * its own. WebView2's postMessage is one-way: each call carries an id, and
 * the host answers with a message {kind: 'reply', id, value} or
 * {kind: 'reply', id, error}; it also sends {kind: 'event', name, payload}.
 */
function native_channel(win) {
  var handlers = win && win.webkit && win.webkit.messageHandlers;
  var handler = handlers && handlers.launcher_command;
  if (handler && typeof handler.postMessage === 'function') {
    return {
      send: function (command, args) {
        return Promise.resolve(handler.postMessage({ command: command, args: args }));
      }
    };
  }
  var webview = win && win.chrome && win.chrome.webview;
  if (!webview || typeof webview.postMessage !== 'function' || typeof webview.addEventListener !== 'function') {
    return null;
  }
  var known = channels && channels.get(webview);
  if (known) return known;
  var made = webview_channel(win, webview);
  if (channels) channels.set(webview, made);
  return made;
}

function webview_channel(win, webview) {
  var waiting = new Map();
  var nextId = 1;
  webview.addEventListener('message', function (event) {
    var message = event ? event.data : null;
    if (!is_plain_object(message)) return;
    if (message.kind === 'reply') {
      var call = waiting.get(message.id);
      if (!call) return;
      waiting.delete(message.id);
      if ('error' in message) call.reject(error_text(message.error));
      else call.resolve(message.value === undefined ? null : message.value);
    } else if (message.kind === 'event' && typeof message.name === 'string') {
      if (typeof win.__kestrovaEvent === 'function') win.__kestrovaEvent(message.name, message.payload);
    }
  });
  return {
    send: function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        waiting.set(id, { resolve: resolve, reject: reject });
        try {
          webview.postMessage({ id: id, command: command, args: args });
        } catch (error) {
          waiting.delete(id);
          reject(error);
        }
      });
    }
  };
}

/**
 * Sends a command after the page's own argument rules. Resolves with the
 * answer, rejects with a text.
 */
function create_caller(win, previewStub) {
  return function call_command(command, args) {
    var payload = is_plain_object(args) ? args : {};
    var refusal = check_command_args(command, payload);
    if (refusal) return Promise.reject(refusal);
    var channel = native_channel(win);
    var answer = channel ? channel.send(command, payload) : previewStub(command, payload);
    return answer.catch(function (error) { throw error_text(error); });
  };
}

kestrova.bridge = {
  channels: channels,
  native_channel: native_channel,
  webview_channel: webview_channel,
  create_caller: create_caller
};
