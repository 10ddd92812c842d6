// `GuardedControl` wraps one input control of a settings row: a change shows at once, the guard
// (usually a settings patch) runs with the new and the previous value, and a failing guard puts
// the control back and reports the failure. While a guard runs further changes are ignored, so a
// second click cannot race the first patch. With a wait time a burst of changes sends only its
// last value, and a failure rolls back to the value from before the burst.
import { cloneElement, useEffect, useRef, type ReactElement } from "react";

export interface GuardedControlProps<V> {
  value: V;
  /** The control's value property: "checked" for switches. */
  valueProps?: string;
  onChangeProps?: string;
  waitTime?: number;
  onFormat?: (...args: any[]) => V;
  onChange?: (value: V) => void;
  onGuard: (value: V, previous: V) => Promise<unknown>;
  onCatch?: (error: unknown) => void;
  children: ReactElement;
}

export function GuardedControl<V>(props: GuardedControlProps<V>) {
  const { value, valueProps = "value", onChangeProps = "onChange", waitTime = 0, children } = props;
  const latest = useRef(props);
  latest.current = props;
  const busy = useRef(false);
  const rollback = useRef<V>(value);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const waited = useRef<V>(value);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const fail = (error: unknown) => {
    latest.current.onChange?.(rollback.current);
    latest.current.onCatch?.(error);
  };

  const guard = async (next: V, previous: V) => {
    busy.current = true;
    try {
      await latest.current.onGuard(next, previous);
    } catch (e) {
      fail(e);
    } finally {
      busy.current = false;
    }
  };

  const handleChange = (...args: any[]) => {
    if (busy.current) return;
    const p = latest.current;
    const before = p.value;
    let next: V;
    try {
      next = p.onFormat ? p.onFormat(...args) : (args[0] as V);
      p.onChange?.(next);
    } catch (e) {
      rollback.current = before;
      fail(e);
      return;
    }
    if (!timer.current) rollback.current = before;
    if (waitTime <= 0) {
      void guard(next, before);
      return;
    }
    waited.current = next;
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      void guard(waited.current, rollback.current);
    }, waitTime);
  };

  return cloneElement(children, { [valueProps]: value, [onChangeProps]: handleChange });
}
