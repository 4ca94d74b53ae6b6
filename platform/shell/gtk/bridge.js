(() => {
  if (window.__KOVA_IPC__) return;
  // Calls leave through the relay, a script of a world of its own that holds the message handler
  // and the token: neither the page's scripts nor any frame can reach them. Each document names
  // itself with a random id, sent with its calls and carried back by every answer and channel
  // message, so that nothing meant for a document replaced since is taken by the next one.
  const doc = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16).padStart(8, '0')).join('');
  const dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  const CallEvent = CustomEvent;
  const pending = new Map();
  const channels = new Map();
  let next = 1;
  // The backend takes no call over 32 MiB; a larger one is refused here, before it is sent.
  const limit = 32 * 1024 * 1024;
  const tooLarge = (text) => text.length > limit / 3 && new TextEncoder().encode(text).length > limit;
  const reply = (id, ok, payload) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    (ok ? p.resolve : p.reject)(payload);
  };
  // A handler that throws is reported on its own; the messages after it are still delivered.
  const message = (id, payload) => {
    const c = channels.get(id);
    if (!c) return;
    try {
      c.onmessage(payload);
    } catch (e) {
      setTimeout(() => { throw e; });
    }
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
        // Whatever the page passes goes as it is: the backend answers what is not a call.
        const text = JSON.stringify({ cmd, args });
        if (tooLarge(text)) {
          reject(`call too large: the limit is ${limit} bytes`);
          return;
        }
        pending.set(id, { resolve, reject });
        dispatch(new CallEvent('kova-bridge-call', { detail: `${doc} ${id} ${text}` }));
      });
    },
    // The backend's delivery: [0, id, ok, payload] answers and [1, channel, payload] messages of
    // the document named, in order.
    _take(to, text) {
      if (to !== doc) return;
      for (const [kind, id, a, b] of JSON.parse(text)) {
        if (kind === 0) reply(id, a, b);
        else message(id, a);
      }
    },
  });
})();
