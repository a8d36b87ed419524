#include "platform/shell/bridge_script.hpp"

#include "platform/shell/app_config.hpp"

namespace tarnvale::platform::shell {
namespace {

// Message format (a JSON text posted to the "tarnvale" handler with reply):
//   {"kind":"invoke","cmd":...,"args":...,"token":...}   reply "j"+JSON or "b"+base64, or for a large
//       reply "fj"+id (JSON) or "fb"+id (raw bytes): the body is fetched once from /__reply/<id>
//   {"kind":"window","op":...,"arg":...,"token":...}     reply "j"+JSON
//   {"kind":"channel","op":"open"|"close","id":n,"token":...}
// A rejected message rejects with its error text.
constexpr std::string_view SCRIPT = R"JS((function () {
  'use strict';
  if (window.__TARNVALE_IPC__) return;
  if (location.protocol !== '@SCHEME@:' || location.host !== '@HOST@') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers['@HANDLER@'];
  if (!port) return;
  var post = port.postMessage.bind(port);
  var token = '@TOKEN@';

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try { return String(e); } catch (_) { return 'Unknown error'; }
  }
  // Typed arrays travel as plain arrays of numbers.
  function replacer(key, value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) return Array.from(value);
    return value;
  }
  function send(message) {
    message.token = token;
    return post(JSON.stringify(message, replacer));
  }
  function bytesFromBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    var bin = atob(text);
    var n = bin.length;
    var out = new Uint8Array(n);
    for (var i = 0; i < n; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  var replyBase = '@SCHEME@://@HOST@/__reply/';
  function fetchReply(kind, id) {
    return window.fetch(replyBase + id, { cache: 'no-store' }).then(function (r) {
      if (!r.ok) throw 'The reply of the application was lost';
      if (kind === 'j') return r.json();
      return r.arrayBuffer().then(function (b) { return new Uint8Array(b); });
    });
  }
  function decodeReply(reply) {
    if (typeof reply !== 'string' || reply.length === 0) throw 'Malformed reply from the application';
    var kind = reply.charAt(0);
    if (kind === 'j') return JSON.parse(reply.slice(1));
    if (kind === 'b') return bytesFromBase64(reply.slice(1));
    throw 'Malformed reply from the application';
  }
  // While a large reply is fetched, the answers, events and channel bytes that came after it wait,
  // and then run one task each in the order they came, as if the reply had come whole.
  var fetching = false;
  var backlog = [];
  var tick = new MessageChannel();
  tick.port1.onmessage = function () {
    if (fetching || backlog.length === 0) return;
    backlog.shift()();
    if (!fetching && backlog.length > 0) tick.port2.postMessage(0);
  };
  function inOrder(step) {
    if (fetching || backlog.length > 0) backlog.push(step);
    else step();
  }
  function answer(reply, resolve, reject) {
    if (typeof reply === 'string' && reply.charAt(0) === 'f') {
      fetching = true;
      fetchReply(reply.charAt(1), reply.slice(2)).then(resolve, function (e) { reject(errorText(e)); })
        .then(function () {
          fetching = false;
          if (backlog.length > 0) tick.port2.postMessage(0);
        });
      return;
    }
    var value;
    try { value = decodeReply(reply); } catch (e) { reject(errorText(e)); return; }
    resolve(value);
  }
  function request(message) {
    return new Promise(function (resolve, reject) {
      var pending;
      try { pending = send(message); } catch (e) { reject(errorText(e)); return; }
      Promise.resolve(pending).then(function (reply) {
        inOrder(function () { answer(reply, resolve, reject); });
      }, function (e) { inOrder(function () { reject(errorText(e)); }); });
    });
  }

  var listeners = new Map();
  var nextListener = 1;
  // Channel ids stay unique across page loads: they start from the load's time origin.
  var channels = new Map();
  var channelBase = Math.floor(performance.timeOrigin) * 1000;
  var channelSeq = 0;
  function quiet(promise) { try { Promise.resolve(promise).catch(function () {}); } catch (_) {} }

  var api = {
    invoke: function (cmd, args) {
      return request({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
    },
    listen: function (event, callback) {
      if (typeof callback !== 'function') throw new TypeError('listen: callback must be a function');
      var id = nextListener++;
      listeners.set(id, { event: String(event), callback: callback });
      return id;
    },
    unlisten: function (id) { listeners.delete(id); },
    createChannel: function (callback) {
      if (typeof callback !== 'function') throw new TypeError('createChannel: callback must be a function');
      var id = channelBase + (++channelSeq);
      channels.set(id, callback);
      try { quiet(send({ kind: 'channel', op: 'open', id: id })); } catch (_) {}
      return id;
    },
    dropChannel: function (id) {
      if (!channels.delete(id)) return;
      try { quiet(send({ kind: 'channel', op: 'close', id: id })); } catch (_) {}
    },
    window: function (op, arg) {
      return request({ kind: 'window', op: String(op), arg: arg === undefined ? null : arg });
    },
    appVersion: function () { return '@VERSION@'; },
    __event: function (name, payload) {
      inOrder(function () { deliverEvent(name, payload); });
    },
    __channel: function (id, data) {
      inOrder(function () { deliverChannel(id, data); });
    }
  };
  function deliverEvent(name, payload) {
    var targets = [];
    listeners.forEach(function (l) { if (l.event === name) targets.push(l.callback); });
    for (var i = 0; i < targets.length; i++) {
      try { targets[i](payload); } catch (e) { console.error(e); }
    }
  }
  function deliverChannel(id, data) {
    var callback = channels.get(id);
    if (!callback) return;
    var bytes;
    try { bytes = bytesFromBase64(data); } catch (e) { console.error(e); return; }
    try { callback(bytes); } catch (e) { console.error(e); }
  }
  Object.freeze(api);
  Object.defineProperty(window, '__TARNVALE_IPC__', { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view version) {
  std::string s(SCRIPT);
  replace_all(s, "@SCHEME@", config::PAGE_SCHEME);
  replace_all(s, "@HOST@", config::PAGE_HOST);
  replace_all(s, "@HANDLER@", config::MESSAGE_HANDLER);
  replace_all(s, "@TOKEN@", token);
  replace_all(s, "@VERSION@", version);
  return s;
}

}  // namespace tarnvale::platform::shell
