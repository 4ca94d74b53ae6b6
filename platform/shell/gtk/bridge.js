(() => {
  if (window.__KOVA_IPC__) return;
  // The per-process token proves a message comes from this script in the top frame: frames of
  // other origins share the message handler but cannot read it.
  const token = window.__kovaBridgeToken;
  delete window.__kovaBridgeToken;
  const pending = new Map();
  const channels = new Map();
  let next = 1;
  // The backend takes no call over 32 MiB; a larger one is refused here, before it is sent.
  const limit = 32 * 1024 * 1024;
  const tooLarge = (text) => text.length > limit / 3 && new TextEncoder().encode(text).length > limit;
  const post = (message) => {
    const text = JSON.stringify({ token, ...message });
    if (tooLarge(text)) return false;
    window.webkit.messageHandlers.kova.postMessage(text);
    return true;
  };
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
        if (!post({ id, cmd, args })) {
          pending.delete(id);
          reject(`call too large: the limit is ${limit} bytes`);
        }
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
