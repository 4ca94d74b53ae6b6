// Runs in the bridge's own script world, in the application's top document only: takes the
// page's calls and hands them to the message handler behind the token. Nothing else reaches it.
((token) => {
  const handler = window.webkit.messageHandlers.kova;
  const limit = 32 * 1024 * 1024 + 64;
  window.addEventListener('kova-bridge-call', (event) => {
    const text = event.detail;
    if (typeof text === 'string' && text.length <= limit) handler.postMessage(token + text);
  }, true);
})
