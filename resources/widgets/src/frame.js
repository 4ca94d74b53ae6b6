// The widget frame: shows live Jupyter widgets of a kernel inside a sandboxed frame. It talks to
// its parent window only, through messages wrapped in "kovaWidget"; the parent relays comm
// messages to and from the kernel. Extension modules load from the runtime's lab extensions.
import * as base from '@jupyter-widgets/base';
import * as controls from '@jupyter-widgets/controls';
import * as output from '@jupyter-widgets/output';
import { HTMLManager } from '@jupyter-widgets/html-manager';
import * as algorithm from '@lumino/algorithm';
import * as collections from '@lumino/collections';
import * as commands from '@lumino/commands';
import * as coreutils from '@lumino/coreutils';
import * as datagrid from '@lumino/datagrid';
import * as disposable from '@lumino/disposable';
import * as domutils from '@lumino/domutils';
import * as dragdrop from '@lumino/dragdrop';
import * as keyboard from '@lumino/keyboard';
import * as messaging from '@lumino/messaging';
import * as polling from '@lumino/polling';
import * as properties from '@lumino/properties';
import * as signaling from '@lumino/signaling';
import * as virtualdom from '@lumino/virtualdom';
import * as widgets from '@lumino/widgets';
import controlsCss from '@jupyter-widgets/controls/css/widgets-base.css';
import luminoCss from '@lumino/widgets/style/index.css';

const MOUNT_WAIT_MS = (window.kovaWidgetMountWaitMs) || 8000;

const shared = {
  '@jupyter-widgets/base': [base, '6.0.12'],
  '@jupyter-widgets/controls': [controls, '5.0.13'],
  '@jupyter-widgets/output': [output, '6.0.12'],
  '@lumino/algorithm': [algorithm, '2.0.5'],
  '@lumino/collections': [collections, '2.0.5'],
  '@lumino/commands': [commands, '2.3.4'],
  '@lumino/coreutils': [coreutils, '2.2.3'],
  '@lumino/datagrid': [datagrid, '2.5.8'],
  '@lumino/disposable': [disposable, '2.1.6'],
  '@lumino/domutils': [domutils, '2.0.5'],
  '@lumino/dragdrop': [dragdrop, '2.1.9'],
  '@lumino/keyboard': [keyboard, '2.0.5'],
  '@lumino/messaging': [messaging, '2.0.5'],
  '@lumino/polling': [polling, '2.1.6'],
  '@lumino/properties': [properties, '2.0.5'],
  '@lumino/signaling': [signaling, '2.1.6'],
  '@lumino/virtualdom': [virtualdom, '2.0.5'],
  '@lumino/widgets': [widgets, '2.9.0'],
  '@lumino/default-theme': [{}, '2.1.16'],
};

window.kovaWidgetShared = {
  modules: Object.fromEntries(Object.entries(shared).map(([k, v]) => [k, v[0]])),
  versions: Object.fromEntries(Object.entries(shared).map(([k, v]) => [k, v[1]])),
};

for (const css of [luminoCss, controlsCss]) {
  const style = document.createElement('style');
  style.textContent = css;
  document.head.appendChild(style);
}

function post(kind, members) {
  window.parent.postMessage({ kovaWidget: Object.assign({ kind }, members || {}) }, '*');
}

function fail(error) {
  post('failed', { reason: String(error && error.message ? error.message : error) });
}

// ---- Base64 ----
function toBase64(buffer) {
  const bytes = buffer instanceof ArrayBuffer ? new Uint8Array(buffer) : new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return btoa(s);
}
function fromBase64(text) {
  const s = atob(text);
  const bytes = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
  return new DataView(bytes.buffer);
}

// ---- extension modules ----
let installed = null; // {base, packages}
const loads = new Map();

const themeToken = 'kova:theme-manager';
const themeManager = {
  theme: 'kova',
  themes: ['kova'],
  isLight: () => false,
  themeChanged: { connect() {}, disconnect() {} },
};
const registry = { registered: {}, registerWidget(w) { Object.assign(this.registered, w.exports || {}); } };

