// The head states of the current profile: loaded when the profile changes, the profile's saved
// latency-test URLs laid over them, and written back on a zero-delay timer after every change.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { useProfiles } from "@/features/profiles";
import { loadHeadStates, mergeHead, overlayUrls, saveHeadStates, type HeadState, type HeadStates } from "@/features/proxies/api/head-state";

export function useHeadStates() {
  const { current, latencyTestUrls, saveLatencyTestUrl, profiles } = useProfiles();
  const uid = current?.uid ?? "";
  const [state, setState] = useState<{ uid: string; heads: HeadStates }>(() => ({ uid, heads: uid ? loadHeadStates(uid, latencyTestUrls(uid)) : {} }));

  // Another profile: its own heads. The same profile: changed URLs laid over the current heads.
  const urls = uid ? latencyTestUrls(uid) : {};
  const urlsText = JSON.stringify(urls);
  useEffect(() => {
    setState((s) => (s.uid !== uid ? { uid, heads: uid ? loadHeadStates(uid, urls) : {} } : { uid, heads: overlayUrls(s.heads, urls) }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [uid, urlsText, profiles]);

  const latest = useRef(state);
  latest.current = state;
  const dirty = useRef(false);
  useEffect(() => {
    if (!dirty.current || !state.uid) return;
    const { uid: owner, heads } = state;
    const timer = setTimeout(() => {
      dirty.current = false;
      saveHeadStates(owner, heads);
    }, 0);
    return () => clearTimeout(timer);
  }, [state]);

  const save = useRef(saveLatencyTestUrl);
  save.current = saveLatencyTestUrl;
  const setHead = useCallback((group: string, patch: Partial<HeadState>) => {
    const owner = latest.current.uid;
    dirty.current = true;
    // A patch that changes nothing (opening an open group) keeps the heads, and so every drawn row.
    setState((s) => {
      const head = s.heads[group];
      if (head && (Object.keys(patch) as (keyof HeadState)[]).every((k) => head[k] === patch[k])) return s;
      return { ...s, heads: mergeHead(s.heads, group, patch) };
    });
    if (patch.testUrl !== undefined && owner) {
      void save.current(owner, group, patch.testUrl).catch((e) => console.warn("saving the test URL failed", e));
    }
  }, []);

  // Until the effect above catches up with a new profile, its heads are read directly, once: heads
  // new on every draw would make the list's items anew on every draw.
  const direct = useMemo(() => (uid ? loadHeadStates(uid, JSON.parse(urlsText)) : {}), [uid, urlsText]);
  const heads = state.uid === uid ? state.heads : direct;
  return { heads, setHead, uid };
}
