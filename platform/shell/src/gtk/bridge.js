(() => {
  if (window.__KOVA_IPC__) return;
  // The per-process token proves a message comes from this script in the top frame: frames of
  // other origins share the message handler but cannot read it.
  const token = window.__kovaBridgeToken;
  delete window.__kovaBridgeToken;
  const pending = new Map();
  const channels = new Map();
  let next = 1;
  const post = (message) => window.webkit.messageHandlers.kova.postMessage(JSON.stringify({ token, ...message }));
  class Channel {
    constructor(onmessage) {
      this.id = next++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return { $channel: this.id }; }
  }
  window.__KOVA_IPC__ = Object.freeze({
    Channel,
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        post({ id, cmd, args });
      });
    },
    _reply(id, ok, payload) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      (ok ? p.resolve : p.reject)(payload);
    },
    _channel(id, payload) {
      const c = channels.get(id);
      if (c) c.onmessage(payload);
    },
  });
})();
