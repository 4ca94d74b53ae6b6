// The widget frame in Chromium: a parent page holds the frame page in a sandboxed frame (scripts
// only) and plays the kernel's side of the frame messages. Exit 77: no Chromium to drive.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const browserPath = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => existsSync(p));
if (!browserPath) {
  console.log('no chromium: skipped');
  process.exit(77);
}

const script = readFileSync(join(here, '..', 'dist', 'widget.js'), 'utf8');
// The frame page as the vuv-widget scheme assembles it, with a short mount wait for the test.
const framePage = '<style>html,body{margin:0}</style><body><div id="kova-widget"></div>' +
  '<script>window.kovaWidgetMountWaitMs = 300;</script><script>' + script.replace(/<\/script/g, '<\\/script') + '</script>';

const parent = `<!doctype html><body><script>
window.received = [];
window.addEventListener('message', (e) => { if (e.data && e.data.kovaWidget) window.received.push(e.data.kovaWidget); });
window.send = (m) => document.getElementById('f').contentWindow.postMessage({ kovaWidget: m }, '*');
</script><iframe id="f" sandbox="allow-scripts" style="width:400px;height:200px"></iframe></body>`;

let failures = 0;
function check(ok, what) {
  if (ok) return;
  failures += 1;
  console.log('FAILED: ' + what);
}

const browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  await page.setContent(parent);
  await page.evaluate((html) => { document.getElementById('f').srcdoc = html; }, framePage);
  const waitFor = async (pred, what) => {
    for (let i = 0; i < 200; i++) {
      const got = await page.evaluate(() => window.received);
      const hit = got.find(pred);
      if (hit) return hit;
      await page.waitForTimeout(50);
    }
    check(false, what);
    return null;
  };
  await waitFor((m) => m.kind === 'ready', 'the frame posts ready');

  // A model that never arrives.
  await page.evaluate(() => window.send({ kind: 'mount', modelId: 'missing' }));
  const absent = await waitFor((m) => m.kind === 'absent', 'absent after the mount wait');
  check(absent && absent.modelId === 'missing', 'absent names the model');

  // A slider with its layout and style, mounted before its comms open.
  await page.evaluate(() => window.send({ kind: 'mount', modelId: 'slider' }));
  const state = (extra) => JSON.stringify({ state: extra, buffer_paths: [] });
  await page.evaluate(({ layout, style, slider }) => {
    window.send({ kind: 'open', commId: 'layout', targetName: 'jupyter.widget', data: layout, metadata: '{"version":"2.1.0"}' });
    window.send({ kind: 'open', commId: 'style', targetName: 'jupyter.widget', data: style, metadata: '{"version":"2.1.0"}' });
    window.send({ kind: 'open', commId: 'slider', targetName: 'jupyter.widget', data: slider, metadata: '{"version":"2.1.0"}' });
    window.send({ kind: 'open', commId: 'slider', targetName: 'jupyter.widget', data: slider });
  }, {
    layout: state({ _model_module: '@jupyter-widgets/base', _model_module_version: '2.0.0', _model_name: 'LayoutModel',
      _view_module: '@jupyter-widgets/base', _view_module_version: '2.0.0', _view_name: 'LayoutView' }),
    style: state({ _model_module: '@jupyter-widgets/controls', _model_module_version: '2.0.0', _model_name: 'SliderStyleModel',
      _view_module: '@jupyter-widgets/base', _view_module_version: '2.0.0', _view_name: 'StyleView', description_width: '', handle_color: null }),
    slider: state({ _model_module: '@jupyter-widgets/controls', _model_module_version: '2.0.0', _model_name: 'IntSliderModel',
      _view_module: '@jupyter-widgets/controls', _view_module_version: '2.0.0', _view_name: 'IntSliderView',
      value: 5, min: 0, max: 10, step: 1, description: 'n', layout: 'IPY_MODEL_layout', style: 'IPY_MODEL_style',
      orientation: 'horizontal', readout: true, readout_format: 'd', continuous_update: true, disabled: false, behavior: 'drag-tap' }),
  });
  const mounted = await waitFor((m) => m.kind === 'mounted', 'mounted once the slider opens');
  check(mounted && mounted.modelId === 'slider', 'mounted names the model');
  const height = await waitFor((m) => m.kind === 'height', 'a height report after mounting');
  check(height && height.height > 0, 'the height is positive');

  // The widget sends on its comm: a message id of the comm and a counter; the ack is taken.
  const frame = page.frames().find((f) => f !== page.mainFrame());
  await frame.evaluate(() => {
    const handle = document.querySelector('.ui-slider-handle, .noUi-handle, [role="slider"]');
    if (handle) { handle.focus(); handle.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', keyCode: 39, bubbles: true })); }
  });
  const comm = await waitFor((m) => m.kind === 'comm', 'a comm message from the widget');
  if (comm) {
    check(comm.commId === 'slider' && comm.msgId === 'slider:1', 'the first message id is slider:1, got ' + comm.msgId);
    await page.evaluate((id) => window.send({ kind: 'ack', msgId: id }), comm.msgId);
  }

  // A module that is not in the package map.
  await page.evaluate(() => window.send({ kind: 'installed', base: 'vuv-widget://localhost/ext/', packages: {} }));
  await page.evaluate((data) => window.send({ kind: 'open', commId: 'foreign', targetName: 'jupyter.widget', data, metadata: '{"version":"2.1.0"}' }),
    state({ _model_module: 'foo-widgets', _model_module_version: '1.0.0', _model_name: 'FooModel',
      _view_module: 'foo-widgets', _view_module_version: '1.0.0', _view_name: 'FooView' }));
  const failed = await waitFor((m) => m.kind === 'failed' && /is not installed/.test(m.reason), 'the not-installed failure');
  check(failed && failed.reason.startsWith('foo-widgets is not installed. Open the Packages pane'), 'the not-installed text');

  const got = await page.evaluate(() => window.received);
  check(got.filter((m) => m.kind === 'ready').length === 1, 'one ready');
} finally {
  await browser.close();
}
console.log(failures === 0 ? '1 passed, 0 failed' : `0 passed, 1 failed (${failures} checks)`);
process.exit(failures === 0 ? 0 : 1);
