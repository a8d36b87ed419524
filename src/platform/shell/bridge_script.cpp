/*
 * Produces JavaScript for the page: the bridge object __TARNVALE_IPC__, and single calls that hand
 * it an answer. bridge_script() fills the markers of a fixed template with the page's origin,
 * handler name, token and version. In the page, a request gets an id, is recorded as waiting and
 * is posted as JSON; its reply settles it, or the text "s" leaves that to __reply() or __bytes().
 * reply_script() writes such a __reply() call, escaped so that the page gets the same text back.
 * Events and channel data enter through functions of their own and go to registered callbacks.
 */
#include "platform/shell/bridge_script.hpp"

#include "platform/shell/app_config.hpp"
#include "platform/shell/webview_shell.hpp"

namespace tarnvale::platform::shell {
namespace {

// Message format (a JSON text posted to the "tarnvale" handler with reply):
//   {"kind":"invoke","cmd":...,"args":...,"rid":n,"token":...}   reply "j"+JSON or "b"+base64, or for
//       a large answer "s": the answer then came before it as __reply([rid, "j", "JSON text"]) or
//       __reply([rid, "b", "base64"]); or for large bytes "f"+key+"/"+n: the page fetches their n
//       pieces at once from the page scheme under /.answer/key/0 .. /.answer/key/n-1, each once;
//       large bytes handed over as shared memory reach __bytes(rid, ArrayBuffer) first, then "s"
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
  var fetchFn = window.fetch.bind(window);
  var answerBase = '@SCHEME@://@HOST@@ANSWER_PATH@';
  // "key/parts": the pieces are fetched at once and joined in order.
  function fetchBytes(answer) {
    var slash = answer.indexOf('/');
    var key = answer.slice(0, slash);
    var parts = Number(answer.slice(slash + 1));
    var pieces = [];
    for (var i = 0; i < parts; i++) {
      pieces.push(fetchFn(answerBase + key + '/' + i, { cache: 'no-store' }).then(function (r) {
        if (!r.ok) throw 'The answer could not be read from the application';
        return r.arrayBuffer();
      }));
    }
    return Promise.all(pieces).then(function (buffers) {
      if (buffers.length === 1) return new Uint8Array(buffers[0]);
      var size = 0;
      for (var j = 0; j < buffers.length; j++) size += buffers[j].byteLength;
      var out = new Uint8Array(size);
      for (var k = 0, at = 0; k < buffers.length; at += buffers[k].byteLength, k++) out.set(new Uint8Array(buffers[k]), at);
      return out;
    });
  }
  function decodeReply(reply) {
    if (typeof reply !== 'string' || reply.length === 0) throw 'Malformed reply from the application';
    var kind = reply.charAt(0);
    if (kind === 'j') return JSON.parse(reply.slice(1));
    if (kind === 'b') return bytesFromBase64(reply.slice(1));
    throw 'Malformed reply from the application';
  }
  // Calls waiting for an answer that comes as a script, by request id.
  var waiting = new Map();
  // Request ids stay unique across page loads: an answer meant for the last page finds no call here.
  var nextRequest = Math.floor(performance.timeOrigin) * 1000 + 1;
  function request(message) {
    return new Promise(function (resolve, reject) {
      var rid = nextRequest++;
      message.rid = rid;
      waiting.set(rid, { resolve: resolve, reject: reject });
      var pending;
      try { pending = send(message); } catch (e) { waiting.delete(rid); reject(errorText(e)); return; }
      Promise.resolve(pending).then(function (reply) {
        if (reply === 's') return;
        waiting.delete(rid);
        if (typeof reply === 'string' && reply.charAt(0) === 'f') {
          fetchBytes(reply.slice(1)).then(resolve, function (e) { reject(errorText(e)); });
          return;
        }
        var value;
        try { value = decodeReply(reply); } catch (e) { reject(errorText(e)); return; }
        resolve(value);
      }, function (e) { waiting.delete(rid); reject(errorText(e)); });
    });
  }

