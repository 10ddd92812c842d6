// The event listeners of a page's shell bridge, the same for both shells. A shell sends a page only
// the events it registered, so the first handler of an event registers it ("plugin:event|listen"),
// the last one to go unregisters it. Plain script with one function: the desktop shell puts this
// text, less its "export", into the bridge it installs before the page's own scripts
// (platform/shell-desktop), and the headless bridge imports it.
export function createBridgeListeners(invoke) {
  const listeners = new Map();
  // The shell's listener id of each event this page listens to.
  const registered = new Map();
  const register = (event) => {
    const entry = invoke("plugin:event|listen", { event });
    registered.set(event, entry);
    entry.catch(() => registered.get(event) === entry && registered.delete(event));
    return entry;
  };
  return {
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      try {
        await (registered.get(event) ?? register(event));
      } catch (e) {
        set.delete(handler);
        if (set.size === 0) listeners.delete(event);
        throw e;
      }
      return () => {
        if (!set.delete(handler) || set.size > 0) return;
        listeners.delete(event);
        const done = registered.get(event);
        registered.delete(event);
        done?.then((eventId) => invoke("plugin:event|unlisten", { event, eventId })).catch(() => {});
      };
    },
    deliver(event, payload) {
      listeners.get(event)?.forEach((h) => h(payload));
    },
    // The shell forgot this page's registrations (its connection closed).
    forget() {
      registered.clear();
    },
    // A new connection is a new page to the shell: every event a handler wants is registered again.
    registerAgain() {
      for (const event of listeners.keys()) if (!registered.has(event)) register(event).catch(() => {});
    },
  };
}