function notInstalled(name) {
  return `${name} is not installed. Open the Packages pane, add it, and run the cell again.`;
}

function stubModule(name) {
  if (name === '@jupyterlab/apputils') return { IThemeManager: themeToken };
  return {};
}

function shareScope() {
  const scope = {};
  for (const [name, [mod, version]] of Object.entries(shared)) {
    scope[name] = { [version]: { get: () => Promise.resolve(() => mod), from: 'kova', loaded: 1 } };
  }
  for (const name of Object.keys(installed.packages)) {
    if (scope[name]) continue;
    scope[name] = { '0.0.0': { get: () => loadModule(name).then((m) => () => m), from: 'kova' } };
  }
  return new Proxy(scope, {
    get(target, key) {
      if (typeof key === 'string' && key.startsWith('@jupyterlab/') && !(key in target)) {
        target[key] = { '0.0.0': { get: () => Promise.resolve(() => stubModule(key)), from: 'kova', loaded: 1 } };
      }
      return target[key];
    },
  });
}

function loadScript(url) {
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = url;
    s.onload = () => resolve();
    s.onerror = () => reject(new Error('load'));
    document.head.appendChild(s);
  });
}

async function loadExtension(name) {
  if (!installed || !(name in installed.packages)) {
    const text = notInstalled(name);
    post('failed', { reason: text });
    throw new Error(text);
  }
  try {
    await loadScript(installed.base + name + '/' + installed.packages[name]);
  } catch (e) {
    throw new Error(`${name}'s JavaScript could not be loaded`);
  }
  const container = window._JUPYTERLAB && window._JUPYTERLAB[name];
  if (!container) throw new Error(`${name} registered no container`);
  await container.init(shareScope());
  let index = null;
  let indexError = null;
  try {
    index = (await container.get('./index'))();
  } catch (e) {
    indexError = e;
  }
  registry.registered = {};
  try {
    const extension = (await container.get('./extension'))();
    let plugins = extension.default || extension;
    if (!Array.isArray(plugins)) plugins = [plugins];
    for (const plugin of plugins) {
      if (!plugin || typeof plugin.activate !== 'function') continue;
      const give = (token) => {
        const id = token && (token.name || String(token));
        if (id && id.includes('IJupyterWidgetRegistry')) return registry;
        if (token === themeToken || (id && id.includes('IThemeManager'))) return themeManager;
        return null;
      };
      try {
        await plugin.activate({}, ...(plugin.requires || []).map(give), ...(plugin.optional || []).map(give));
      } catch (e) {
        // A plugin that cannot start leaves the others.
      }
    }
  } catch (e) {
    // No extension entry: the index alone may do.
  }
  if (indexError && Object.keys(registry.registered).length === 0) {
    const m = /[Ss]hared module (\S+) doesn't exist|shared module (\S+) does not exist/.exec(String(indexError.message || indexError));
    const missing = m && (m[1] || m[2]);
    const text = missing ? `${name} needs ${missing}, which is not installed. Open the Packages pane, add it, and run the cell again.`
      : String(indexError.message || indexError);
    post('failed', { reason: text });
    throw new Error(text);
  }
  return Object.assign({}, index || {}, registry.registered);
}

function loadModule(name) {
  if (name in shared) return Promise.resolve(shared[name][0]);
  if (!loads.has(name)) loads.set(name, loadExtension(name));
  return loads.get(name);
}

// ---- comms ----
const comms = new Map();
const callbacks = new Map();
let counter = 0;

