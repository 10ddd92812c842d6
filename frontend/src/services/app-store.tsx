// The app store: run state, pending failures, the Sidecar failure and profile update marks. Reads
// carry read numbers so that an older answer never overwrites a newer read or a pushed state.
import { createContext, useCallback, useContext, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";

import { getPendingFailures, getRuntimeState, getSidecarFailure } from "@/services/cmds";
import type { PendingFailure, RuntimeState, SidecarFailureSnapshot } from "@/services/types";

export const DEFAULT_RUN_STATE: RuntimeState = {
  mode: "NotRunning",
  service: "unknown",
  serviceUnavailableReason: null,
  pendingAction: null,
  sidecarAllowed: false,
  isAdmin: false,
  opInFlight: false,
  serviceUsable: false,
  tunCapable: false,
  serviceNeedsAttention: false,
};

export interface AppStoreState {
  runState: RuntimeState | null;
  pendingFailures: PendingFailure[];
  sidecarFailure: SidecarFailureSnapshot | null;
  profileUpdates: { loading: Set<string>; updateRevisions: Record<string, number>; timerRevisions: Record<string, number> };
}

export type AppStoreAction =
  | { type: "runState/loaded"; runState: RuntimeState }
  | { type: "pendingFailures/loaded"; failures: PendingFailure[] }
  | { type: "sidecarFailure/loaded"; snapshot: SidecarFailureSnapshot | null }
  | { type: "profileUpdate/started"; uid: string }
  | { type: "profileUpdate/completed"; uid: string }
  | { type: "profileUpdate/timerTick"; uid: string }
  | { type: "profileLoading/set"; uids: string[]; loading: boolean };

export const initialAppStoreState = (): AppStoreState => ({
  runState: null,
  pendingFailures: [],
  sidecarFailure: null,
  profileUpdates: { loading: new Set(), updateRevisions: {}, timerRevisions: {} },
});

export function appStoreReducer(state: AppStoreState, action: AppStoreAction): AppStoreState {
  const pu = state.profileUpdates;
  switch (action.type) {
    case "runState/loaded":
      return { ...state, runState: action.runState };
    case "pendingFailures/loaded":
      return { ...state, pendingFailures: action.failures };
    case "sidecarFailure/loaded": {
      const s = action.snapshot;
      if (!s) return state;
      if (state.sidecarFailure && s.revision <= state.sidecarFailure.revision) return state;
      return { ...state, sidecarFailure: s };
    }
    case "profileUpdate/started": {
      if (pu.loading.has(action.uid)) return state;
      return { ...state, profileUpdates: { ...pu, loading: new Set([...pu.loading, action.uid]) } };
    }
    case "profileUpdate/completed": {
      const loading = new Set(pu.loading);
      loading.delete(action.uid);
      const updateRevisions = { ...pu.updateRevisions, [action.uid]: (pu.updateRevisions[action.uid] ?? 0) + 1 };
      return { ...state, profileUpdates: { ...pu, loading, updateRevisions } };
    }
    case "profileUpdate/timerTick": {
      const timerRevisions = { ...pu.timerRevisions, [action.uid]: (pu.timerRevisions[action.uid] ?? 0) + 1 };
      return { ...state, profileUpdates: { ...pu, timerRevisions } };
    }
    case "profileLoading/set": {
      const loading = new Set(pu.loading);
      action.uids.forEach((u) => (action.loading ? loading.add(u) : loading.delete(u)));
      return { ...state, profileUpdates: { ...pu, loading } };
    }
  }
}

export interface AppStoreActions {
  readRunState: () => Promise<RuntimeState | null>;
  readPendingFailures: () => Promise<void>;
  acceptRunState: (state: RuntimeState) => void;
  invalidate: () => void;
}

interface Ctx {
  state: AppStoreState;
  dispatch: (a: AppStoreAction) => void;
  actions: AppStoreActions;
}

const AppStoreContext = createContext<Ctx | null>(null);

/** The reading logic, apart from React so that its ordering rules can be tested directly. */
export function createAppStoreReader(dispatch: (a: AppStoreAction) => void, current: () => AppStoreState) {
  let runRead = 0;
  let failureRead = 0;
  let latestRunRead: Promise<RuntimeState | null> | null = null;

  const acceptRunState = (state: RuntimeState) => {
    runRead++;
    dispatch({ type: "runState/loaded", runState: state });
  };

  const readRunState = (): Promise<RuntimeState | null> => {
    const mine = ++runRead;
    const p: Promise<RuntimeState | null> = getRuntimeState().then((answer) => {
      if (mine === runRead) {
        dispatch({ type: "runState/loaded", runState: answer });
        return answer;
      }
      if (latestRunRead && latestRunRead !== p) return latestRunRead;
      return current().runState ?? answer;
    });
    latestRunRead = p;
    return p;
  };

  const readPendingFailures = async () => {
    const mine = ++failureRead;
    await Promise.all([
      getSidecarFailure().then(
        (snapshot) => mine === failureRead && dispatch({ type: "sidecarFailure/loaded", snapshot }),
        (e) => console.warn("[app-store] Sidecar failure could not be read:", e),
      ),
      getPendingFailures().then(
        (failures) => mine === failureRead && dispatch({ type: "pendingFailures/loaded", failures }),
        (e) => console.warn("[app-store] pending failures could not be read:", e),
      ),
    ]);
  };

  const invalidate = () => {
    runRead++;
    failureRead++;
  };

  return { readRunState, readPendingFailures, acceptRunState, invalidate };
}

export function AppStoreProvider({ children }: { children: ReactNode }) {
  const [state, rawDispatch] = useReducer(appStoreReducer, undefined, initialAppStoreState);
  const stateRef = useRef(state);
  stateRef.current = state;
  const readerRef = useRef<ReturnType<typeof createAppStoreReader> | null>(null);
  if (!readerRef.current) {
    readerRef.current = createAppStoreReader(
      (a) => {
        // A pushed or read run state applies to the ref at once, so later reads see it.
        if (a.type === "runState/loaded") stateRef.current = { ...stateRef.current, runState: a.runState };
        rawDispatch(a);
      },
      () => stateRef.current,
    );
  }
  const reader = readerRef.current;

  const dispatch = useCallback(
    (a: AppStoreAction) => (a.type === "runState/loaded" ? reader.acceptRunState(a.runState) : rawDispatch(a)),
    [reader],
  );

  useEffect(() => {
    const readAll = () => {
      reader.readRunState().catch((e) => console.warn("[app-store] run state could not be read:", e));
      void reader.readPendingFailures();
    };
    readAll();
    const onVisible = () => document.visibilityState === "visible" && readAll();
    window.addEventListener("focus", readAll);
    document.addEventListener("visibilitychange", onVisible);
    const timer = setInterval(() => {
      if (document.visibilityState === "visible")
        reader.readRunState().catch((e) => console.warn("[app-store] run state could not be read:", e));
    }, 30000);
    return () => {
      window.removeEventListener("focus", readAll);
      document.removeEventListener("visibilitychange", onVisible);
      clearInterval(timer);
      reader.invalidate();
    };
  }, [reader]);

  const value = useMemo<Ctx>(() => ({ state, dispatch, actions: reader }), [state, dispatch, reader]);
  return <AppStoreContext.Provider value={value}>{children}</AppStoreContext.Provider>;
}

function useStore(): Ctx {
  const ctx = useContext(AppStoreContext);
  if (!ctx) throw new Error("app store is missing its provider");
  return ctx;
}

export const useRunState = () => useStore().state.runState;
export const usePendingFailures = () => useStore().state.pendingFailures;
export const useSidecarFailure = () => useStore().state.sidecarFailure;
export const useProfileUpdates = () => useStore().state.profileUpdates;
export const useProfileLoading = () => useStore().state.profileUpdates.loading;
export const useAppStoreDispatch = () => useStore().dispatch;
export const useAppStoreActions = () => useStore().actions;
export function useSetProfileLoading() {
  const dispatch = useStore().dispatch;
  return useCallback((uids: string[], loading: boolean) => dispatch({ type: "profileLoading/set", uids, loading }), [dispatch]);
}
