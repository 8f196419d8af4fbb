// The script side of the native bridge, injected before the bundle runs. The host calls this
// function expression with its configuration:
//   { handler, hostMessages: {code: text}, maxMessageBytes, modules: [{name, methods: [{name, args}], events}],
//     root: {name, props} }
(function (config) {
  'use strict';
  if (window.NativeModules) return;

  const channel = window.webkit.messageHandlers[config.handler];
  const post = (message) => channel.postMessage(JSON.stringify(message));

  function hostError(code, message) {
    const error = new Error(message);
    error.code = code;
    return error;
  }

  async function call(module, method, args) {
    let answer;
    try {
      answer = JSON.parse(await post({ t: 'call', m: module, f: method, a: args }));
    } catch (e) {
      throw hostError('HOST_BAD_MESSAGE', hostMessages.HOST_BAD_MESSAGE);
    }
    if (answer && answer.ok === true) return answer.v;
    throw hostError(String(answer && answer.code), String(answer && answer.message));
  }

  // Arguments travel as JSON; what JSON cannot carry (undefined, functions) arrives as null and
  // fails the host's argument check instead of turning into something else.
  function jsonSafe(value) {
    return value === undefined || typeof value === 'function' || typeof value === 'symbol' ? null : value;
  }

  // What the host would refuse anyway is refused here, before the arguments are turned into a
  // message: no method takes more arguments than its record lists, nor any object or array, and no
  // message may exceed the host's size limit (each UTF-16 unit takes at least one byte of JSON).
  function argumentsFault(record, args) {
    if (args.length !== record.length) return 'HOST_BAD_ARGS';
    let units = 0;
    for (const arg of args) {
      if (typeof arg === 'object' && arg !== null) return 'HOST_BAD_ARGS';
      if (typeof arg === 'string') units += arg.length;
    }
    return units > config.maxMessageBytes ? 'HOST_BAD_MESSAGE' : null;
  }
  const hostMessages = config.hostMessages;

  const moduleNameKey = Symbol('moduleName');
  const NativeModules = {};
  for (const spec of config.modules) {
    const module = {};
    for (const method of spec.methods) {
      const fn = async function (...args) {
        const fault = argumentsFault(method.args, args);
        if (fault) throw hostError(fault, hostMessages[fault]);
        return call(spec.name, method.name, args.map(jsonSafe));
      };
      Object.defineProperty(fn, 'name', { value: method.name });
      module[method.name] = fn;
    }
    Object.defineProperty(module, moduleNameKey, { value: spec.name });
    NativeModules[spec.name] = Object.freeze(module);
  }
  Object.freeze(NativeModules);

  // listeners[module][event] = [fn, ...]; the per-module total is what the host observes.
  const listeners = new Map();
  const totals = new Map();

  function listenersOf(module, event) {
    let byEvent = listeners.get(module);
    if (!byEvent) listeners.set(module, (byEvent = new Map()));
    let list = byEvent.get(event);
    if (!list) byEvent.set(event, (list = []));
    return list;
  }

  function changeTotal(module, delta) {
    if (!module) return;
    const before = totals.get(module) || 0;
    const after = before + delta;
    totals.set(module, after);
    if ((before === 0) !== (after === 0)) post({ t: 'observe', m: module, on: after > 0 }).catch(() => {});
  }

  class NativeEventEmitter {
    constructor(nativeModule) {
      this._module = (nativeModule && nativeModule[moduleNameKey]) || '';
    }

    addListener(eventName, listener) {
      if (typeof listener !== 'function') throw new TypeError('listener must be a function');
      const module = this._module;
      const entry = { listener };
      listenersOf(module, String(eventName)).push(entry);
      changeTotal(module, 1);
      let removed = false;
      return {
        remove() {
          if (removed) return;
          removed = true;
          const list = listenersOf(module, String(eventName));
          const at = list.indexOf(entry);
          if (at >= 0) {
            list.splice(at, 1);
            changeTotal(module, -1);
          }
        },
      };
    }

    removeAllListeners(eventName) {
      const list = listenersOf(this._module, String(eventName));
      const count = list.length;
      list.length = 0;
      if (count) changeTotal(this._module, -count);
    }

    listenerCount(eventName) {
      return listenersOf(this._module, String(eventName)).length;
    }
  }

  function deliver(batch) {
    for (const [module, event, body] of batch) {
      const byEvent = listeners.get(module);
      const list = byEvent && byEvent.get(event);
      if (!list || list.length === 0) continue;
      for (const { listener } of list.slice()) {
        try {
          listener(body);
        } catch (e) {
          // One failing listener must not keep the others, or later events, from their turn.
          setTimeout(() => { throw e; });
        }
      }
    }
  }

  const components = new Map();
  const AppRegistry = Object.freeze({
    registerComponent(name, provider) {
      if (typeof provider !== 'function') throw new TypeError('provider must be a function');
      components.set(String(name), provider);
      return String(name);
    },
    runApplication(name, initialProps) {
      const provider = components.get(String(name));
      if (!provider) {
        console.error('AppRegistry: no component registered as ' + name);
        return false;
      }
      const component = provider();
      if (typeof component !== 'function') {
        console.error('AppRegistry: provider of ' + name + ' returned no function');
        return false;
      }
      const root = document.getElementById('root');
      component(root, Object.freeze(Object.assign({}, initialProps)));
      return true;
    },
  });

  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, 'NativeModules', fixed(NativeModules));
  Object.defineProperty(window, 'NativeEventEmitter', fixed(NativeEventEmitter));
  Object.defineProperty(window, 'AppRegistry', fixed(AppRegistry));
  Object.defineProperty(window, '__k4deliver', fixed(deliver));

  // The bundle is a classic script in the page, so it has run by the time the document is parsed.
  document.addEventListener('DOMContentLoaded', () => {
    AppRegistry.runApplication(config.root.name, config.root.props);
  }, { once: true });
})
