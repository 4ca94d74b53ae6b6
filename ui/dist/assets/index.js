// The least UI: shows the application's name, version, environment and health.
const ipc = () => window.__KOVA_IPC__;

function invoke(cmd, args = {}) {
  const bridge = ipc();
  if (!bridge) return Promise.reject('the command bridge is missing');
  return bridge.invoke(cmd, args);
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const c of children) node.append(c);
  return node;
}

function renderHealth(health) {
  const rows = health.subsystems.map((s) =>
    el('tr', {}, el('td', { className: 'name', textContent: s.name }),
       el('td', {}, el('span', { className: `status ${s.status}`, textContent: s.status })),
       el('td', { textContent: s.detail })));
  return el('div', { className: 'card', id: 'health' },
    el('div', {}, 'Health: ', el('span', { className: `status ${health.status}`, id: 'health-status', textContent: health.status }),
       ` · up ${Math.round(health.uptimeMs / 1000)} s`),
    el('table', {}, ...rows));
}

function renderError(what, err) {
  const text = typeof err === 'string' ? err : (err && err.message) || JSON.stringify(err);
  return el('div', { className: 'card' }, el('span', { className: 'status error', textContent: 'error' }), ` ${what}: ${text}`);
}

// The workspace and the settings as the page holds them: handed back whole when it closes.
const held = { workspace: null, settings: null };

// The one empty dashboard of a workspace never saved.
const emptyWorkspace = () => ({
  dashboards: [{ id: 'main', name: 'Main', widgets: [] }],
  activeDashboardId: 'main',
  activeWidgetId: null,
  nextZIndex: 0,
});

async function loadHeld() {
  const [workspace, settings] = await Promise.allSettled([invoke('load_workspace'), invoke('load_application_settings')]);
  held.workspace = workspace.status === 'fulfilled' && workspace.value ? workspace.value : emptyWorkspace();
  if (settings.status === 'fulfilled') held.settings = settings.value;
}

async function main() {
  const root = document.getElementById('root');
  try {
    const info = await invoke('bootstrap');
    root.replaceChildren(
      el('h1', { id: 'app-name', textContent: info.applicationName }),
      el('div', { className: 'meta', id: 'app-meta', textContent: `version ${info.applicationVersion} · ${info.environment}` }),
      renderHealth(info.health));
    document.title = info.applicationName;
  } catch (err) {
    root.replaceChildren(el('h1', { textContent: 'Kova Zirurur' }), renderError('bootstrap', err));
  }
  await loadHeld();
  document.body.dataset.ready = '1';
  setInterval(async () => {
    try {
      const health = await invoke('get_health');
      document.getElementById('health')?.replaceWith(renderHealth(health));
    } catch (_) { /* shutting down */ }
  }, 5000);
}

// Closing: hand the state to the backend, then end this window; on failure say why and leave
// the window to the backend's fallback.
window.addEventListener('kova-shutdown-requested', async () => {
  const root = document.getElementById('root');
  const note = el('div', { className: 'meta', id: 'closing', textContent: 'Saving…' });
  root.append(note);
  try {
    if (!held.settings) await loadHeld();
    await invoke('prepare_shutdown', { input: { workspace: held.workspace, settings: held.settings } });
    await invoke('plugin:window|destroy');
  } catch (err) {
    note.textContent = `Closing: ${typeof err === 'string' ? err : (err && err.message) || err}`;
  }
}, { once: true });

main();