class FrameComm {
  constructor(commId, targetName) {
    this.comm_id = commId;
    this.target_name = targetName;
    this._onMsg = null;
    this._onClose = null;
  }
  open() { return ''; }
  close() { return ''; }
  send(data, cbs, metadata, buffers) {
    counter += 1;
    const msgId = `${this.comm_id}:${counter}`;
    if (cbs) callbacks.set(msgId, cbs);
    post('comm', {
      commId: this.comm_id,
      msgId,
      data: JSON.stringify(data),
      buffers: (buffers || []).map(toBase64),
    });
    return msgId;
  }
  on_msg(fn) { this._onMsg = fn; }
  on_close(fn) { this._onClose = fn; }
}

// ---- the manager and the mount ----
const manager = new HTMLManager({ loader: (name) => loadModule(name) });
let pendingId = null;
let pendingTimer = null;
let mounted = false;
let lastHeight = 0;

function reportHeight() {
  if (!mounted) return;
  let bottom = 0;
  for (const child of document.body.children) {
    const r = child.getBoundingClientRect();
    if (r.bottom > bottom) bottom = r.bottom;
  }
  const height = Math.ceil(bottom + (window.scrollY || 0));
  if (height > 0 && Math.abs(height - lastHeight) > 2) {
    lastHeight = height;
    post('height', { height });
  }
}

async function tryDisplay() {
  if (pendingId === null) return;
  const modelId = pendingId;
  const el = document.getElementById('kova-widget');
  if (!el || !manager.has_model(modelId)) return;
  pendingId = null;
  clearTimeout(pendingTimer);
  try {
    const model = await manager.get_model(modelId);
    el.textContent = '';
    const view = await manager.create_view(model);
    await manager.display_view(view, el);
    mounted = true;
    post('mounted', { modelId });
    reportHeight();
  } catch (e) {
    fail(e);
  }
}

function mount(modelId) {
  pendingId = modelId;
  clearTimeout(pendingTimer);
  pendingTimer = setTimeout(() => {
    if (pendingId === modelId) {
      pendingId = null;
      post('absent', { modelId });
    }
  }, MOUNT_WAIT_MS);
  tryDisplay();
}

async function handle(m) {
  switch (m.kind) {
    case 'installed':
      installed = { base: m.base, packages: m.packages || {} };
      return;
    case 'open': {
      if (comms.has(m.commId)) return;
      const comm = new FrameComm(m.commId, m.targetName);
      comms.set(m.commId, comm);
      await manager.handle_comm_open(comm, {
        content: { comm_id: m.commId, target_name: m.targetName, data: JSON.parse(m.data) },
        metadata: m.metadata ? JSON.parse(m.metadata) : {},
        buffers: (m.buffers || []).map(fromBase64),
        channel: 'iopub',
      });
      await tryDisplay();
      return;
    }
    case 'msg': {
      const comm = comms.get(m.commId);
      if (!comm || !comm._onMsg) return;
      await comm._onMsg({
        content: { comm_id: m.commId, data: JSON.parse(m.data) },
        buffers: (m.buffers || []).map(fromBase64),
        channel: 'iopub',
      });
      return;
    }
    case 'close': {
      const comm = comms.get(m.commId);
      comms.delete(m.commId);
      if (comm && comm._onClose) await comm._onClose({ content: { comm_id: m.commId, data: {} } });
      return;
    }
    default:
  }
}

let queue = Promise.resolve();

window.addEventListener('message', (event) => {
  if (event.source !== window.parent) return;
  const m = event.data && event.data.kovaWidget;
  if (!m || typeof m !== 'object') return;
  if (m.kind === 'mount') {
    mount(m.modelId);
    return;
  }
  if (m.kind === 'ack') {
    const cbs = callbacks.get(m.msgId);
    if (!cbs) return;
    callbacks.delete(m.msgId);
    if (cbs.iopub && cbs.iopub.status) cbs.iopub.status({ content: { execution_state: 'idle' } });
    return;
  }
  // The rest in order of arrival, each after the one before it, whatever became of it.
  queue = queue.then(() => handle(m)).catch((e) => fail(e));
});

if (window.ResizeObserver) new ResizeObserver(reportHeight).observe(document.documentElement);
post('ready');
