// Fills the gaps of older web views before any application code runs.
export {};

const g = globalThis as any;

if (typeof Object.hasOwn !== "function") {
  Object.defineProperty(Object, "hasOwn", {
    value: (obj: object, key: PropertyKey) => Object.prototype.hasOwnProperty.call(obj, key),
    configurable: true,
    writable: true,
  });
}

if (typeof g.structuredClone !== "function") {
  g.structuredClone = (value: unknown) =>
    value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// Media-query lists that only know addListener/removeListener.
if (typeof window !== "undefined" && typeof window.matchMedia === "function") {
  const probe = window.matchMedia("(min-width: 0px)") as any;
  const proto = probe && Object.getPrototypeOf(probe);
  if (proto && typeof proto.addEventListener !== "function" && typeof proto.addListener === "function") {
    proto.addEventListener = function (type: string, listener: any) {
      if (type === "change" && typeof listener === "function") return this.addListener(listener);
      console.error("Invalid arguments for addEventListener:", type, listener);
    };
    proto.removeEventListener = function (type: string, listener: any) {
      if (type === "change" && typeof listener === "function") return this.removeListener(listener);
      console.error("Invalid arguments for removeEventListener:", type, listener);
    };
  }
}

// A weak reference fallback: it keeps its target in a weak map, so deref answers it while alive.
if (typeof g.WeakRef !== "function") {
  const targets = new WeakMap<object, object>();
  g.WeakRef = class {
    constructor(target: object) {
      targets.set(this, target);
    }
    deref() {
      return targets.get(this);
    }
  };
}

// Regular expressions: flag v becomes u where set notation is unknown, flag d is dropped where
// match indices are unknown.
(() => {
  const supports = (flags: string) => {
    try {
      new RegExp("", flags);
      return true;
    } catch {
      return false;
    }
  };
  const hasV = supports("v");
  const hasD = supports("d");
  if (hasV && hasD) return;
  const Native = RegExp;
  const Patched = function (this: unknown, pattern: string | RegExp, flags?: string) {
    let f = flags ?? (pattern instanceof Native ? pattern.flags : undefined);
    if (typeof f === "string") {
      if (!hasV && f.includes("v")) f = f.replace("v", f.includes("u") ? "" : "u");
      if (!hasD) f = f.replace("d", "");
    }
    return new Native(pattern, f);
  } as unknown as RegExpConstructor;
  (Patched as any).prototype = Native.prototype;
  Object.setPrototypeOf(Patched, Native);
  g.RegExp = Patched;
})();