  // Listeners by event name (a transfer has an event name of its own), and each one's name by id.
  var listeners = new Map();
  var listenerEvents = new Map();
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
      var name = String(event);
      var named = listeners.get(name);
      if (!named) { named = new Map(); listeners.set(name, named); }
      named.set(id, callback);
      listenerEvents.set(id, name);
      return id;
    },
    unlisten: function (id) {
      var name = listenerEvents.get(id);
      if (name === undefined) return;
      listenerEvents.delete(id);
      var named = listeners.get(name);
      named.delete(id);
      if (named.size === 0) listeners.delete(name);
    },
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
    // A large payload comes as its JSON text (asText 1): the JSON parser takes it far faster than
    // the script parser takes the same object literal.
    __event: function (name, payload, asText) {
      var named = listeners.get(name);
      if (!named) return;
      if (asText === 1) {
        try { payload = JSON.parse(payload); } catch (e) { console.error(e); return; }
      }
      // Listeners added or removed by a callback take effect from the next event.
      var targets = Array.from(named.values());
      for (var i = 0; i < targets.length; i++) {
        try { targets[i](payload); } catch (e) { console.error(e); }
      }
    },
    __reply: function (answer) {
      var w = waiting.get(answer[0]);
      if (!w) return;
      waiting.delete(answer[0]);
      // JSON.parse makes every key an own property, "__proto__" too.
      var value;
      try { value = answer[1] === 'j' ? JSON.parse(answer[2]) : bytesFromBase64(answer[2]); } catch (e) { w.reject(errorText(e)); return; }
      w.resolve(value);
    },
    // An ArrayBuffer the web process filled for this page; true when a call waited for it.
    __bytes: function (rid, buffer) {
      var w = waiting.get(rid);
      if (!w || !(buffer instanceof ArrayBuffer)) return false;
      waiting.delete(rid);
      w.resolve(new Uint8Array(buffer));
      return true;
    },
    __channel: function (id, data) {
      var callback = channels.get(id);
      if (!callback) return;
      var bytes;
      try { bytes = bytesFromBase64(data); } catch (e) { console.error(e); return; }
      try { callback(bytes); } catch (e) { console.error(e); }
    }
  };
  Object.freeze(api);
  Object.defineProperty(window, '__TARNVALE_IPC__', { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

// Replaces each occurrence of `from` in place. `from` must not be empty, because an empty text is
// found at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

// Escapes `text` into a JavaScript string literal in one pass, copying the stretches between
// special characters as blocks. For id 7, kind 'j' and the text {"a":1} the result is
// __TARNVALE_IPC__.__reply([7,"j","{\"a\":1}"]). The page parses a 'j' text as JSON and decodes
// other kinds as base64. `kind` itself is not escaped, so it must be a plain character.
std::string reply_script(uint64_t request_id, char kind, std::string_view text) {
  // A call with one JSON argument: the engine parses it as JSON, without compiling a script. The
  // answer is a string in it, parsed by the page: as an object literal, a key "__proto__" would set
  // the prototype instead of making a key.
  static constexpr char HEX[] = "0123456789abcdef";
  // The id is written as a bare number, which the page looks up among its waiting calls; an id it
  // does not know is ignored. The page's ids start from its load time in milliseconds times 1000,
  // small enough for a JavaScript number to hold exactly.
  std::string head = "__TARNVALE_IPC__.__reply([" + std::to_string(request_id) + ",\"" + kind + "\",\"";
  std::string out;
  // Leaves room for one extra byte per eight of text, plus the closing characters. This is only an
  // estimate: text with many quotes makes the string grow further.
  out.reserve(head.size() + text.size() + text.size() / 8 + 4);
  out += head;
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 (E2 80 A8/A9) are escaped too, for engines that end a line there.
    bool separator = c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;
    // Ordinary bytes only lengthen the current run. Other bytes of multi-byte UTF-8 characters are
    // 0x80 or above and pass unchanged.
    if (c != '"' && c != '\\' && c >= 0x20 && !separator) continue;
    // Flushes the run before the escape is written; the other order would swap them in the output.
    out.append(text, run, i - run);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      // Each branch restarts the run behind the character it replaced, or the raw character would
      // be copied as well.
      run = i + 1;
    } else if (separator) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      run = i + 3;
      // The separator takes three bytes. Two are skipped here and the third by the loop's own
      // step, in line with `run`.
      i += 2;
    } else {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 15];
      run = i + 1;
    }
  }
  // Copies the tail after the last escape, or the whole text when nothing needed one. `run` is at
  // most text.size(), which append accepts as an empty tail.
  out.append(text, run, std::string_view::npos);
  out += "\"])";
  return out;
}

// Returns the bridge for one token. The script installs nothing when the bridge already exists,
// when the page has another scheme or host, or when the message handler is absent, so running it
// twice in a page is harmless. The installed object is frozen and its window property cannot be
// redefined. Each message posted to the handler carries the token.
std::string bridge_script(std::string_view token, std::string_view version) {
  // Works on a copy, since the template is shared by all calls. In it, request() records a call as
  // waiting before it posts the message, because __reply() or __bytes() may deliver the answer
  // before the "s" reply arrives; posting first could lose that answer.
  std::string s(SCRIPT);
  // The markers are filled one after another, so a later pass also scans the values put in
  // earlier. A value must therefore not contain a marker that is still to be filled.
  replace_all(s, "@SCHEME@", config::PAGE_SCHEME);
  replace_all(s, "@HOST@", config::PAGE_HOST);
  replace_all(s, "@HANDLER@", config::MESSAGE_HANDLER);
  // The page appends the answer key directly to this path and adds no slash in between, so the
  // path has to bring its own. The host marker stands right before it, so the path must also begin
  // with a slash.
  replace_all(s, "@ANSWER_PATH@", WebviewShell::BYTE_ANSWER_PATH);
  // The token goes in verbatim between single quotes, as does the version below. Neither may
  // contain a single quote, a backslash or a line break, which would change or end the literal.
  replace_all(s, "@TOKEN@", token);
  replace_all(s, "@VERSION@", version);
  return s;
}

}  // namespace tarnvale::platform::shell
